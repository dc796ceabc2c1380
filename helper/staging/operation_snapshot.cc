#include "helper/staging/operation_snapshot.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "helper/security/file_operations.h"
#include "helper/security/trusted_directory.h"
#include "helper/staging/seal_tree.h"
#include "helper/staging/tree_copy.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "shared/helper_failure.h"

namespace zelkakiv {

namespace {

const std::string kStagingTemplate = std::string(kStagingNamePrefix) + std::string(kStagingNameRandomLength, 'X');

// Staging must share the destination's volume so that every move in and out of
// the plug-in folder is a rename, never a copy. On the system volume that is the
// root-only "/private/var/db"; on another volume it is the destination folder
// itself, which is then used only if nobody but root can change it or any
// directory above it.
std::string stagingParent(std::optional<int> destinationDirectory) {
  if (!destinationDirectory) return kDefaultStagingParent;
  struct stat destination {};
  struct stat system {};
  if (::fstat(*destinationDirectory, &destination) != 0 || ::stat(kDefaultStagingParent, &system) != 0) {
    throw HelperFailure::rejected("cannot inspect plugin staging filesystem");
  }
  if (destination.st_dev == system.st_dev) return kDefaultStagingParent;
  std::string parent = pathOfDirectory(*destinationDirectory);
  OperationSecurity::requireTrustedDirectoryPath(parent);
  return parent;
}

}  // namespace

std::string pathOfDirectory(int directory) {
  std::vector<char> buffer(PATH_MAX + 1, '\0');
  const std::string link = "/proc/self/fd/" + std::to_string(directory);
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1 || buffer[0] != '/') {
    throw HelperFailure::rejected("cannot locate redirected plugin staging directory");
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

OperationSnapshot::OperationSnapshot(std::optional<int> destinationDirectory) {
  if (::geteuid() != 0) throw HelperFailure::rejected("install helper must run as root");
  const std::string parent = stagingParent(destinationDirectory);
  // Opened without following any link on the way; the staging directory is
  // then opened and, at teardown, removed relative to this descriptor.
  UniqueFd parentFd = OperationSecurity::openDirectory(parent);
  path_ = OperationSecurity::makePrivateDirectory(joinPath(parent, kStagingTemplate));
  const std::string name = lastPathComponent(path_);
  fd_.reset(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    const int err = errno;
    ::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR);
    path_.clear();
    throw HelperFailure::rejected("cannot open private staging directory (" + std::to_string(err) + ")");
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
    throw HelperFailure::rejected("cannot open private staging directory (" + std::to_string(err) + ")");
  }
  cleanupParent_ = std::move(parentFd);
}

OperationSnapshot::~OperationSnapshot() {
  if (!preserved_ && cleanupParent_) {
    try {
      OperationSecurity::removeTree(lastPathComponent(path_), cleanupParent_.get());
    } catch (...) {
      // Teardown never fails; what cannot be removed stays in a root-only place.
    }
  }
  cleanupParent_.reset();
  fd_.reset();
}

std::string OperationSnapshot::copy(const std::string& source, const std::string& as, const InputAccess& input) {
  copyTree(source, fd_.get(), as, input);
  const std::string staged = path_ + "/" + as;
  sealTree(staged, staged);
  return staged;
}

ToolResult OperationSnapshot::run(const std::string& executable, const std::vector<std::string>& arguments) {
  return runTool(fd_.get(), executable, arguments);
}

}  // namespace zelkakiv
