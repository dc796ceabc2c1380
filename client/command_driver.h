// The client's command line: `zelkakiv-xpc-client <subcommand> [argument]`.
// The subcommand is matched exactly and case-sensitively; there are no options.
// Every path ends the process with status 0, 2, 3, 4 or 5.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelkakiv::client {

// Written verbatim, line feed included; the program name is fixed text.
inline constexpr std::string_view kUsageText =
    "usage: zelkakiv-xpc-client "
    "<status|register|unregister|ping|version|kick|open-login-items|settings-window|batch <file>>\n";
inline constexpr std::string_view kBatchUsageText = "usage: zelkakiv-xpc-client batch <file.json>\n";
static_assert(kUsageText.size() == 120 && kBatchUsageText.size() == 45);

// Runs the command that `args` (the whole argument vector, program path first)
// names: the general usage text (no subcommand), the batch usage text ("batch"
// without a path) and "unknown subcommand: " all end with status 2.
[[noreturn]] void runCommandLine(const std::vector<std::string>& args);

}  // namespace zelkakiv::client
