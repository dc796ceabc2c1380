#include "client/batch_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/posix/bounded_read.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"

namespace zelkakiv::client {
namespace {

constexpr std::size_t kReadChunkBytes = 65'536;

}  // namespace

std::optional<std::string> readBounded(int fd) {
  constexpr std::size_t kMost = Wire::kMaxBatchInputBytes + 1;
  // One allocation for the largest input: its pages are touched only as bytes
  // arrive, and growing by copies would briefly hold the input twice.
  BoundedRead read = readAtMost(fd, kMost, {.reserve = kMost, .chunk = kReadChunkBytes, .prefault = false});
  if (read.error != 0) return std::nullopt;
  return std::move(read.data);
}

std::optional<std::string> readBatchInput(const std::string& jsonPath) {
  if (jsonPath == "-") return readBounded(STDIN_FILENO);
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never
  // come. Only a regular file is read, so the flag changes nothing else.
  UniqueFd file(::open(jsonPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return readBounded(file.get());
}

}  // namespace zelkakiv::client
