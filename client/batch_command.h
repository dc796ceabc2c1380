// "batch <file>": sends a batch of operation records, read from a file or from
// standard input ("-"), to the helper in one request and reports its one reply.
// The records go to the helper as they are; the helper judges them.
#pragma once

#include <optional>
#include <string>

#include "shared/helper_contract.h"

namespace zelkakiv::client {

// The helper replies once for the whole batch, so this bounds all its work on it.
inline constexpr double kBatchTimeoutSeconds = 600;

// The helper's reply to `ops`, or nothing (the diagnostics are on standard
// error) when none came within `timeout` seconds.
std::optional<Reply> sendBatch(OperationBatch ops, double timeout = kBatchTimeoutSeconds);

// Ends the process: 2 for input that is unreadable, larger than 4 MiB or not a
// JSON array of string-valued objects (before any connection is made); 3 when
// the helper gave no answer; 4 when it answered with a non-zero status; else 0.
[[noreturn]] void cmdBatch(const std::string& jsonPath);

}  // namespace zelkakiv::client
