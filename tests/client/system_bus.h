// A private system bus for tests in the root sandbox: dbus-daemon listening at
// the system bus's default address (/run/dbus/system_bus_socket, so programs
// find it without being told), and python3-dbusmock standing in for systemd's
// manager object on it, scripted by a JSON object (see systemd_manager_mock.py).
// Both are stopped when their objects go away.
#pragma once

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace zelkakiv::test {

class SystemBus {
 public:
  SystemBus();
  ~SystemBus();
  SystemBus(const SystemBus&) = delete;
  SystemBus& operator=(const SystemBus&) = delete;

 private:
  pid_t daemon_ = -1;
};

class SystemdManagerMock {
 public:
  // `script` is the template's parameters; its "log" is set here.
  explicit SystemdManagerMock(nlohmann::json script);
  ~SystemdManagerMock();
  SystemdManagerMock(const SystemdManagerMock&) = delete;
  SystemdManagerMock& operator=(const SystemdManagerMock&) = delete;

  // Every manager call so far, in order: {"method", "args", "interactive"}.
  nlohmann::json calls() const;

 private:
  pid_t mock_ = -1;
  std::string log_;
};

}  // namespace zelkakiv::test
