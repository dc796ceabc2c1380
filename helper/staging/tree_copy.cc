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

#include "helper/staging/staging_space.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/system_error.h"
#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

namespace {

// Special bits never travel: a root-owned copy must not become set-user-ID
// for even the moment before sealing narrows it.
constexpr mode_t kCopiedBits = 0777;

// Data is copied and its room on the staging volume checked this much at a time.
constexpr std::uint64_t kCopyChunk = 64ull << 20;

// Source entries looked up in one stretch of the reader's rights: at most
// kProbeBatch files among them, each holding a descriptor until it is copied,
// and at most kStepBatch steps in all.
constexpr std::size_t kProbeBatch = 32;
constexpr std::size_t kStepBatch = 1024;

// The source path comes back from realpath, so it holds no link; opening it one
// component at a time with O_NOFOLLOW makes a component swapped for a link since
// then fail instead of redirecting the copy to whatever the link names.
UniqueFd openSourceParent(const std::string& source, std::string& leaf) {
  const std::vector<std::string> parts = pathComponents(source);
  if (source.empty() || source.front() != '/' || parts.empty()) throwSystemError(EINVAL, "cannot open copy source");
  for (const std::string& part : parts) {
    if (part == "." || part == "..") throwSystemError(EINVAL, "cannot open copy source");
  }
  // Only searched, never listed: the reader need not be able to list the
  // directories above the input, only to pass through them, as for any open.
  PathWalkHooks searchOnly;
  searchOnly.access = O_PATH;
  PathWalk walk = walkFromRoot(std::vector<std::string>(parts.begin(), parts.end() - 1), searchOnly);
  if (!walk) throwSystemError(walk.error, "cannot open copy source");
  leaf = parts.back();
  return std::move(walk.directory);
}

void writeAll(int out, const char* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = retryOnInterrupt([&] { return ::pwrite(out, data, size, offset); });
    if (n < 0) throwErrno("cannot write copied file");
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

// Copies [offset, offset + length) of `in` to the same place in `out`. False
// when the source ended first (it shrank while it was copied).
bool copyRange(int in, int out, std::uint64_t offset, std::uint64_t length, bool& kernelCopy,
               std::vector<char>& buffer) {
  while (length > 0) {
    if (kernelCopy) {
      auto inOffset = static_cast<loff_t>(offset);
      auto outOffset = static_cast<loff_t>(offset);
      const ssize_t n = retryOnInterrupt(
          [&] { return ::copy_file_range(in, &inOffset, out, &outOffset, static_cast<std::size_t>(length), 0); });
      if (n < 0) {
        // Not supported between these two file systems: plain reads and
        // writes from where the kernel copy stopped.
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
          kernelCopy = false;
          continue;
        }
        throwErrno("cannot copy file contents");
      }
      if (n == 0) {
        // Some file systems answer 0 without copying anything; only trust
        // end-of-file from a real read below.
        kernelCopy = false;
        continue;
      }
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (buffer.empty()) buffer.resize(256 * 1024);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const ssize_t n = retryOnInterrupt([&] { return ::pread(in, buffer.data(), want, static_cast<off_t>(offset)); });
    if (n < 0) throwErrno("cannot read copy source file");
    if (n == 0) return false;
    writeAll(out, buffer.data(), static_cast<std::size_t>(n), static_cast<off_t>(offset));
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

// Copies the first `size` bytes (the size seen when the file was opened), so a
// source that keeps growing cannot keep the copy running. Only the data is
// copied: holes stay holes, so a sparse input of any apparent size costs the
// staging volume only what it really holds, and every chunk is checked
// against the staging volume's room before it is written.
//
// A file whose blocks cover its length has no hole worth keeping, and takes no
// more room copied whole than it takes now: it is copied as one range, without
// asking where its data lies, and when all of it arrives the copy already has
// its length (most files of a bundle are such, and small).
void copyContents(int in, int out, const struct stat& source, const StagingSpace& space) {
  const auto size = static_cast<std::uint64_t>(source.st_size);
  bool kernelCopy = true;
  std::vector<char> buffer;
  if (static_cast<std::uint64_t>(source.st_blocks) * 512 >= size) {
    bool whole = true;
    for (std::uint64_t chunk = 0; whole && chunk < size;) {
      const std::uint64_t length = std::min<std::uint64_t>(size - chunk, kCopyChunk);
      space.require(length);
      whole = copyRange(in, out, chunk, length, kernelCopy, buffer);
      chunk += length;
    }
    if (whole) return;
  }
  std::uint64_t position = 0;
  while (position < size) {
    off_t data = ::lseek(in, static_cast<off_t>(position), SEEK_DATA);
    off_t hole = 0;
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the end
    if (data < 0 && errno == EINVAL) {
      // A file system that cannot tell: all of it is data.
      data = static_cast<off_t>(position);
      hole = static_cast<off_t>(size);
    } else {
      if (data < 0) throwErrno("cannot read copy source file");
      hole = ::lseek(in, data, SEEK_HOLE);
      if (hole < 0) throwErrno("cannot read copy source file");
    }
    const auto start = static_cast<std::uint64_t>(data);
    const std::uint64_t end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), size);
    if (start >= end) break;
    for (std::uint64_t chunk = start; chunk < end;) {
      const std::uint64_t length = std::min<std::uint64_t>(end - chunk, kCopyChunk);
      space.require(length);
      if (!copyRange(in, out, chunk, length, kernelCopy, buffer)) {
        position = size;  // the source shrank; copy what is there
        break;
      }
      chunk += length;
      position = chunk;
    }
    position = std::max(position, end);
  }
  // The length, with any hole at the end; never past where the source ends now.
  struct stat now {};
  if (::fstat(in, &now) != 0) throwErrno("cannot inspect copy source file");
  const std::uint64_t length = std::min<std::uint64_t>(size, static_cast<std::uint64_t>(now.st_size));
  if (::ftruncate(out, static_cast<off_t>(length)) != 0) throwErrno("cannot write copied file");
}

// One entry of the source as the reader sees it: its status and, for a file,
// a descriptor open for reading; for a link, its target. Everything here is
// looked up with the input's reader's rights (the caller runs it so); the
// descriptor may then be read with any rights.
struct SourceEntry {
  struct stat st {};
  UniqueFd file;
  std::string linkTarget;
};

SourceEntry probe(int sourceDir, const std::string& sourceName) {
  SourceEntry entry;
  if (::fstatat(sourceDir, sourceName.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0) {
    throwErrno("cannot inspect copy source");
  }
  if (S_ISREG(entry.st.st_mode)) {
    // O_NONBLOCK: if the entry was swapped for a FIFO after it was inspected,
    // the open returns at once instead of hanging the helper; fstat then sees it.
    entry.file.reset(
        ::openat(sourceDir, sourceName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!entry.file) throwErrno("cannot open copy source file");
    if (::fstat(entry.file.get(), &entry.st) != 0) throwErrno("cannot inspect copy source file");
    if (!S_ISREG(entry.st.st_mode)) throwSystemError(ESTALE, "copy source changed while copying");
  } else if (S_ISLNK(entry.st.st_mode)) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(sourceDir, sourceName.c_str(), target.data(), target.size());
    if (n < 0) throwErrno("cannot read copy source link");
    if (static_cast<std::size_t>(n) >= target.size()) throwSystemError(ENAMETOOLONG, "cannot read copy source link");
    entry.linkTarget.assign(target.data(), static_cast<std::size_t>(n));
  }
  return entry;
}

// Sets the mode by name (the process's file-creation mask must not change it):
// opening a pipe to fchmod it could block, and the name is one this copy has
// just created in a directory only root can reach.
void setSpecialFileMode(int destDir, const std::string& destName, mode_t bits) {
  if (::fchmodat(destDir, destName.c_str(), bits, 0) != 0) {
    throwErrno("cannot set copied special file permissions");
  }
}

// Reproduces one probed entry as `destName` in `destDir`, with root's rights:
// a file or link whole, a directory empty and 0700 until the walk enters it and
// sets `directoryMode`. True for a directory.
bool reproduce(const SourceEntry& entry, int destDir, const std::string& destName, const StagingSpace& space,
               mode_t& directoryMode, const CopiedMode& modeOf) {
  const mode_t bits = (modeOf ? modeOf(entry.st) : entry.st.st_mode) & kCopiedBits;
  switch (entry.st.st_mode & S_IFMT) {
    case S_IFDIR:
      if (::mkdirat(destDir, destName.c_str(), 0700) != 0) {
        throwErrno("cannot create copied directory");
      }
      directoryMode = bits;
      return true;
    case S_IFREG: {
      UniqueFd out(::openat(destDir, destName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) throwErrno("cannot create copied file");
      copyContents(entry.file.get(), out.get(), entry.st, space);
      if (::fchmod(out.get(), bits) != 0) throwErrno("cannot set copied file permissions");
      return false;
    }
    case S_IFLNK:
      if (::symlinkat(entry.linkTarget.c_str(), destDir, destName.c_str()) != 0) {
        throwErrno("cannot create copied link");
      }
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

// What the entry takes on its volume, counted once per name: a file with
// several hard links is copied once for every name, and holes cost nothing.
std::uint64_t allocated(const struct stat& st) { return static_cast<std::uint64_t>(st.st_blocks) * 512; }

// The space the copy of the entry `leaf` below `sourceParent` will take,
// measured before anything is copied. The caller runs it with the reader's
// rights: the whole measuring walk is one stretch of them.
std::uint64_t measure(int sourceParent, const std::string& leaf) {
  struct stat entry {};
  if (::fstatat(sourceParent, leaf.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0)
    throwErrno("cannot inspect copy source");
  std::uint64_t total = allocated(entry);
  if (!S_ISDIR(entry.st_mode)) return total;

  UniqueFd start = duplicateDescriptor(sourceParent);
  if (!start) throwErrno("cannot open copy source directory");
  // Each directory is listed and all its entries examined in one go; only the
  // subdirectories are then entered.
  TreeWalk walk(std::move(start), "copy source");
  std::vector<std::vector<std::string>> directories;  // per level, still to enter
  auto enter = [&](const std::string& name) {
    std::vector<std::string> below;
    walk.enter(name);
    const int here = walk.current();
    while (const DirectoryEntry* child = walk.next()) {
      struct stat st {};
      if (::fstatat(here, child->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        throwErrno("cannot inspect copy source");
      total += allocated(st);
      if (S_ISDIR(st.st_mode)) below.push_back(child->name);
    }
    directories.push_back(std::move(below));
  };
  enter(leaf);
  while (!directories.empty()) {
    if (directories.back().empty()) {
      directories.pop_back();
      walk.leave();
      continue;
    }
    const std::string next = std::move(directories.back().back());
    directories.back().pop_back();
    enter(next);
  }
  return total;
}

// One step of the source walk, taken with the reader's rights and replayed on
// the destination with root's: an entry of the current directory (a
// directory among them is entered at once), or the end of the current one.
struct SourceStep {
  std::string name;  // empty: the walk left the current directory
  SourceEntry entry;
};

// Takes the next steps of the walk, with the reader's rights (the caller runs
// it so): until kProbeBatch files are held open, kStepBatch steps are taken,
// or the walk is back at its top.
std::vector<SourceStep> walkAhead(TreeWalk& from) {
  std::vector<SourceStep> steps;
  std::size_t files = 0;
  while (from.depth() > 0 && files < kProbeBatch && steps.size() < kStepBatch) {
    const DirectoryEntry* next = from.next();
    if (next == nullptr) {
      from.leave();
      steps.push_back({});
      continue;
    }
    std::string name = next->name;
    SourceEntry entry = probe(from.current(), name);
    if (entry.file) ++files;
    const bool directory = S_ISDIR(entry.st.st_mode);
    steps.push_back({std::move(name), std::move(entry)});
    if (directory) from.enter(steps.back().name);
  }
  return steps;
}

// The copy once the source is measured and its top probed: the destination,
// a directory only root can reach, follows the source's steps level by level
// in a chain of its own, with root's rights.
void copyProbed(UniqueFd sourceParent, const std::string& leaf, const SourceEntry& top, std::uint64_t size,
                int destinationDirectory, const std::string& name, const InputAccess& input,
                const CopiedMode& modeOf) {
  // Nothing is created before the whole copy is known to fit.
  const StagingSpace space(destinationDirectory);
  space.require(size);

  mode_t mode = 0;
  if (!reproduce(top, destinationDirectory, name, space, mode, modeOf)) return;

  UniqueFd destTop = duplicateDescriptor(destinationDirectory);
  if (!destTop) throwErrno("cannot open copy destination directory");
  TreeWalk from(std::move(sourceParent), "copy source");
  DirectoryChain to(std::move(destTop), "copy destination");
  auto enterDestination = [&](const std::string& destName, mode_t bits) {
    to.enter(destName);
    if (::fchmod(to.current(), bits) != 0) throwErrno("cannot set copied directory permissions");
  };
  enterDestination(name, mode);
  // The source side runs ahead with the reader's rights, a stretch at a time
  // (one change of rights per stretch, not per lookup); the destination
  // replays it. The descriptors held are bounded by the stretch and by the
  // walks' own bound, however deep the tree.
  bool entered = false;
  while (to.depth() > 0) {
    std::vector<SourceStep> steps = input.run([&] {
      if (!entered) from.enter(leaf);
      entered = true;
      return walkAhead(from);
    });
    if (steps.empty()) throwSystemError(ESTALE, "copy source changed while copying");
    for (SourceStep& step : steps) {
      if (step.name.empty()) {
        to.leave();
        continue;
      }
      const bool directory = reproduce(step.entry, to.current(), step.name, space, mode, modeOf);
      step.entry.file.reset();
      if (directory) enterDestination(step.name, mode);
    }
  }
}

// Measures the source and probes its top, all with the reader's rights.
struct Measured {
  SourceEntry top;
  std::uint64_t size = 0;
};

Measured measureAndProbe(int sourceParent, const std::string& leaf) {
  Measured measured;
  measured.size = measure(sourceParent, leaf);
  measured.top = probe(sourceParent, leaf);
  return measured;
}

}  // namespace

void copyTree(const std::string& source, int destinationDirectory, const std::string& name, const InputAccess& input) {
  if (!isSingleName(name)) throwSystemError(EINVAL, "invalid copy destination name");
  std::string leaf;
  UniqueFd sourceParent;
  // Opening the source, measuring it and probing its top: one stretch of the
  // reader's rights.
  const Measured measured = input.run([&] {
    sourceParent = openSourceParent(source, leaf);
    return measureAndProbe(sourceParent.get(), leaf);
  });
  copyProbed(std::move(sourceParent), leaf, measured.top, measured.size, destinationDirectory, name, input, {});
}

void copyTree(int sourceDirectory, const std::string& sourceName, int destinationDirectory, const std::string& name,
              const CopiedMode& modeOf) {
  if (!isSingleName(name) || !isSingleName(sourceName)) throwSystemError(EINVAL, "invalid copy name");
  UniqueFd sourceParent = duplicateDescriptor(sourceDirectory);
  if (!sourceParent) throwErrno("cannot open copy source");
  copyTree(std::move(sourceParent), sourceName, destinationDirectory, name, InputAccess(), modeOf);
}

void copyTree(UniqueFd sourceParent, const std::string& leaf, int destinationDirectory, const std::string& name,
              const InputAccess& input, const CopiedMode& modeOf) {
  const Measured measured = input.run([&] { return measureAndProbe(sourceParent.get(), leaf); });
  copyProbed(std::move(sourceParent), leaf, measured.top, measured.size, destinationDirectory, name, input, modeOf);
}

}  // namespace zelkakiv
