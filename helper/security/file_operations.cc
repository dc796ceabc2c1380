#include "helper/security/file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {
namespace {

constexpr const char* kUnresolvable = "input does not exist or contains a cyclic link";
constexpr const char* kCannotUnlink = "cannot unlink staged item";
constexpr const char* kCannotRead = "cannot read staged directory";
constexpr const char* kCannotRemoveDirectory = "cannot remove staged directory";

constexpr int kDirectoryFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

// A string with an embedded NUL would reach the kernel cut short and name a
// different file than the one that was checked, so it never reaches a call.
bool usableAsPath(const std::string& path) {
  return !path.empty() && path.size() < PATH_MAX && path.find('\0') == std::string::npos;
}

// Only a single component keeps a descriptor-relative call inside the
// directory it was given: "a/b" would walk (and follow links) below it, and
// "." or ".." would name the directory itself or its parent.
bool isSingleComponent(const std::string& name) {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string resolve(const std::string& path) {
  if (!usableAsPath(path)) throw HelperFailure::rejected(kUnresolvable);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) throw HelperFailure::rejected(kUnresolvable);
  return resolved.get();
}

constexpr std::size_t kLibraryPlaceholders = 6;

// Letters and digits from the kernel's random source, without modulo bias.
bool fillRandomNameCharacters(char* out, std::size_t count) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;
  while (count > 0) {
    unsigned char byte = 0;
    const ssize_t n = ::getrandom(&byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return false;
    if (byte >= kUnbiasedLimit) continue;
    *out++ = kAlphabet[byte % kAlphabetSize];
    --count;
  }
  return true;
}

struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Turns an open directory descriptor into a stream that owns it.
DirStream streamOf(UniqueFd fd) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) throw HelperFailure::rejected(kCannotRead);
  fd.release();
  return DirStream(d);
}

// The directory a removal is working in: its name inside its parent and its
// identity, so the walk can prove it came back to the same parent.
struct Level {
  std::string name;
  dev_t dev;
  ino_t ino;
};

Level levelOf(const std::string& name, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw HelperFailure::rejected(kCannotRead);
  return Level{name, st.st_dev, st.st_ino};
}

}  // namespace

std::string source(const std::string& path, const InputAccess& input) {
  // Resolved as the reader, never as root: root's answer would tell the peer
  // whether a path inside a directory closed to it exists.
  std::string resolved = input.run([&] { return resolve(path); });
  for (const char* area : {"/private/tmp/", "/private/var/folders/"}) {
    if (resolved.rfind(area, 0) == 0) return resolved;
  }
  throw HelperFailure::rejected("source must be inside the user temporary directory");
}

std::string canonicalExisting(const std::string& path) { return resolve(path); }

std::string makePrivateDirectory(const std::string& pathTemplate) {
  constexpr const char* kCannotCreate = "cannot create private staging directory";
  if (!usableAsPath(pathTemplate)) throw HelperFailure::rejected(kCannotCreate);
  std::vector<char> writable(pathTemplate.begin(), pathTemplate.end());
  // The C library's mkdtemp replaces only the last six X's; the ones before
  // them are filled here, so every placeholder of the name is unpredictable.
  std::size_t placeholders = 0;
  while (placeholders < writable.size() && writable[writable.size() - 1 - placeholders] == 'X') {
    ++placeholders;
  }
  if (placeholders > kLibraryPlaceholders &&
      !fillRandomNameCharacters(writable.data() + writable.size() - placeholders,
                                placeholders - kLibraryPlaceholders)) {
    throw HelperFailure::rejected(kCannotCreate);
  }
  writable.push_back('\0');
  if (::mkdtemp(writable.data()) == nullptr) throw HelperFailure::rejected(kCannotCreate);
  return writable.data();
}

bool exists(const std::string& name, int directory) noexcept {
  if (!isSingleComponent(name)) return false;
  struct stat st {};
  return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void move(const std::string& name, int fromDirectory, int toDirectory, const std::string& as) {
  if (!isSingleComponent(name) || !isSingleComponent(as)) {
    throw HelperFailure::rejected(std::string("atomic plugin move failed: ") + std::strerror(EINVAL));
  }
  // RENAME_NOREPLACE: the entry is either wholly under its old name or wholly
  // under the new one, and whatever already holds the new name is never replaced.
  if (::renameat2(fromDirectory, name.c_str(), toDirectory, as.c_str(), RENAME_NOREPLACE) != 0) {
    throw HelperFailure::rejected(std::string("atomic plugin move failed: ") + std::strerror(errno));
  }
}

// Staged input is attacker-shaped, so a deep tree must not exhaust descriptors
// and leave a staging directory behind. The walk keeps the names and identities
// of the directories above it on an explicit stack, holds only the directory it
// is emptying open, and climbs back through ".." only after proving by device
// and inode that ".." is still the directory it descended from.
void removeTree(const std::string& name, int directory) {
  if (!isSingleComponent(name)) throw HelperFailure::rejected(kCannotUnlink);

  UniqueFd top(::openat(directory, name.c_str(), kDirectoryFlags));
  if (!top) {
    // A file, a link (removed itself, never what it points to), a special
    // file, or nothing at all.
    if (::unlinkat(directory, name.c_str(), 0) == 0 || errno == ENOENT) return;
    throw HelperFailure::rejected(kCannotUnlink);
  }

  std::vector<Level> stack;
  stack.push_back(levelOf(name, top.get()));
  DirStream current = streamOf(std::move(top));

  for (;;) {
    // Empty the current directory until a subdirectory turns up; descend into it.
    UniqueFd child;
    std::string childName;
    while (const dirent* entry = ::readdir(current.get())) {
      const std::string entryName = entry->d_name;
      if (entryName == "." || entryName == "..") continue;
      const int here = ::dirfd(current.get());
      UniqueFd opened(::openat(here, entryName.c_str(), kDirectoryFlags));
      if (opened) {
        child = std::move(opened);
        childName = entryName;
        break;
      }
      if (::unlinkat(here, entryName.c_str(), 0) != 0 && errno != ENOENT) {
        throw HelperFailure::rejected(kCannotUnlink);
      }
    }

    if (child) {
      // The parent's stream is closed before going down, so descriptor use
      // does not grow with depth; the parent is listed afresh on the way back.
      stack.push_back(levelOf(childName, child.get()));
      current = streamOf(std::move(child));
      continue;
    }

    // The current directory is empty (or its listing ended): remove it from its parent.
    if (stack.size() == 1) {
      current.reset();
      if (::unlinkat(directory, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throw HelperFailure::rejected(kCannotRemoveDirectory);
      }
      return;
    }
    const Level& expected = stack[stack.size() - 2];
    UniqueFd parent(::openat(::dirfd(current.get()), "..", kDirectoryFlags));
    struct stat st {};
    if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_dev != expected.dev ||
        st.st_ino != expected.ino) {
      // The tree was moved while it was being removed; going up from here
      // could reach a directory that is not part of it.
      throw HelperFailure::rejected(kCannotRemoveDirectory);
    }
    current.reset();
    if (::unlinkat(parent.get(), stack.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw HelperFailure::rejected(kCannotRemoveDirectory);
    }
    stack.pop_back();
    current = streamOf(std::move(parent));
  }
}

}  // namespace zelkakiv::OperationSecurity
