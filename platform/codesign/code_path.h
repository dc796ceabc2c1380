// Opening code by path for signing and verification: the parent directory is
// opened by path, the code itself relative to it without following a link, and
// only a real directory or a regular file is accepted (opening a device or a
// FIFO could block or have side effects, so the type is checked first and the
// opened object compared with what was checked). Raises std::system_error and
// CodeSignatureError.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::codesign {

struct OpenedCode {
  UniqueFd fd;
  bool directory = false;
};

// fileFlags: O_RDONLY or O_RDWR for a regular file; directories are always read-only.
OpenedCode openCodeAt(int dirFd, const std::string& name, int fileFlags);
OpenedCode openCodePath(const std::string& path, int fileFlags);

}  // namespace zelkakiv::codesign
