// The four operations that change a plug-in folder. Each completes or raises
// (HelperFailure or a platform std::system_error); none loses an installed bundle.
#pragma once

#include "shared/helper_contract.h"

namespace zelkakiv::BundleOperations {

void copyBundle(const OperationRecord& record);
void swapBundle(const OperationRecord& record);
void removeBundle(const OperationRecord& record);
void restoreBundle(const OperationRecord& record);

}  // namespace zelkakiv::BundleOperations
