#include "shared/helper_failure.h"

namespace zelkakiv {

HelperFailure HelperFailure::rejected(std::string message) { return HelperFailure(Kind::rejected, message); }

HelperFailure HelperFailure::missingDirectory() { return HelperFailure(Kind::missingDirectory, kMissingDirectoryText); }

}  // namespace zelkakiv
