/*
 * Loads libsystemd's sd-bus calls on first use and hands out the one shared table, reporting
 * failure as null or as an exception.
 */
#include "platform/servicemanagement/sd_bus_library.h"

#include <cerrno>
#include <string>

#include "platform/posix/system_library.h"
#include "platform/servicemanagement/service_error.h"

namespace zelkakiv::servicemanagement {
namespace {

// Every call, or none.
const SdBusCalls* load() noexcept {
  // By its soname: the client runs set-group-ID.
  return loadSystemCalls<SdBusCalls>("libsystemd.so.0", [](SystemLibrary& library, SdBusCalls& calls) {
    ZELKAKIV_SD_BUS_CALLS(ZELKAKIV_SYSTEM_CALL_FIND)
  });
}

}  // namespace

const SdBusCalls* loadedSdBus() noexcept {
  // The static is initialised once even when threads race, and a null result is kept as well, so a
  // failed load is not retried.
  static const SdBusCalls* const calls = load();
  return calls;
}

const SdBusCalls& sdBus() {
  const SdBusCalls* calls = loadedSdBus();
  if (calls == nullptr) {
    throw ServiceError("org.freedesktop.DBus.Error.Failed", ELIBACC, "cannot load the system's libsystemd.so.0");
  }
  return *calls;
}

}  // namespace zelkakiv::servicemanagement
