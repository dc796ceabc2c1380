/*
 * Builds each failure with its code and its finished text together, so the two can only disagree
 * when a raiser hands in a whole text itself.
 */
#include "shared/helper_failure.h"

namespace zelkakiv {

HelperFailure HelperFailure::rejected(RefusalCode code, std::initializer_list<std::string_view> details) {
  return HelperFailure(code, refusalMessage(code, details));
}

HelperFailure HelperFailure::rejected(std::string message) { return HelperFailure(RefusalCode::uncatalogued, message); }

HelperFailure HelperFailure::missingDirectory() {
  return HelperFailure(RefusalCode::missingDirectory, refusalMessage(RefusalCode::missingDirectory));
}

}  // namespace zelkakiv
