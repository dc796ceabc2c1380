/*
 * Builds a ServiceError from an errno value, with a generic domain when sd-bus offers no name.
 */
#include "platform/servicemanagement/service_error.h"

#include <systemd/sd-bus.h>

#include <cstring>

#include "platform/servicemanagement/sd_bus_library.h"

namespace zelkakiv::servicemanagement {

ServiceError ServiceError::fromErrno(int err, const std::string& what) {
  std::string name = "org.freedesktop.DBus.Error.Failed";
  if (const SdBusCalls* calls = loadedSdBus()) {
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
    calls->sd_bus_error_set_errno(&error, err);
    // Copied before the free below, which may release the string that error.name points to.
    if (error.name != nullptr) name = error.name;
    calls->sd_bus_error_free(&error);
  }
  return ServiceError(name, err, what + ": " + std::strerror(err));
}

}  // namespace zelkakiv::servicemanagement
