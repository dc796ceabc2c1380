/*
 * Feeds raw fuzzer bytes to code that wants a descriptor or several strings; a failed system call
 * aborts, so no target runs on a truncated file.
 */
#include "fuzz/fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace zelkakiv::fuzz {

UniqueFd memoryFileWith(std::string_view bytes) {
  UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  if (!fd) std::abort();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();
  return fd;
}

std::vector<std::string> parts(const std::uint8_t* data, std::size_t size, std::size_t count) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> out;
  std::size_t at = 0;
  // With count 3, a NUL b NUL c NUL d gives "a", "b" and "c NUL d". Empty input still gives one
  // empty part, so callers may read element 0.
  while (out.size() + 1 < count) {
    const std::size_t nul = input.find('\0', at);
    if (nul == std::string_view::npos) break;
    out.emplace_back(input.substr(at, nul - at));
    at = nul + 1;
  }
  out.emplace_back(input.substr(std::min(at, input.size())));
  return out;
}

}  // namespace zelkakiv::fuzz
