#include "platform/servicemanagement/systemd_manager.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/servicemanagement/sd_bus_library.h"
#include "platform/servicemanagement/service_error.h"

namespace zelkakiv::servicemanagement {

namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// A change may wait for an administrator to answer polkit's question; the bus's
// default of 25 seconds is too short for a person to read and type.
constexpr std::uint64_t kChangeTimeoutUsec = 120ULL * 1000 * 1000;

struct ErrorHolder {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  ~ErrorHolder() {
    if (const SdBusCalls* calls = loadedSdBus()) calls->sd_bus_error_free(&error);
  }
};

struct MessageDeleter {
  void operator()(sd_bus_message* m) const noexcept {
    if (const SdBusCalls* calls = loadedSdBus()) calls->sd_bus_message_unref(m);
  }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The error the bus reported, or failing that the errno value of the failed step.
ServiceError failure(const sd_bus_error& error, int r, const std::string& what) {
  if (sdBus().sd_bus_error_is_set(&error)) {
    const std::string description = error.message != nullptr && *error.message != '\0' ? error.message : error.name;
    return ServiceError(error.name, sdBus().sd_bus_error_get_errno(&error), description);
  }
  return ServiceError::fromErrno(r < 0 ? -r : EIO, what);
}

MessagePtr newManagerCall(sd_bus* bus, const char* method) {
  sd_bus_message* raw = nullptr;
  const int r =
      sdBus().sd_bus_message_new_method_call(bus, &raw, kDestination, kManagerPath, kManagerInterface, method);
  if (r < 0) throw ServiceError::fromErrno(-r, std::string("cannot build the call ") + method);
  return MessagePtr(raw);
}

void check(int r, const char* method) {
  if (r < 0) throw ServiceError::fromErrno(-r, std::string("cannot build the call ") + method);
}

void appendStrv(sd_bus_message* m, const std::vector<std::string>& items, const char* method) {
  check(sdBus().sd_bus_message_open_container(m, 'a', "s"), method);
  for (const std::string& item : items) check(sdBus().sd_bus_message_append_basic(m, 's', item.c_str()), method);
  check(sdBus().sd_bus_message_close_container(m), method);
}

// Sends the call and waits for its reply; the reply's content is not needed.
void call(sd_bus* bus, sd_bus_message* m, std::uint64_t timeoutUsec, const char* method) {
  ErrorHolder e;
  sd_bus_message* reply = nullptr;
  const int r = sdBus().sd_bus_call(bus, m, timeoutUsec, &e.error, &reply);
  MessagePtr owned(reply);
  if (r < 0) throw failure(e.error, r, std::string("the call ") + method + " failed");
}

}  // namespace

void SystemdManager::BusDeleter::operator()(sd_bus* bus) const noexcept {
  if (const SdBusCalls* calls = loadedSdBus()) calls->sd_bus_flush_close_unref(bus);
}

SystemdManager SystemdManager::connect() {
  sd_bus* bus = nullptr;
  const int r = sdBus().sd_bus_open_system(&bus);
  if (r < 0) throw ServiceError::fromErrno(-r, "cannot connect to the system bus");
  SystemdManager manager(bus);
  sdBus().sd_bus_set_allow_interactive_authorization(bus, 1);
  // Wait for the bus's greeting here, so that a bus that cannot be talked to
  // fails as a connection failure and not as the answer to a later question.
  const char* unique = nullptr;
  const int ready = sdBus().sd_bus_get_unique_name(bus, &unique);
  if (ready < 0) throw ServiceError::fromErrno(-ready, "cannot connect to the system bus");
  return manager;
}

UnitFileAnswer SystemdManager::unitFileState(const std::string& unitName) {
  ErrorHolder e;
  sd_bus_message* reply = nullptr;
  int r = sdBus().sd_bus_call_method(bus_.get(), kDestination, kManagerPath, kManagerInterface, "GetUnitFileState",
                                     &e.error, &reply, "s", unitName.c_str());
  MessagePtr owned(reply);
  if (r < 0) {
    if (sdBus().sd_bus_error_is_set(&e.error)) return UnitFileAnswer::ofError(e.error.name);
    return UnitFileAnswer::ofError("org.freedesktop.DBus.Error.Failed");
  }
  const char* state = nullptr;
  r = sdBus().sd_bus_message_read(reply, "s", &state);
  if (r < 0 || state == nullptr) return UnitFileAnswer::ofError("org.freedesktop.DBus.Error.InvalidSignature");
  return UnitFileAnswer::ofState(state);
}

void SystemdManager::linkUnitFiles(const std::vector<std::string>& paths) {
  MessagePtr m = newManagerCall(bus_.get(), "LinkUnitFiles");
  appendStrv(m.get(), paths, "LinkUnitFiles");
  // Not for this boot only, and never replacing a unit file of the same name
  // that someone else put in place.
  check(sdBus().sd_bus_message_append(m.get(), "bb", 0, 0), "LinkUnitFiles");
  call(bus_.get(), m.get(), kChangeTimeoutUsec, "LinkUnitFiles");
}

void SystemdManager::enableUnitFiles(const std::vector<std::string>& files) {
  MessagePtr m = newManagerCall(bus_.get(), "EnableUnitFiles");
  appendStrv(m.get(), files, "EnableUnitFiles");
  check(sdBus().sd_bus_message_append(m.get(), "bb", 0, 0), "EnableUnitFiles");
  call(bus_.get(), m.get(), kChangeTimeoutUsec, "EnableUnitFiles");
}

void SystemdManager::disableUnitFiles(const std::vector<std::string>& names) {
  MessagePtr m = newManagerCall(bus_.get(), "DisableUnitFiles");
  appendStrv(m.get(), names, "DisableUnitFiles");
  check(sdBus().sd_bus_message_append(m.get(), "b", 0), "DisableUnitFiles");
  call(bus_.get(), m.get(), kChangeTimeoutUsec, "DisableUnitFiles");
}

void SystemdManager::reload() {
  MessagePtr m = newManagerCall(bus_.get(), "Reload");
  call(bus_.get(), m.get(), kChangeTimeoutUsec, "Reload");
}

void SystemdManager::startUnit(const std::string& name) {
  MessagePtr m = newManagerCall(bus_.get(), "StartUnit");
  check(sdBus().sd_bus_message_append(m.get(), "ss", name.c_str(), "replace"), "StartUnit");
  call(bus_.get(), m.get(), kChangeTimeoutUsec, "StartUnit");
}

void SystemdManager::stopUnit(const std::string& name) {
  MessagePtr m = newManagerCall(bus_.get(), "StopUnit");
  check(sdBus().sd_bus_message_append(m.get(), "ss", name.c_str(), "replace"), "StopUnit");
  call(bus_.get(), m.get(), kChangeTimeoutUsec, "StopUnit");
}

}  // namespace zelkakiv::servicemanagement
