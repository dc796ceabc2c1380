// Reading an operation record's arguments.
#pragma once

#include <string>

#include "shared/helper_contract.h"

namespace zelkakiv {

// The value under `key` when it is 1 to 4096 UTF-8 bytes without NUL; otherwise
// raises HelperFailure::rejected("missing or invalid " + key).
std::string required(const std::string& key, const OperationRecord& record);

}  // namespace zelkakiv
