/*
 * Makes one parameterless call per command through withProxy and turns the optional it returns
 * into a printed word and an exit status.
 */
#include "client/helper_commands.h"

#include <string>
#include <string_view>

#include "client/helper_connection.h"
#include "client/output.h"

namespace zelkakiv::client {
namespace {

using TextMethod = void (HelperProxy::*)(std::function<void(std::string)>);

// Ping and version: the helper's text verbatim (even empty), or `noReplyWord`.
[[noreturn]] void callForText(TextMethod method, std::string_view noReplyWord) {
  const std::optional<std::string> reply = withProxy<std::string>(
      kCallTimeoutSeconds,
      [method](HelperProxy& proxy, const Completion<std::string>& done) { (proxy.*method)(done); });
  // Tests whether a reply came, not what it says: an empty string still counts as an answer.
  if (!reply) printAndExit(noReplyWord, kExitNoAnswer);
  printAndExit(*reply);
}

}  // namespace

void cmdPing() { callForText(&HelperProxy::ping, "no reply"); }

void cmdVersion() { callForText(&HelperProxy::version, "unknown"); }

void cmdKick() {
  const std::optional<bool> granted = withProxy<bool>(
      kCallTimeoutSeconds, [](HelperProxy& proxy, const Completion<bool>& done) { proxy.selfTerminate(done); });
  // Comparing the optional itself folds two cases together: no reply and a reply of false both
  // differ from true, so both end as "failed".
  if (granted == true) printAndExit("ok");
  printAndExit("failed", kExitNoAnswer);
}

}  // namespace zelkakiv::client
