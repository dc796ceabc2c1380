#include "platform/servicemanagement/service_error.h"

#include <systemd/sd-bus.h>

#include <cstring>

namespace zelkakiv::servicemanagement {

ServiceError ServiceError::fromErrno(int err, const std::string& what) {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  sd_bus_error_set_errno(&error, err);
  const std::string name = error.name != nullptr ? error.name : "org.freedesktop.DBus.Error.Failed";
  sd_bus_error_free(&error);
  return ServiceError(name, err, what + ": " + std::strerror(err));
}

}  // namespace zelkakiv::servicemanagement
