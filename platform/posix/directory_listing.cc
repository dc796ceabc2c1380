#include "platform/posix/directory_listing.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

std::vector<DirectoryEntry> listDirectory(int directory, const std::string& what, std::size_t limit) {
  // A fresh open of "." gives the listing its own position, so listing never
  // disturbs the caller's descriptor. The entries are read with getdents64
  // straight into a buffer on the stack: a directory stream would cost a
  // stat, two fcntl calls and an allocation for every directory listed.
  const UniqueFd own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) throwErrno(what);
  alignas(dirent64) char buffer[32768];
  std::vector<DirectoryEntry> entries;
  for (;;) {
    const ssize_t got = retryOnInterrupt([&] { return ::getdents64(own.get(), buffer, sizeof buffer); });
    if (got < 0) throwErrno(what);
    if (got == 0) return entries;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (entries.size() == limit) throwSystemError(E2BIG, what);
      entries.push_back(DirectoryEntry{entry->d_name, entry->d_type});
    }
  }
}

}  // namespace zelkakiv
