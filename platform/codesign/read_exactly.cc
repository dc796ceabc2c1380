/*
 * Fills a buffer from a file offset with repeated pread calls, leaving the descriptor's own
 * position alone.
 */
#include "platform/codesign/read_exactly.h"

#include <unistd.h>

#include <cerrno>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::codesign {

void readExactly(int fd, void* buf, std::size_t size, off_t offset) {
  auto* out = static_cast<char*>(buf);
  while (size > 0) {
    const ssize_t n = retryOnInterrupt([&] { return ::pread(fd, out, size, offset); });
    // Zero is end of file: 100 bytes asked where 60 remain raises too.
    if (n <= 0) throw CodeSignatureError("executable cannot be read");
    out += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
}

}  // namespace zelkakiv::codesign
