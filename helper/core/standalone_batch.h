// Standalone batch mode: root runs `zelkakiv-helper --standalone-batch` and
// writes one batch as JSON to standard input. The reader is bounded (64 KiB per
// read, never more than one byte past 4 MiB in total) and the parser accepts
// only an array of objects whose values are all strings. Nothing is ever
// written to standard output; the outcome is standard error and the exit status.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shared/helper_contract.h"

namespace zelkakiv::StandaloneBatch {

inline constexpr std::string_view kCommandArgument = "--standalone-batch";
inline constexpr std::size_t kMaxInputBytes = 4'194'304;
inline constexpr std::size_t kReadChunkBytes = 65'536;

inline constexpr std::string_view kCommandRefused =
    "KIV_HELPER_SECURITY_REJECTED: standalone batch requires root and the exact supported command";
inline constexpr std::string_view kInvalidBatch = "KIV_HELPER_SECURITY_REJECTED: invalid or oversized standalone batch";

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitRefused = 2;
inline constexpr int kExitBatchFailed = 4;

// True only for exactly (program name, "--standalone-batch").
bool isStandaloneCommand(int argc, const char* const* argv) noexcept;

// Reads fd to its end, a read error, or one byte beyond kMaxInputBytes,
// whichever comes first. A read error ends the input like end of file.
std::string readInput(int fd);

// The batch in `input`, or nothing when it is not JSON or not an array of
// objects with string values. Only the first kMaxBatchRecords + 1 records are
// kept: the batch runner refuses every longer batch alike, so the rest is only
// checked, which keeps memory bounded whatever the input holds.
std::optional<OperationBatch> parseBatch(std::string_view input);

// Writes text and a newline to fd as one write of their bytes.
void writeMessage(int fd, std::string_view text) noexcept;

// Runs standalone mode with the process's standard input; ends the process.
[[noreturn]] void run();

}  // namespace zelkakiv::StandaloneBatch
