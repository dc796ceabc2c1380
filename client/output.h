// How every command of the client reports: diagnostics on standard error, one
// result line on standard output, and the exit status. Statuses are 0, 2, 3, 4
// and 5 only; the client never exits with 1. Nothing here throws.
#pragma once

#include <string_view>

namespace zelkakiv::client {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsage = 2;           // command line or batch input unusable
inline constexpr int kExitNoAnswer = 3;        // the helper gave no usable answer
inline constexpr int kExitBatchFailed = 4;     // the helper answered a batch with a non-zero status
inline constexpr int kExitRegisterFailed = 5;  // registration failed and is not waiting for approval

// The bytes exactly as given, in a single unbuffered write to standard error.
void stderrText(std::string_view text) noexcept;

// The message and one line feed, as UTF-8, in a single unbuffered write to
// standard error. (The C library's `stderr` macro takes the plain name.)
void stderrLine(std::string_view message) noexcept;

// The message and one line feed on standard output, then the process ends with `code`.
[[noreturn]] void printAndExit(std::string_view message, int code = kExitSuccess);

// Ends the process with `code` and nothing more on standard output.
[[noreturn]] void exitWith(int code);

}  // namespace zelkakiv::client
