#include "platform/servicemanagement/service_status.h"

namespace zelkakiv::servicemanagement {

namespace {

enum class UnitState { absent, linked, enabled, other };

UnitState classify(const UnitFileAnswer& answer) noexcept {
  if (!answer.error.empty()) {
    // Only "no such unit file" says something about the registration; any other
    // error (access denied, no bus, time-out) leaves it unknown.
    return answer.error == kFileNotFoundError || answer.error == kNoSuchUnitError ? UnitState::absent
                                                                                  : UnitState::other;
  }
  // Runtime links and enablements vanish at the next boot, masked units cannot
  // start: none of them is a registration the user can rely on, so they are
  // reported as unknown rather than guessed at.
  if (answer.state == "disabled") return UnitState::absent;
  if (answer.state == "linked") return UnitState::linked;
  if (answer.state == "enabled") return UnitState::enabled;
  return UnitState::other;
}

}  // namespace

ServiceStatus serviceStatus(bool shipped, const UnitFileAnswer& socket, const UnitFileAnswer& service) noexcept {
  if (!shipped) return ServiceStatus::notFound;
  const UnitState s = classify(socket);
  const UnitState d = classify(service);
  if (s == UnitState::other || d == UnitState::other) return ServiceStatus::unknown;
  if (s == UnitState::absent || d == UnitState::absent) return ServiceStatus::notRegistered;
  return s == UnitState::enabled ? ServiceStatus::enabled : ServiceStatus::requiresApproval;
}

}  // namespace zelkakiv::servicemanagement
