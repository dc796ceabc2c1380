/*
 * Passes data through anonymous memory files. Writing uses the descriptor's shared offset and then
 * resets it, whereas reading keeps a private offset and leaves the shared one alone.
 */
#include "tests/support/memory_file.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::test {

UniqueFd memoryFile(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) throw std::runtime_error("memfd_create failed");
  return fd;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may accept only part of the data, so each pass resumes after the bytes already
    // taken.
    const ssize_t n = retryOnInterrupt([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n <= 0) throw std::runtime_error("cannot write a child's input");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = retryOnInterrupt([&] { return ::pread(fd, buffer, sizeof buffer, offset); });
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

}  // namespace zelkakiv::test
