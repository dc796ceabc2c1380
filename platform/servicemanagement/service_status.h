// The registration status of the helper's service, judged from what the
// service manager says about its two unit files. serviceStatus is a pure
// function and never raises.
#pragma once

#include <string>
#include <utility>

namespace zelkakiv::servicemanagement {

// The platform's values for the four states it names; `unknown` stands for
// every other answer.
enum class ServiceStatus : int {
  notRegistered = 0,
  enabled = 1,
  requiresApproval = 2,
  notFound = 3,
  unknown = -1,
};

// What the service manager answered when asked for one unit file's state:
// either its state word ("enabled", "linked", ...) or the name of the error it
// answered with instead.
struct UnitFileAnswer {
  std::string state;
  std::string error;

  static UnitFileAnswer ofState(std::string word) { return {std::move(word), {}}; }
  static UnitFileAnswer ofError(std::string name) { return {{}, std::move(name)}; }
};

// The error names with which systemd says that it knows no unit file of that name.
inline constexpr const char* kFileNotFoundError = "org.freedesktop.DBus.Error.FileNotFound";
inline constexpr const char* kNoSuchUnitError = "org.freedesktop.systemd1.NoSuchUnit";

// shipped: the application carries both unit files. The socket unit is the one
// that an administrator enables; the service unit it activates only needs to
// be known to the service manager (linked, or enabled when it has install rules).
//   not shipped                                 -> notFound
//   either answer not one of the words below    -> unknown (errors, masked, runtime links, ...)
//   either unit unknown to systemd, or disabled -> notRegistered
//   socket linked, service linked or enabled    -> requiresApproval
//   socket enabled, service linked or enabled   -> enabled
ServiceStatus serviceStatus(bool shipped, const UnitFileAnswer& socket, const UnitFileAnswer& service) noexcept;

}  // namespace zelkakiv::servicemanagement
