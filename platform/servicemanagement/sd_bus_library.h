// The calls of libsystemd's sd-bus this layer makes, from the system's
// libsystemd loaded the first time the bus is needed: the client talks to the
// system bus only to register the helper, and starts without libsystemd and
// the compression and cryptography libraries it brings. sdBus raises
// ServiceError when the library cannot be loaded; loadedSdBus returns null
// then. Thread-safe.
#pragma once

#include <systemd/sd-bus.h>

namespace zelkakiv::servicemanagement {

struct SdBusCalls {
  decltype(&::sd_bus_open_system) sd_bus_open_system;
  decltype(&::sd_bus_set_allow_interactive_authorization) sd_bus_set_allow_interactive_authorization;
  decltype(&::sd_bus_get_unique_name) sd_bus_get_unique_name;
  decltype(&::sd_bus_flush_close_unref) sd_bus_flush_close_unref;
  decltype(&::sd_bus_call) sd_bus_call;
  decltype(&::sd_bus_call_method) sd_bus_call_method;
  decltype(&::sd_bus_message_new_method_call) sd_bus_message_new_method_call;
  decltype(&::sd_bus_message_append) sd_bus_message_append;
  decltype(&::sd_bus_message_append_basic) sd_bus_message_append_basic;
  decltype(&::sd_bus_message_open_container) sd_bus_message_open_container;
  decltype(&::sd_bus_message_close_container) sd_bus_message_close_container;
  decltype(&::sd_bus_message_read) sd_bus_message_read;
  decltype(&::sd_bus_message_unref) sd_bus_message_unref;
  decltype(&::sd_bus_error_free) sd_bus_error_free;
  decltype(&::sd_bus_error_is_set) sd_bus_error_is_set;
  decltype(&::sd_bus_error_get_errno) sd_bus_error_get_errno;
  decltype(&::sd_bus_error_set_errno) sd_bus_error_set_errno;
};

const SdBusCalls* loadedSdBus() noexcept;
const SdBusCalls& sdBus();

}  // namespace zelkakiv::servicemanagement
