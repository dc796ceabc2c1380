#include "platform/servicemanagement/daemon_service.h"

#include <cerrno>
#include <exception>
#include <system_error>

#include "platform/servicemanagement/service_error.h"
#include "platform/servicemanagement/systemd_manager.h"

namespace zelkakiv::servicemanagement {

namespace {

// A unit that is not loaded has nothing to stop; anything else is a refusal.
void stopIfLoaded(SystemdManager& manager, const std::string& unit) {
  try {
    manager.stopUnit(unit);
  } catch (const ServiceError& e) {
    if (e.domain() != kNoSuchUnitError) throw;
  }
}

// Whatever goes wrong reaches the caller as a ServiceError, with a domain,
// code and description to show.
template <typename Steps>
void asServiceError(Steps&& steps) {
  try {
    steps();
  } catch (const ServiceError&) {
    throw;
  } catch (const std::system_error& e) {
    throw ServiceError::fromErrno(e.code().value(), e.what());
  } catch (const std::exception& e) {
    throw ServiceError("org.freedesktop.DBus.Error.Failed", EIO, e.what());
  }
}

}  // namespace

DaemonService DaemonService::withPlistName(std::string_view plistName) {
  return DaemonService(shippedUnitsFor(plistName));
}

ServiceStatus DaemonService::status() const noexcept {
  try {
    if (!unitsShipped(units_)) return ServiceStatus::notFound;
    SystemdManager manager = SystemdManager::connect();
    const UnitFileAnswer socket = manager.unitFileState(units_.socketName);
    const UnitFileAnswer service = manager.unitFileState(units_.serviceName);
    return serviceStatus(true, socket, service);
  } catch (...) {
    // No system bus, or no way to talk over it: nothing can be said.
    return ServiceStatus::unknown;
  }
}

void DaemonService::registerService() const {
  asServiceError([this] {
    const std::vector<std::string> paths = protectedUnitPaths(units_);
    SystemdManager manager = SystemdManager::connect();
    manager.linkUnitFiles(paths);
    manager.enableUnitFiles(paths);
    manager.reload();
    manager.startUnit(units_.socketName);
  });
}

void DaemonService::unregisterService() const {
  asServiceError([this] {
    if (units_.socketName.empty()) throw ServiceError::fromErrno(EINVAL, "the service has no usable name");
    SystemdManager manager = SystemdManager::connect();
    manager.disableUnitFiles({units_.socketName, units_.serviceName});
    manager.reload();
    stopIfLoaded(manager, units_.socketName);
    stopIfLoaded(manager, units_.serviceName);
  });
}

}  // namespace zelkakiv::servicemanagement
