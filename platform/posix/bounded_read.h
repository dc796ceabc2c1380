// The one bounded read of a descriptor to its end, and the small whole-file
// read built on it. One rule for every reader: EINTR is retried; a short read
// carries on until end of file; any other failure (EAGAIN included: these
// readers expect a blocking descriptor or a regular file) ends the read and is
// reported beside the bytes read before it; reading stops once `limit` bytes
// are in, so a caller that accepts N bytes asks for N + 1 and tells "too large"
// from the length, never reading more than that whatever the writer sends.
#pragma once

#include <cstddef>
#include <string>

namespace zelkakiv {

struct BoundedRead {
  std::string data;  // what was read, at most the limit
  int error = 0;     // errno of the read that failed; 0 at end of file or at the limit
};

struct ReadAtMostOptions {
  std::size_t reserve = 0;     // capacity asked for at once (one allocation for the expected size)
  std::size_t chunk = 65'536;  // most bytes asked of one read; pages are touched only as bytes arrive
  bool prefault = false;       // map the reserved pages in one call before reading (populate.h)
};

BoundedRead readAtMost(int fd, std::size_t limit, const ReadAtMostOptions& options = {});

// Reads `name` below `dir` (never through a link at its last component) whole.
// Raises std::system_error: "cannot open <name>", "cannot read <name>", or
// EFBIG "<name> is too large" when it holds more than maxBytes.
std::string readSmallFileAt(int dir, const std::string& name, std::size_t maxBytes);

}  // namespace zelkakiv
