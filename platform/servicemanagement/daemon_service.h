// The helper's daemon as a systemd service: the socket and service units that
// the application ships, registered with systemd over the system bus. status
// never raises; registerService and unregisterService raise ServiceError.
#pragma once

#include <string_view>
#include <utility>

#include "platform/servicemanagement/service_status.h"
#include "platform/servicemanagement/shipped_units.h"

namespace zelkakiv::servicemanagement {

class DaemonService {
 public:
  // The service that the property list "<stem>.plist" names: <stem>.socket and
  // <stem>.service in the running program's unit directory.
  static DaemonService withPlistName(std::string_view plistName);
  explicit DaemonService(ShippedUnits units) : units_(std::move(units)) {}

  // Asked anew on every call; nothing is remembered between calls.
  ServiceStatus status() const noexcept;

  // Links and enables both unit files, reloads the manager and starts the
  // socket, so the helper can be reached at once. Stops at the first refusal.
  void registerService() const;

  // Disables the units (which removes their links too), reloads the manager and
  // stops whatever of them still runs.
  void unregisterService() const;

  const ShippedUnits& units() const noexcept { return units_; }

 private:
  ShippedUnits units_;
};

}  // namespace zelkakiv::servicemanagement
