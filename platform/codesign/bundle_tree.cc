#include "platform/codesign/bundle_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/directory_listing.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::codesign {

namespace {

constexpr int kMaxDepth = 64;

// The names of one bundle directory, sorted so that a walk visits them in the
// same order on every file system; at most kMaxBundleEntries are read.
std::vector<std::string> listBundleDirectory(int dirFd) {
  std::vector<DirectoryEntry> entries;
  try {
    entries = listDirectory(dirFd, "cannot read a bundle directory", kMaxBundleEntries);
  } catch (const std::system_error& e) {
    if (e.code().value() == E2BIG) throw CodeSignatureError("bundle has too many entries");
    throw;
  }
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (DirectoryEntry& entry : entries) names.push_back(std::move(entry.name));
  std::sort(names.begin(), names.end());
  return names;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class Walker {
 public:
  explicit Walker(const std::function<void(WalkedEntry&)>& visit) : visit_(visit) {}

  void walk(int dirFd, const std::string& prefix, int depth) {
    if (depth > kMaxDepth) throw CodeSignatureError("bundle is nested too deeply");
    for (const std::string& name : listBundleDirectory(dirFd)) {
      if (++count_ > kMaxBundleEntries) throw CodeSignatureError("bundle has too many entries");
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      if (path.size() > kMaxRelativePath) throw CodeSignatureError("bundle holds a path that is too long");
      if (depth == 1 && prefix == kContentsDirectory && name == kSignatureDirectory) continue;

      struct stat seen {};
      if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("cannot examine " + path);
      WalkedEntry entry;
      entry.path = path;
      if (S_ISDIR(seen.st_mode)) {
        UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!child || ::fstat(child.get(), &opened) != 0 || !sameObject(seen, opened)) {
          throw CodeSignatureError("bundle changed while it was examined: " + path);
        }
        entry.type = EntryType::directory;
        visit_(entry);
        walk(child.get(), path, depth + 1);
      } else if (S_ISREG(seen.st_mode)) {
        // O_NONBLOCK: should the name have become a FIFO since fstatat, the
        // open must not hang; the check below then refuses it.
        UniqueFd file(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameObject(seen, opened)) {
          throw CodeSignatureError("bundle changed while it was examined: " + path);
        }
        entry.type = EntryType::file;
        entry.file = std::move(file);
        visit_(entry);
      } else if (S_ISLNK(seen.st_mode)) {
        std::string target(kMaxRelativePath + 1, '\0');
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (n < 0) throwErrno("cannot read the link " + path);
        target.resize(static_cast<std::size_t>(n));
        if (!isContainedLinkTarget(path, target))
          throw CodeSignatureError("bundle holds a link that leaves it: " + path);
        entry.type = EntryType::symlink;
        entry.linkTarget = std::move(target);
        visit_(entry);
      } else {
        throw CodeSignatureError("bundle holds a special file: " + path);
      }
    }
  }

 private:
  const std::function<void(WalkedEntry&)>& visit_;
  std::size_t count_ = 0;
};

}  // namespace

void walkBundle(int rootFd, const std::function<void(WalkedEntry&)>& visit) {
  Walker walker(visit);
  walker.walk(rootFd, "", 0);
}

UniqueFd openBeneath(int rootFd, const std::string& path, int flags) {
  if (!isPlainRelativePath(path)) throwSystemError(EINVAL, "unsafe relative path " + path);
  std::vector<std::string> directories = pathComponents(path);
  const std::string last = std::move(directories.back());
  directories.pop_back();
  PathWalk walk = walkBelow(rootFd, directories);
  if (!walk) throwSystemError(walk.error, "cannot open " + path);
  UniqueFd opened(
      retryOnInterrupt([&] { return ::openat(walk.directory.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }));
  if (!opened) throwErrno("cannot open " + path);
  return opened;
}

std::string readSmallFileAt(int dirFd, const std::string& name, std::size_t maxSize) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throwErrno("cannot open " + name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno("cannot examine " + name);
  if (!S_ISREG(st.st_mode)) throw CodeSignatureError(name + " is not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize)
    throw CodeSignatureError(name + " is too large");
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[65536];
  while (true) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd.get(), chunk, sizeof chunk); });
    if (n < 0) throwErrno("cannot read " + name);
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    if (data.size() > maxSize) throw CodeSignatureError(name + " is too large");
  }
  return data;
}

}  // namespace zelkakiv::codesign
