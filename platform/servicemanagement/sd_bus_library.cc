#include "platform/servicemanagement/sd_bus_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <string>
#include <type_traits>

#include "platform/servicemanagement/service_error.h"

namespace zelkakiv::servicemanagement {
namespace {

// Every call, or none.
const SdBusCalls* load() noexcept {
  // By its soname, from the system's library directories only: the client
  // runs set-group-ID, where the loader ignores LD_LIBRARY_PATH.
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static SdBusCalls calls;
  bool complete = true;
  const auto find = [&](auto& call, const char* name) {
    call = reinterpret_cast<std::remove_reference_t<decltype(call)>>(::dlsym(library, name));
    complete = complete && call != nullptr;
  };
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
  return complete ? &calls : nullptr;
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
