#include "helper/core/package_installation.h"

#include "shared/helper_failure.h"

// Built only while the staging and signature layers are not yet in the tree:
// "installPkg" refuses outright, so a batch holding it can never report an
// installation that did not happen.
namespace zelkakiv::PackageInstallation {

void installPkg(const OperationRecord& /*record*/) {
  throw HelperFailure::rejected("package installation is not available");
}

}  // namespace zelkakiv::PackageInstallation
