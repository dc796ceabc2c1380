#include "helper/core/package_installation.h"

#include "shared/helper_failure.h"

namespace zelkakiv::PackageInstallation {

// Until the package path is in place this operation refuses outright: a batch
// holding "installPkg" must fail, never report an installation that did not happen.
void installPkg(const OperationRecord& /*record*/) {
  throw HelperFailure::rejected("package installation is not available");
}

}  // namespace zelkakiv::PackageInstallation
