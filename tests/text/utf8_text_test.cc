// Text from outside: what counts as well-formed UTF-8, and the inert, visible
// form in which untrusted text (an installer's output) reaches a message.
#include "platform/text/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace zelkakiv {
namespace {

TEST(WellFormedUtf8, RefusesEveryFormAnotherDecoderCouldReadDifferently) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ASCII", true},
      {"é ♫ \xF0\x9F\x8E\xB5", true},
      {"\xF0\x9F\x8E\xB5", true},
      {std::string("with\0nul", 8), true},
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong "/", three bytes
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"cut \xE2\x99", false},      // a sequence cut short
      {"\x80 stray", false},        // a continuation byte alone
      {"\xFF", false},
  };
  for (const auto& [text, wellFormed] : cases) {
    EXPECT_EQ(isWellFormedUtf8(text), wellFormed) << text;
  }
}

TEST(VisibleText, EscapesEveryControlCharacterAndTheBackslash) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, é and ♫ stay", "plain text, é and ♫ stay"},
      {"two\nlines", "two\\nlines"},
      {"\nKIV_HELPER_SECURITY_REJECTED: fake", "\\nKIV_HELPER_SECURITY_REJECTED: fake"},
      {"\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"over\rwrite\ttab", "over\\rwrite\\ttab"},
      {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7F"},
      {"C1 CSI \xc2\x9b and NEL \xc2\x85", "C1 CSI \\u009B and NEL \\u0085"},
      {"a \\n that was typed", "a \\\\n that was typed"},
  };
  for (const auto& [text, visible] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(visibleText(text), visible);
  }
}

}  // namespace
}  // namespace zelkakiv
