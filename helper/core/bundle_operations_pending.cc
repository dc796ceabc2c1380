#include "helper/core/bundle_operations.h"

#include "shared/helper_failure.h"

// Built only while the security and staging layers are not yet in the tree:
// every bundle operation refuses, so no batch can report a change it did not make.
namespace zelkakiv::BundleOperations {

void copyBundle(const OperationRecord&) { throw HelperFailure::rejected("bundle operations are not available"); }
void swapBundle(const OperationRecord&) { throw HelperFailure::rejected("bundle operations are not available"); }
void removeBundle(const OperationRecord&) { throw HelperFailure::rejected("bundle operations are not available"); }
void restoreBundle(const OperationRecord&) { throw HelperFailure::rejected("bundle operations are not available"); }

}  // namespace zelkakiv::BundleOperations
