// "installPkg": stages a package, has it checked by the package signature
// checker and the install assessment, and only then runs the system installer.
// Completes or raises: HelperFailure for refused input, a refused check or a
// failed installer; std::system_error when staging fails or a tool cannot start.
#pragma once

#include "helper/core/operation_context.h"
#include "shared/helper_contract.h"

namespace zelkakiv::PackageInstallation {

void installPkg(const OperationRecord& record, const OperationContext& context);

}  // namespace zelkakiv::PackageInstallation
