// The one mapping from systemd's answers about the two unit files to the five
// registration statuses.
#include <gtest/gtest.h>

#include "platform/servicemanagement/service_status.h"

namespace zelkakiv::servicemanagement {
namespace {

UnitFileAnswer state(const char* word) { return UnitFileAnswer::ofState(word); }
UnitFileAnswer error(const char* name) { return UnitFileAnswer::ofError(name); }

const UnitFileAnswer kMissing = error(kFileNotFoundError);

struct Case {
  const char* what;
  bool shipped;
  UnitFileAnswer socket;
  UnitFileAnswer service;
  ServiceStatus expected;
};

TEST(ServiceStatus, MapsUnitFileStatesAndErrors) {
  const Case cases[] = {
      // The application does not carry the units: nothing else matters.
      {"not shipped", false, state("enabled"), state("linked"), ServiceStatus::notFound},
      {"not shipped, no bus", false, error("org.freedesktop.DBus.Error.AccessDenied"), kMissing,
       ServiceStatus::notFound},

      {"never linked", true, kMissing, kMissing, ServiceStatus::notRegistered},
      {"unit named but unknown", true, error(kNoSuchUnitError), error(kNoSuchUnitError), ServiceStatus::notRegistered},
      {"disabled", true, state("disabled"), state("disabled"), ServiceStatus::notRegistered},
      {"only the socket linked", true, state("linked"), kMissing, ServiceStatus::notRegistered},
      {"only the service linked", true, kMissing, state("linked"), ServiceStatus::notRegistered},
      {"socket enabled, service gone", true, state("enabled"), kMissing, ServiceStatus::notRegistered},

      {"linked, waiting to be enabled", true, state("linked"), state("linked"), ServiceStatus::requiresApproval},
      {"linked socket, enabled service", true, state("linked"), state("enabled"), ServiceStatus::requiresApproval},

      {"socket enabled, service without install rules", true, state("enabled"), state("linked"),
       ServiceStatus::enabled},
      {"both enabled", true, state("enabled"), state("enabled"), ServiceStatus::enabled},

      // Anything else says nothing reliable about the registration.
      {"masked", true, state("masked"), state("linked"), ServiceStatus::unknown},
      {"runtime link", true, state("linked-runtime"), state("linked-runtime"), ServiceStatus::unknown},
      {"runtime enablement", true, state("enabled-runtime"), state("linked"), ServiceStatus::unknown},
      {"static", true, state("enabled"), state("static"), ServiceStatus::unknown},
      {"bad unit file", true, state("bad"), state("bad"), ServiceStatus::unknown},
      {"empty state word", true, state(""), state("linked"), ServiceStatus::unknown},
      {"word in other case", true, state("Enabled"), state("linked"), ServiceStatus::unknown},
      {"access denied", true, error("org.freedesktop.DBus.Error.AccessDenied"), state("linked"),
       ServiceStatus::unknown},
      {"no systemd on the bus", true, error("org.freedesktop.DBus.Error.ServiceUnknown"),
       error("org.freedesktop.DBus.Error.ServiceUnknown"), ServiceStatus::unknown},
      {"error beats absence", true, kMissing, error("org.freedesktop.DBus.Error.NoReply"), ServiceStatus::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(serviceStatus(c.shipped, c.socket, c.service), c.expected);
  }
}

}  // namespace
}  // namespace zelkakiv::servicemanagement
