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
  SystemLibrary library("libsystemd.so.0");
  if (!library) return nullptr;
  static SdBusCalls calls;
  const auto find = [&](auto& call, const char* name) { library.find(call, name); };
  find(calls.sd_bus_open_system, "sd_bus_open_system");
  find(calls.sd_bus_set_allow_interactive_authorization, "sd_bus_set_allow_interactive_authorization");
  find(calls.sd_bus_get_unique_name, "sd_bus_get_unique_name");
  find(calls.sd_bus_flush_close_unref, "sd_bus_flush_close_unref");
  find(calls.sd_bus_call, "sd_bus_call");
  find(calls.sd_bus_call_method, "sd_bus_call_method");
  find(calls.sd_bus_message_new_method_call, "sd_bus_message_new_method_call");
  find(calls.sd_bus_message_append, "sd_bus_message_append");
  find(calls.sd_bus_message_append_basic, "sd_bus_message_append_basic");
  find(calls.sd_bus_message_open_container, "sd_bus_message_open_container");
  find(calls.sd_bus_message_close_container, "sd_bus_message_close_container");
  find(calls.sd_bus_message_read, "sd_bus_message_read");
  find(calls.sd_bus_message_unref, "sd_bus_message_unref");
  find(calls.sd_bus_error_free, "sd_bus_error_free");
  find(calls.sd_bus_error_is_set, "sd_bus_error_is_set");
  find(calls.sd_bus_error_get_errno, "sd_bus_error_get_errno");
  find(calls.sd_bus_error_set_errno, "sd_bus_error_set_errno");
  return library.complete() ? &calls : nullptr;
}

}  // namespace

const SdBusCalls* loadedSdBus() noexcept {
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
