#include "helper/core/operation_record.h"

#include "platform/text/utf8_text.h"
#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

// Every value becomes a path or a name on the privileged side, so it must be
// well-formed UTF-8 (no overlong forms or surrogates that another layer might
// decode differently) and free of NUL, which would silently cut a C path short.
bool isAcceptableValue(const std::string& value) {
  return !value.empty() && value.size() <= kMaxValueBytes && value.find('\0') == std::string::npos &&
         isWellFormedUtf8(value);
}

}  // namespace

std::string required(const std::string& key, const OperationRecord& record) {
  const auto entry = record.find(key);
  if (entry == record.end() || !isAcceptableValue(entry->second)) {
    throw HelperFailure::rejected(RefusalCode::recordFieldInvalid, {key});
  }
  return entry->second;
}

}  // namespace zelkakiv
