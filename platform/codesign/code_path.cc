/*
 * Turns a path or a directory entry into an open descriptor whose type has been established.
 * openCodePath opens the parent directory and hands the last component to openCodeAt, which
 * examines the name, opens it according to its type and then compares the two results.
 */
#include "platform/codesign/code_path.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/path_text.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::codesign {

OpenedCode openCodeAt(int dirFd, const std::string& name, int fileFlags) {
  if (!isSingleName(name)) {
    throwSystemError(EINVAL, "cannot open code named \"" + name + "\"");
  }
  struct stat seen {};
  if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("cannot open " + name);
  OpenedCode code;
  if (S_ISDIR(seen.st_mode)) {
    code.directory = true;
    code.fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  } else if (S_ISREG(seen.st_mode)) {
    // Should a FIFO take the name's place after fstatat, O_NONBLOCK keeps a read-only open from
    // waiting for a writer, and the comparison below then refuses it.
    code.fd.reset(::openat(dirFd, name.c_str(), fileFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  } else if (S_ISLNK(seen.st_mode)) {
    throw CodeSignatureError(name + " is a symbolic link, not code");
  } else {
    throw CodeSignatureError(name + " is a special file, not code");
  }
  if (!code.fd) throwErrno("cannot open " + name);
  struct stat opened {};
  if (::fstat(code.fd.get(), &opened) != 0) throwErrno("cannot examine " + name);
  // Device and inode together identify the object, so a file swapped in between the two calls is
  // refused.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
      (opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    throw CodeSignatureError(name + " changed while it was opened");
  }
  return code;
}

OpenedCode openCodePath(const std::string& path, int fileFlags) {
  const std::string directory = parentPath(path);
  const std::string parent = directory.empty() ? "." : directory;
  const std::string name = lastPathComponent(path);
  // Links in the parent path are followed; only the last component is held to the stricter rule.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throwErrno("cannot open " + parent);
  return openCodeAt(dir.get(), name, fileFlags);
}

}  // namespace zelkakiv::codesign
