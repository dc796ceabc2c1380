#include "platform/posix/populate.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zelkakiv {

namespace {

// Below this a buffer lies in pages the heap has mostly touched already.
constexpr std::size_t kWorthwhile = 256 * 1024;

}  // namespace

void populateForWrite(void* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  if (size < kWorthwhile) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + size) & ~(page - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace zelkakiv
