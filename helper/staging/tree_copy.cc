#include "helper/staging/tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "helper/staging/directory_chain.h"
#include "helper/staging/directory_listing.h"
#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

namespace {

// Special bits never travel: a root-owned copy must not become set-user-ID
// for even the moment before sealing narrows it.
constexpr mode_t kCopiedBits = 0777;

bool isPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The source path comes back from realpath, so it holds no link; opening it one
// component at a time with O_NOFOLLOW makes a component swapped for a link since
// then fail instead of redirecting the copy to whatever the link names.
UniqueFd openSourceParent(const std::string& source, std::string& leaf) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= source.size()) {
    std::size_t end = source.find('/', start);
    if (end == std::string::npos) end = source.size();
    if (end > start) parts.push_back(source.substr(start, end - start));
    start = end + 1;
  }
  if (source.empty() || source.front() != '/' || parts.empty()) {
    throwSystemError(EINVAL, "cannot open copy source");
  }
  for (const std::string& part : parts) {
    if (part == "." || part == "..") throwSystemError(EINVAL, "cannot open copy source");
  }
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throwErrno("cannot open copy source");
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throwErrno("cannot open copy source");
    dir = std::move(next);
  }
  leaf = parts.back();
  return dir;
}

void writeAll(int out, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(out, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot write copied file");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Copies at most `size` bytes (the size seen when the file was opened), so a
// source that keeps growing cannot keep the copy running or fill the volume.
void copyContents(int in, int out, std::uint64_t size) {
  std::uint64_t done = 0;
  bool kernelCopy = true;
  while (kernelCopy && done < size) {
    const std::uint64_t want = std::min<std::uint64_t>(size - done, 1ull << 30);
    const ssize_t n =
        ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(want), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not supported between these two file systems: fall back to plain
      // reads and writes from where the kernel copy stopped.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EPERM) {
        kernelCopy = false;
        break;
      }
      throwErrno("cannot copy file contents");
    }
    if (n == 0) {
      // Some file systems answer 0 without copying anything; only trust
      // end-of-file from a real read below.
      kernelCopy = false;
      break;
    }
    done += static_cast<std::uint64_t>(n);
  }
  if (done >= size) return;
  if (::lseek(in, static_cast<off_t>(done), SEEK_SET) < 0 ||
      ::lseek(out, static_cast<off_t>(done), SEEK_SET) < 0) {
    throwErrno("cannot copy file contents");
  }
  std::vector<char> buffer(256 * 1024);
  while (done < size) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, buffer.size()));
    const ssize_t n = ::read(in, buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot read copy source file");
    }
    if (n == 0) break;  // the source shrank; copy what is there
    writeAll(out, buffer.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
}

void copyFile(int sourceDir, const std::string& sourceName, int destDir,
              const std::string& destName) {
  // O_NONBLOCK: if the entry was swapped for a FIFO after it was inspected,
  // the open returns at once instead of hanging the helper; fstat then sees it.
  UniqueFd in(::openat(sourceDir, sourceName.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) throwErrno("cannot open copy source file");
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) throwErrno("cannot inspect copy source file");
  if (!S_ISREG(st.st_mode)) throwSystemError(ESTALE, "copy source changed while copying");
  UniqueFd out(::openat(destDir, destName.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throwErrno("cannot create copied file");
  copyContents(in.get(), out.get(), static_cast<std::uint64_t>(st.st_size));
  if (::fchmod(out.get(), st.st_mode & kCopiedBits) != 0) {
    throwErrno("cannot set copied file permissions");
  }
}

void copyLink(int sourceDir, const std::string& sourceName, int destDir,
              const std::string& destName) {
  std::vector<char> target(PATH_MAX + 1);
  const ssize_t n = ::readlinkat(sourceDir, sourceName.c_str(), target.data(), target.size());
  if (n < 0) throwErrno("cannot read copy source link");
  if (static_cast<std::size_t>(n) >= target.size()) {
    throwSystemError(ENAMETOOLONG, "cannot read copy source link");
  }
  target[static_cast<std::size_t>(n)] = '\0';
  if (::symlinkat(target.data(), destDir, destName.c_str()) != 0) {
    throwErrno("cannot create copied link");
  }
}

// Sets the mode by name (the process's file-creation mask must not change it):
// opening a pipe to fchmod it could block, and the name is one this copy has
// just created in a directory only root can reach.
void setSpecialFileMode(int destDir, const std::string& destName, mode_t bits) {
  if (::fchmodat(destDir, destName.c_str(), bits, 0) != 0) {
    throwErrno("cannot set copied special file permissions");
  }
}

// Copies one entry that is not a directory, or creates the directory itself
// (empty, 0700 until the walk enters it and sets `directoryMode`). True for a
// directory.
bool copyEntry(int sourceDir, const std::string& sourceName, int destDir,
               const std::string& destName, mode_t& directoryMode) {
  struct stat st {};
  if (::fstatat(sourceDir, sourceName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throwErrno("cannot inspect copy source");
  }
  const mode_t bits = st.st_mode & kCopiedBits;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      if (::mkdirat(destDir, destName.c_str(), 0700) != 0) {
        throwErrno("cannot create copied directory");
      }
      directoryMode = bits;
      return true;
    case S_IFREG:
      copyFile(sourceDir, sourceName, destDir, destName);
      return false;
    case S_IFLNK:
      copyLink(sourceDir, sourceName, destDir, destName);
      return false;
    case S_IFSOCK:
      // A socket inode is inert without a listener; reproducing it lets the
      // sealing step name the problem.
      if (::mknodat(destDir, destName.c_str(), S_IFSOCK | 0600, 0) != 0) {
        throwErrno("cannot create copied special file");
      }
      setSpecialFileMode(destDir, destName, bits);
      return false;
    default:
      // Pipes are reproduced as pipes. Devices are never created by root on
      // behalf of an input: an inert pipe stands in for them, which sealing
      // refuses just the same.
      if (::mkfifoat(destDir, destName.c_str(), 0600) != 0) {
        throwErrno("cannot create copied special file");
      }
      setSpecialFileMode(destDir, destName, bits);
      return false;
  }
}

}  // namespace

void copyTree(const std::string& source, int destinationDirectory, const std::string& name) {
  if (!isPlainName(name)) throwSystemError(EINVAL, "invalid copy destination name");
  std::string leaf;
  UniqueFd sourceParent = openSourceParent(source, leaf);

  mode_t mode = 0;
  if (!copyEntry(sourceParent.get(), leaf, destinationDirectory, name, mode)) return;

  UniqueFd destTop(::fcntl(destinationDirectory, F_DUPFD_CLOEXEC, 0));
  if (!destTop) throwErrno("cannot open copy destination directory");
  DirectoryChain from(std::move(sourceParent), "copy source");
  DirectoryChain to(std::move(destTop), "copy destination");

  // An explicit stack instead of recursion: a tree of any depth costs heap,
  // not call stack, and DirectoryChain keeps the descriptor count bounded.
  struct Pending {
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Pending> stack;
  auto enter = [&](const std::string& sourceName, const std::string& destName, mode_t bits) {
    from.enter(sourceName);
    to.enter(destName);
    if (::fchmod(to.current(), bits) != 0) throwErrno("cannot set copied directory permissions");
    stack.push_back(Pending{listDirectory(from.current(), "cannot list copy source directory"), 0});
  };
  enter(leaf, name, mode);
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      from.leave();
      to.leave();
      continue;
    }
    const std::string child = top.names[top.next++];
    if (copyEntry(from.current(), child, to.current(), child, mode)) enter(child, child, mode);
  }
}

}  // namespace zelkakiv
