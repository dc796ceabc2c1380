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
#include <memory>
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
  // file, when the walk leaves the opening to the visitor (file is then not
  // open): the directory that holds it, kept open for as long as anyone holds
  // it, and its name there. Open it with openListedFile.
  std::shared_ptr<const UniqueFd> directory;
  std::string name;
};

enum class FileOpening {
  byWalk,  // every file is visited open
  // A file the listing reports as regular is visited unopened, so that another
  // thread can open it; the visitor holds it to the same rule through
  // openListedFile.
  byVisitor,
};

// Visits every entry below rootFd, each directory before its contents, except
// the bundle's own signature directory Contents/_CodeSignature. Raises
// CodeSignatureError for a special file (FIFO, socket, device), a link whose
// target could leave the bundle, a name that changes type while it is
// examined, too many entries or too deep a tree; std::system_error when a
// directory cannot be read.
void walkBundle(int rootFd, const std::function<void(WalkedEntry&)>& visit, FileOpening opening = FileOpening::byWalk);

// Opens a name of dirFd that its listing reported as a regular file, never
// following a link and never waiting on a FIFO, and examines what opened.
// Without a file when it cannot be opened or examined (error, an errno value,
// says why) or is not, or no longer, a regular file (notRegular).
struct ListedFile {
  UniqueFd file;
  struct stat examined {};
  bool notRegular = false;
  int error = 0;
};
[[nodiscard]] ListedFile openListedFile(int dirFd, const char* name);

// Opens the plain relative path below rootFd one component at a time, never
// following a link. flags are those of the last component (O_NOFOLLOW and
// O_CLOEXEC are added). Raises std::system_error.
UniqueFd openBeneath(int rootFd, const std::string& path, int flags);

// Reads the regular file name below dirFd whole, refusing anything larger than
// maxSize. Raises CodeSignatureError when it is not a regular file or too
// large, std::system_error when it cannot be read. The result keeps at least
// spare bytes of capacity beyond its text unless the file grew while read.
std::string readBundleFile(int dirFd, const std::string& name, std::size_t maxSize, std::size_t spare = 0);

}  // namespace zelkakiv::codesign
