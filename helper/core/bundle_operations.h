// The four operations that change a plug-in folder. Each completes or raises
// (HelperFailure or a platform std::system_error); none loses an installed bundle.
#pragma once

#include "helper/core/operation_context.h"
#include "shared/helper_contract.h"

namespace zelkakiv::BundleOperations {

void copyBundle(const OperationRecord& record, const OperationContext& context);
void swapBundle(const OperationRecord& record, const OperationContext& context);
void removeBundle(const OperationRecord& record, const OperationContext& context);
void restoreBundle(const OperationRecord& record, const OperationContext& context);

}  // namespace zelkakiv::BundleOperations
