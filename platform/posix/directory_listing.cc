#include "platform/posix/directory_listing.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::vector<DirectoryEntry> listDirectory(int directory, const std::string& what, std::size_t limit) {
  // A fresh open of "." gives the stream its own position, so listing never
  // disturbs the caller's descriptor; closedir releases it.
  UniqueFd own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) throwErrno(what);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own.get()));
  if (!dir) throwErrno(what);
  own.release();  // the stream owns it now
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throwErrno(what);
      return entries;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (entries.size() == limit) throwSystemError(E2BIG, what);
    entries.push_back(DirectoryEntry{entry->d_name, entry->d_type});
  }
}

}  // namespace zelkakiv
