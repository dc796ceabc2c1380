// The calls of libsystemd's sd-bus this layer makes, from the system's
// libsystemd loaded the first time the bus is needed: the client talks to the
// system bus only to register the helper, and starts without libsystemd and
// the compression and cryptography libraries it brings. sdBus raises
// ServiceError when the library cannot be loaded; loadedSdBus returns null
// then. Thread-safe.
#pragma once

#include <systemd/sd-bus.h>

#include "platform/posix/system_library.h"

namespace zelkakiv::servicemanagement {

// Every call of sd-bus this layer makes, named once for the table and its look-up.
// clang-format off
#define ZELKAKIV_SD_BUS_CALLS(CALL)                                                                        \
  CALL(sd_bus_open_system) CALL(sd_bus_set_allow_interactive_authorization) CALL(sd_bus_get_unique_name) \
  CALL(sd_bus_flush_close_unref) CALL(sd_bus_call) CALL(sd_bus_call_method)                              \
  CALL(sd_bus_message_new_method_call) CALL(sd_bus_message_append) CALL(sd_bus_message_append_basic)     \
  CALL(sd_bus_message_open_container) CALL(sd_bus_message_close_container) CALL(sd_bus_message_read)     \
  CALL(sd_bus_message_unref)                                                                             \
  CALL(sd_bus_error_free) CALL(sd_bus_error_is_set) CALL(sd_bus_error_get_errno) CALL(sd_bus_error_set_errno)
// clang-format on

struct SdBusCalls {
  ZELKAKIV_SD_BUS_CALLS(ZELKAKIV_SYSTEM_CALL_MEMBER)
};

const SdBusCalls* loadedSdBus() noexcept;
const SdBusCalls& sdBus();

}  // namespace zelkakiv::servicemanagement
