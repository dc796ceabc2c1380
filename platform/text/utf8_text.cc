/*
 * Decodes UTF-8 with ICU's U8_NEXT, which moves the index past what it read and yields a negative
 * value for an ill-formed sequence; isWellFormedUtf8 stops at the first one, while visibleText
 * replaces it and goes on.
 */
#include "platform/text/utf8_text.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace zelkakiv {

bool isWellFormedUtf8(std::string_view text) noexcept {
  // ICU's index is a signed 32-bit integer, so longer text is refused before the cast below could
  // change its length.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string visibleText(std::string_view text) {
  std::string visible;
  visible.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  char escape[16];
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // Doubling the backslash keeps a typed backslash and "n" distinct from an escaped line break.
    if (c == '\\') {
      visible += "\\\\";
    } else if (c == '\n') {
      visible += "\\n";
    } else if (c == '\r') {
      visible += "\\r";
    } else if (c == '\t') {
      visible += "\\t";
    } else if ((c >= 0 && c < 0x20) || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(c));
      visible += escape;
    } else if (c >= 0x80 && c <= 0x9F) {
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      visible += escape;
    } else if (c < 0) {
      visible += "\xEF\xBF\xBD";  // not UTF-8 after all: U+FFFD
    } else {
      // Copies the original bytes from start up to the advanced index, without encoding the
      // character again.
      visible.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return visible;
}

}  // namespace zelkakiv
