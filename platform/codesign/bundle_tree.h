// Descriptor walks inside a bundle. Nothing here follows a symbolic link or
// treats anything but a real directory or a regular file as one: each name is
// opened relative to its parent's descriptor with O_NOFOLLOW (as the type the
// directory listing reports) and judged by fstat of the opened descriptor,
// so what is judged is what is read, whatever the name meanwhile became.
// Names whose listed type is unknown or proves wrong are examined with
// fstatat(AT_SYMLINK_NOFOLLOW) first and only then opened, and the opened
// object is checked to be the one examined.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/codesign/code_resources.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::codesign {

struct WalkedEntry {
  std::string path;  // relative to the bundle
  EntryType type = EntryType::file;
  std::string linkTarget;  // symlink
  UniqueFd file;           // file: open for reading; the visitor may take it
  std::uint64_t size = 0;  // file: its size when it was opened
};

// Visits every entry below rootFd, each directory before its contents, except
// the bundle's own signature directory Contents/_CodeSignature. Raises
// CodeSignatureError for a special file (FIFO, socket, device), a link whose
// target could leave the bundle, a name that changes type while it is
// examined, too many entries or too deep a tree; std::system_error when a
// directory cannot be read.
void walkBundle(int rootFd, const std::function<void(WalkedEntry&)>& visit);

// Opens the plain relative path below rootFd one component at a time, never
// following a link. flags are those of the last component (O_NOFOLLOW and
// O_CLOEXEC are added). Raises std::system_error.
UniqueFd openBeneath(int rootFd, const std::string& path, int flags);

// Reads the regular file name below dirFd whole, refusing anything larger than
// maxSize. Raises CodeSignatureError when it is not a regular file or too
// large, std::system_error when it cannot be read.
std::string readSmallFileAt(int dirFd, const std::string& name, std::size_t maxSize);

}  // namespace zelkakiv::codesign
