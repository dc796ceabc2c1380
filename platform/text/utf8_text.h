// Text that arrives from outside (operation records, tool output) judged and
// shown by one rule. ICU decodes; nothing here throws.
#pragma once

#include <string>
#include <string_view>

namespace zelkakiv {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, no
// truncated sequences, nothing another decoder might read differently. NUL is
// a well-formed character; callers that cannot carry one refuse it themselves.
bool isWellFormedUtf8(std::string_view text) noexcept;

// `text` made inert for a message: every control character (C0, DEL, C1; line
// breaks too) and the backslash are written as visible escapes (\n, \r, \t,
// \\, \xHH, \u0085), so the text is one line that can neither steer a terminal
// nor pass a line of its own off as the program's. Bytes that are not UTF-8
// become U+FFFD.
std::string visibleText(std::string_view text);

}  // namespace zelkakiv
