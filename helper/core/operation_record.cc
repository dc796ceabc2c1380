#include "helper/core/operation_record.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

// Every value becomes a path or a name on the privileged side, so it must be
// well-formed UTF-8 (no overlong forms or surrogates that another layer might
// decode differently) and free of NUL, which would silently cut a C path short.
bool isAcceptableValue(const std::string& value) {
  if (value.empty() || value.size() > kMaxValueBytes) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
  const auto length = static_cast<std::int32_t>(value.size());
  std::int32_t offset = 0;
  while (offset < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, offset, length, c);
    if (c <= 0) return false;  // negative: ill-formed; zero: NUL
  }
  return true;
}

}  // namespace

std::string required(const std::string& key, const OperationRecord& record) {
  const auto entry = record.find(key);
  if (entry == record.end() || !isAcceptableValue(entry->second)) {
    throw HelperFailure::rejected("missing or invalid " + key);
  }
  return entry->second;
}

}  // namespace zelkakiv
