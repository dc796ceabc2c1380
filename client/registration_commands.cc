// Until the service manager is wired in, these commands answer as on a system
// where the helper's service cannot be found: "notFound", and registering and
// unregistering fail.
#include "client/registration_commands.h"

#include <time.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "client/output.h"

namespace zelkakiv::client {
namespace {

constexpr std::string_view kNotFound = "notFound";
constexpr std::string_view kErrorDomain = "org.freedesktop.systemd1.NoSuchUnit";
constexpr int kErrorCode = -ENOENT;
constexpr std::string_view kErrorDescription = "the helper's service is not installed";

}  // namespace

void cmdStatus() { printAndExit(kNotFound); }

void cmdRegister() {
  stderrLine("register failed: " + std::string(kErrorDomain) + " " + std::to_string(kErrorCode) + " " +
             std::string(kErrorDescription));
  printAndExit(kNotFound, kExitRegisterFailed);
}

void cmdUnregister() {
  stderrLine("unregister failed: " + std::string(kErrorDescription));
  printAndExit(kNotFound);
}

void cmdOpenLoginItems() {
  // The caller expects the settings to be on their way when "ok" arrives.
  timespec pause{0, 400'000'000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  printAndExit("ok");
}

}  // namespace zelkakiv::client
