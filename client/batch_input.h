// Reading the batch command's input: a regular file, or standard input for
// "-". Reading is bounded: never more than one byte past kMaxBatchInputBytes is
// read, however much the source holds (a huge file, an endless pipe). Nothing
// here throws except on allocation failure.
#pragma once

#include <optional>
#include <string>

namespace zelkakiv::client {

// The bytes of fd up to its end, or only the first kMaxBatchInputBytes + 1 of
// them when it holds more; nothing when a read fails.
std::optional<std::string> readBounded(int fd);

// "-": standard input. Otherwise the file at jsonPath, which must be a regular
// file (a directory, FIFO or device is refused without waiting on it). Nothing
// when it cannot be opened or read.
std::optional<std::string> readBatchInput(const std::string& jsonPath);

}  // namespace zelkakiv::client
