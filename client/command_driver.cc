/*
 * Looks the first argument up in a fixed table and hands the whole argument vector to the matching
 * handler, which is expected to end the process itself.
 */
#include "client/command_driver.h"

#include "client/batch_command.h"
#include "client/helper_commands.h"
#include "client/output.h"
#include "client/registration_commands.h"
#include "client/settings_window_command.h"

namespace zelkakiv::client {
namespace {

using Args = std::vector<std::string>;

struct Subcommand {
  std::string_view name;
  void (*run)(const Args& args);
};

[[noreturn]] void batch(const Args& args) {
  // runCommandLine has already refused fewer than two arguments, so any size other than 2 means
  // args[2] exists.
  if (args.size() == 2) {
    stderrText(kBatchUsageText);
    exitWith(kExitUsage);
  }
  cmdBatch(args[2]);  // later arguments are ignored
}

// Matched in this order; the first match runs. Only batch reads further arguments.
constexpr Subcommand kSubcommands[] = {
    {"status", [](const Args&) { cmdStatus(); }},
    {"register", [](const Args&) { cmdRegister(); }},
    {"unregister", [](const Args&) { cmdUnregister(); }},
    {"ping", [](const Args&) { cmdPing(); }},
    {"version", [](const Args&) { cmdVersion(); }},
    {"kick", [](const Args&) { cmdKick(); }},
    {"open-login-items", [](const Args&) { cmdOpenLoginItems(); }},
    {"settings-window", [](const Args&) { cmdSettingsWindow(); }},
    {"batch", batch},
};

}  // namespace

void runCommandLine(const Args& args) {
  if (args.size() < 2) {
    stderrText(kUsageText);
    exitWith(kExitUsage);
  }
  for (const Subcommand& subcommand : kSubcommands) {
    // Nothing leaves the loop after a match: a handler that returned would fall through to the
    // unknown-subcommand line and status 2.
    if (args[1] == subcommand.name) subcommand.run(args);
  }
  stderrLine("unknown subcommand: " + args[1]);
  exitWith(kExitUsage);
}

}  // namespace zelkakiv::client
