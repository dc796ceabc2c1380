#include "helper/staging/operation_snapshot.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "helper/security/file_operations.h"
#include "helper/security/trusted_directory.h"
#include "helper/staging/seal_tree.h"
#include "helper/staging/tree_copy.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "platform/posix/random_name.h"
#include "platform/posix/tree_walk.h"
#include "shared/helper_failure.h"

namespace zelkakiv {

namespace {

// Staging must share the destination's volume so that every move in and out of
// the plug-in folder is a rename, never a copy. On the system volume that is the
// root-only "/private/var/db"; on another volume it is the destination folder
// itself. Either is used only if nobody but root can change it or any directory
// above it: an administrator who made "/private/var/db" writable must not let a
// user swap the live staging directory for a tree of the user's choosing.
std::string stagingParent(std::optional<int> destinationDirectory) {
  if (!destinationDirectory) {
    requireTrustedStagingParent();
    return kDefaultStagingParent;
  }
  // A rename works only within one mount of one file system: the same device
  // alone is not enough (a bind mount of the system volume has its device but
  // is another mount), nor is the same mount (a btrfs subvolume below it has
  // a device of its own). Both must match.
  struct stat destination {};
  struct stat system {};
  if (::fstat(*destinationDirectory, &destination) != 0 || ::stat(kDefaultStagingParent, &system) != 0) {
    throw HelperFailure::rejected(RefusalCode::stagingFilesystemUninspectable);
  }
  const std::uint64_t destinationMount = mountOf(*destinationDirectory, "", AT_EMPTY_PATH);
  const std::uint64_t systemMount = mountOf(AT_FDCWD, kDefaultStagingParent, 0);
  if (destinationMount == 0 || systemMount == 0) {
    throw HelperFailure::rejected(RefusalCode::stagingFilesystemUninspectable);
  }
  if (destination.st_dev == system.st_dev && destinationMount == systemMount) {
    requireTrustedStagingParent();
    return kDefaultStagingParent;
  }
  std::string parent = pathOfDirectory(*destinationDirectory);
  OperationSecurity::requireTrustedDirectoryPath(parent);
  return parent;
}

// Creates the staging directory relative to its parent's descriptor, under a
// generated name, 0700: the name is never looked up through a path again.
std::string makeStagingDirectory(int parent) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name;
    try {
      name = std::string(kStagingNamePrefix) + randomAlphanumeric(kStagingNameRandomLength);
    } catch (const std::system_error&) {
      throw HelperFailure::rejected(RefusalCode::stagingDirectoryUncreatable);
    }
    if (::mkdirat(parent, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) throw HelperFailure::rejected(RefusalCode::stagingDirectoryUncreatable);
  }
  throw HelperFailure::rejected(RefusalCode::stagingDirectoryUncreatable);
}

}  // namespace

void requireTrustedStagingParent() {
  // A link on the way or an unprotected "/" keeps its own words; only what an
  // administrator must repair below "/", met before the walk stops, is said
  // differently.
  const auto findings = OperationSecurity::examineTrustedDirectoryPath(kDefaultStagingParent);
  if (findings.below) throw HelperFailure::rejected(RefusalCode::stagingParentUnprotected, {kDefaultStagingParent});
  if (findings.walk) throw *findings.walk;
  if (findings.root) throw *findings.root;
}

std::string pathOfDirectory(int directory) {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1 || buffer[0] != '/') {
    throw HelperFailure::rejected(RefusalCode::redirectedStagingUnlocatable);
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

OperationSnapshot::OperationSnapshot(std::optional<int> destinationDirectory) {
  if (::geteuid() != 0) throw HelperFailure::rejected(RefusalCode::notRoot);
  const std::string parent = stagingParent(destinationDirectory);
  // Opened without following any link on the way; the staging directory is
  // then opened and, at teardown, removed relative to this descriptor.
  UniqueFd parentFd = OperationSecurity::openDirectory(parent);
  const std::string name = makeStagingDirectory(parentFd.get());
  path_ = joinPath(parent, name);
  fd_.reset(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    const int err = errno;
    ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
    path_.clear();
    throw HelperFailure::rejected(RefusalCode::stagingDirectoryUnopenable, {std::to_string(err)});
  }
  // The lock says that a live helper works here: recovery leaves alone every
  // staging directory whose lock it cannot take, and the kernel drops the lock
  // when this process dies, however it dies. It sits on this process's own
  // close-on-exec descriptor, so no tool the helper runs carries it on. A
  // recovery that took the directory as abandoned between its creation and
  // this lock has removed it by the time the lock is ours: that is seen here.
  struct stat own {};
  errno = 0;
  if (retryOnInterrupt([&] { return ::flock(fd_.get(), LOCK_EX); }) != 0 || ::fstat(fd_.get(), &own) != 0 ||
      own.st_nlink == 0) {
    const int err = own.st_nlink == 0 && errno == 0 ? ENOENT : errno;
    fd_.reset();
    ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
    path_.clear();
    throw HelperFailure::rejected(RefusalCode::stagingDirectoryUnopenable, {std::to_string(err)});
  }
  cleanupParent_ = std::move(parentFd);
}

OperationSnapshot::~OperationSnapshot() {
  if (!preserved_ && cleanupParent_) {
    try {
      // Only the directory this snapshot made and holds: whatever else its
      // name leads to now is never removed.
      const std::string name = lastPathComponent(path_);
      struct stat held {};
      struct stat named {};
      if (::fstat(fd_.get(), &held) != 0 ||
          ::fstatat(cleanupParent_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
        throw HelperFailure::rejected(RefusalCode::stagingDirectoryReplaced);
      }
      OperationSecurity::removeTree(name, cleanupParent_.get());
    } catch (...) {
      // Teardown never fails; what cannot be removed stays in a root-only place.
    }
  }
  cleanupParent_.reset();
  fd_.reset();
}

std::string OperationSnapshot::copy(const std::string& source, const std::string& as, const InputAccess& input) {
  copyTree(source, fd_.get(), as, input);
  sealTree(fd_.get(), as);
  return path_ + "/" + as;
}

void OperationSnapshot::copyStaged(const std::string& name, const std::string& as, const CopiedMode& modeOf) {
  copyTree(fd_.get(), name, fd_.get(), as, modeOf);
  sealTree(fd_.get(), as);
}

ToolResult OperationSnapshot::run(const std::string& executable, const std::vector<std::string>& arguments) {
  return runTool(fd_.get(), executable, arguments);
}

}  // namespace zelkakiv
