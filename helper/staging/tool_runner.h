// runTool: runs a system tool by absolute path (no PATH search) with exactly
// PATH, LANG and LC_ALL in its environment, /dev/null as standard input and one
// private file in the staging directory as both standard output and error.
// Waits for it without a time limit and always removes the output file. Raises
// std::system_error when the output file cannot be created or the tool cannot be
// started; a tool that starts and fails is reported in the result, not raised.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelkakiv {

struct ToolResult {
  std::int32_t status = 0;  // exit status, or the signal number for a killed tool
  std::string output;       // stdout and stderr interleaved; "" when not UTF-8
};

// `stagingDirectory`: borrowed descriptor of the operation's private directory.
ToolResult runTool(int stagingDirectory, const std::string& executable,
                   const std::vector<std::string>& arguments);

// "tool-" + a fresh random UUID in upper-case 8-4-4-4-12 form.
std::string toolOutputName();

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(const std::string& text) noexcept;

}  // namespace zelkakiv
