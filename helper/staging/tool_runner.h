// runTool: runs a system tool by absolute path (no PATH search) with exactly
// PATH, LANG and LC_ALL in its environment, /dev/null as standard input, "/" as
// its working directory (and the helper's umask, 022 from its start), and one
// private file in the staging directory as both standard output and error.
// Waits for it without a time limit and always removes the output file. Raises
// std::system_error when the output file cannot be created or the tool cannot be
// started; a tool that starts and fails is reported in the result, not raised.
//
// Output is bounded: at most the first and the last kToolOutputKeptBytes are
// kept, with a note of how much was left out between them, so a tool that
// prints gigabytes costs the helper no more memory than that and its reply
// still fits in a frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkakiv {

inline constexpr std::size_t kToolOutputKeptBytes = 65'536;

struct ToolResult {
  std::int32_t status = 0;         // exit status, or the signal number for a killed tool
  std::string output;              // stdout and stderr interleaved; "" when not UTF-8
  std::uint64_t omittedBytes = 0;  // bytes left out of `output` (0: it is whole)
};

// `stagingDirectory`: borrowed descriptor of the operation's private directory.
ToolResult runTool(int stagingDirectory, const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace zelkakiv
