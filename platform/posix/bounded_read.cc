/*
 * readAtMost() grows a string chunk by chunk and hands back a failed read's errno with the data.
 * readSmallFileAt() opens a file, reads it that way and turns failures into exceptions.
 */
#include "platform/posix/bounded_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/populate.h"
#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

BoundedRead readAtMost(int fd, std::size_t limit, const ReadAtMostOptions& options) {
  BoundedRead result;
  std::string& data = result.data;
  data.reserve(options.reserve);
  if (options.prefault && options.reserve > 0) populateForWrite(data.data(), options.reserve);
  // A chunk of 0 would ask read() for 0 bytes, and its result of 0 would pass for end of file.
  const std::size_t chunk = std::max<std::size_t>(options.chunk, 1);
  std::size_t used = 0;
  while (used < limit) {
    const std::size_t want = std::min(chunk, limit - used);
    data.resize(used + want);
    const ssize_t n = retryOnInterrupt([&] { return ::read(fd, data.data() + used, want); });
    if (n < 0) {
      result.error = errno;
      break;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return result;
}

std::string readSmallFileAt(int dir, const std::string& name, std::size_t maxBytes) {
  UniqueFd file(
      retryOnInterrupt([&] { return ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); }));
  if (!file) throwErrno("cannot open " + name);
  // With maxBytes 20,000 the limit is 20,001: full reads ask for 16,384, then 3,617 bytes, and a
  // size of 20,001 means too large.
  BoundedRead read = readAtMost(file.get(), maxBytes + 1, {.reserve = 0, .chunk = 16'384, .prefault = false});
  if (read.error != 0) throwSystemError(read.error, "cannot read " + name);
  if (read.data.size() > maxBytes) throwSystemError(EFBIG, name + " is too large");
  // A member of a local isn't moved implicitly; without std::move the string would be copied.
  return std::move(read.data);
}

}  // namespace zelkakiv
