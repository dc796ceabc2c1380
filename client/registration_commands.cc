#include "client/registration_commands.h"

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "client/output.h"
#include "platform/servicemanagement/daemon_service.h"
#include "platform/servicemanagement/login_items_settings.h"
#include "platform/servicemanagement/service_error.h"

namespace zelkakiv::client {

namespace {

using servicemanagement::DaemonService;
using servicemanagement::ServiceError;
using servicemanagement::ServiceStatus;

// The property list that names the helper's service; its units are
// com.zelkaaudio.kiv.helper.socket and .service.
constexpr std::string_view kPlistName = "com.zelkaaudio.kiv.helper.plist";

// Time for the desktop to bring its settings forward before the caller goes on.
constexpr std::chrono::milliseconds kSettingsOpenDelay(400);

std::string_view statusString(ServiceStatus status) {
  switch (status) {
    case ServiceStatus::notRegistered:
      return "notRegistered";
    case ServiceStatus::enabled:
      return "enabled";
    case ServiceStatus::requiresApproval:
      return "requiresApproval";
    case ServiceStatus::notFound:
      return "notFound";
    case ServiceStatus::unknown:
      break;
  }
  return "unknown";
}

// A fresh look every time: nothing is kept between questions.
ServiceStatus currentStatus() { return DaemonService::withPlistName(kPlistName).status(); }

}  // namespace

void cmdStatus() { printAndExit(statusString(currentStatus())); }

void cmdRegister() {
  try {
    DaemonService::withPlistName(kPlistName).registerService();
  } catch (const ServiceError& e) {
    const ServiceStatus status = currentStatus();
    // Waiting for an administrator's approval counts as success.
    if (status == ServiceStatus::requiresApproval) printAndExit(statusString(status));
    stderrLine("register failed: " + e.domain() + " " + std::to_string(e.code()) + " " + e.description());
    printAndExit(statusString(status), kExitRegisterFailed);
  }
  printAndExit(statusString(currentStatus()));
}

void cmdUnregister() {
  try {
    DaemonService::withPlistName(kPlistName).unregisterService();
  } catch (const ServiceError& e) {
    stderrLine(std::string("unregister failed: ") + e.description());
  }
  printAndExit(statusString(currentStatus()));
}

void cmdOpenLoginItems() {
  servicemanagement::openSystemSettingsLoginItems();
  std::this_thread::sleep_for(kSettingsOpenDelay);
  printAndExit("ok");
}

}  // namespace zelkakiv::client
