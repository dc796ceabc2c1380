// The bundle manifest reader: a text reads the same however it is spelled
// (escaped or not, parsed where it lies or from a copy), and anything that is
// not strictly JSON or leaves the fixed shape is refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/codesign/code_resources.h"
#include "platform/codesign/code_signature_error.h"

namespace zelkakiv::codesign {
namespace {

// 64 lower-case hex digits, the text of a 32-byte SHA-256 digest; the cases below shorten it or
// replace it to get malformed ones.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// The two document fields that stand before the entries. A case adds to this text to repeat a
// field or bring in an unknown one.
const std::string kHead = R"("format": 1, "identifier": "com.zelkaaudio.sample")";

// Both arguments are pasted in as raw JSON text with no checking or escaping, which is what lets a
// case break the grammar or the shape at a chosen place.
std::string manifest(const std::string& entries, const std::string& head = kHead) {
  return "{" + head + R"(, "entries": [)" + entries + "]}";
}

// The path is not escaped either: a C++ "\\q" arrives as a JSON escape, while "\n" arrives as a
// raw line break inside the string.
std::string fileEntry(const std::string& path) {
  return R"({"path": ")" + path + R"(", "type": "file", "sha256": ")" + kDigest + R"("})";
}

// Parsed both ways in: from a view, which is copied first, and from a string
// with room after its text, which is parsed where it lies. Both must agree.
CodeResources parseBothWays(const std::string& text) {
  const CodeResources viewed = parseCodeResources(std::string_view(text));
  std::string roomy;
  // Reserving leaves the size alone and only makes sure the buffer has kCodeResourcesPadding bytes
  // of room after the text. It comes before the append, so the text is put straight into the large
  // buffer.
  roomy.reserve(text.size() + kCodeResourcesPadding);
  roomy.append(text);
  // The parser may work inside the buffer it is given, so it gets this separate string and the
  // caller's text stays as it was for later use.
  CodeResources inPlace = parseCodeResources(roomy);
  // Comparing the encoded forms covers what the encoding writes in one step, without naming each
  // field.
  EXPECT_EQ(encodeCodeResources(viewed), encodeCodeResources(inPlace));
  return inPlace;
}

// Gives the message with which the text was refused, after checking that both ways in give the
// same one. The view goes first and its message is kept in why, for the second pass to compare
// with.
std::string refusal(const std::string& text) {
  std::string why;
  for (const bool inPlace : {false, true}) {
    // Built afresh in each pass, so a parse in place never starts from a buffer that an earlier
    // one has used.
    std::string roomy;
    roomy.reserve(text.size() + kCodeResourcesPadding);
    roomy.append(text);
    try {
      if (inPlace) {
        parseCodeResources(roomy);
      } else {
        parseCodeResources(std::string_view(text));
      }
      // Reached only when a parse did not throw. One accepting way is enough to return an empty
      // text, which contains none of the expected reasons and so fails the case.
      return "";
    } catch (const CodeSignatureError& e) {
      if (inPlace) {
        // Only the second pass has an earlier message to compare; in the first, why is still
        // empty.
        EXPECT_EQ(why, e.what());  // the same refusal either way
      }
      why = e.what();
    }
  }
  return why;
}

TEST(CodeResources, TextsReadTheSameEscapedOrNot) {
  const CodeResources plain = parseBothWays(manifest(R"({"path": "Contents", "type": "directory"},)"
                                                     R"({"path": "Contents/a\"b", "type": "symlink", "target": "x"},)" +
                                                     fileEntry("Contents/x")));
  const CodeResources escaped =
      parseBothWays(manifest(R"({"p\u0061th": "\u0043ontents", "type": "directory"},)"
                             R"({"path": "Contents\/a\u0022b", "typ\u0065": "symlink", "target": "\u0078"},)" +
                                 fileEntry(R"(Contents\/\u0078)"),
                             R"("format": 1, "identifier": "com.zelkaaudio.s\u0061mple")"));
  // Agreement alone could hide the same mistake in both readings, so the checks that follow
  // compare the plain one with literal values.
  EXPECT_EQ(encodeCodeResources(plain), encodeCodeResources(escaped));
  ASSERT_EQ(plain.entries.size(), 3u);
  EXPECT_EQ(plain.identifier, "com.zelkaaudio.sample");
  // The index can be relied on because the paths are already in sorted order: Contents, then the
  // one with the quote, then Contents/x.
  EXPECT_EQ(plain.entries[1].path, "Contents/a\"b");
  EXPECT_EQ(plain.entries[1].linkTarget, "x");
  // The parsed digest is turned back into hex here, and has to give the very digits that went in.
  EXPECT_EQ(toHex(plain.entries[2].sha256), kDigest);
}

// The entries go in as b, a, Contents, N.bundle and come out as Contents, N.bundle, a, b. Order
// goes by character code: a path precedes those that extend it, and capital N (78) comes before
// small a (97).
TEST(CodeResources, EntriesComeBackSortedAndTheCanonicalFormReadsBack) {
  const CodeResources parsed = parseBothWays(manifest(
      fileEntry("Contents/b") + "," + fileEntry("Contents/a") + R"(,{"path": "Contents", "type": "directory"},)" +
      R"({"path": "Contents/N.bundle", "type": "directory", "nested": true})"));
  ASSERT_EQ(parsed.entries.size(), 4u);
  EXPECT_EQ(parsed.entries[0].path, "Contents");
  EXPECT_EQ(parsed.entries[1].path, "Contents/N.bundle");
  EXPECT_TRUE(parsed.entries[1].nested);
  EXPECT_EQ(parsed.entries[2].path, "Contents/a");
  const std::string canonical = encodeCodeResources(parsed);
  // Reading the canonical text and encoding it again must change nothing; otherwise one manifest
  // could have several canonical forms.
  EXPECT_EQ(encodeCodeResources(parseBothWays(canonical)), canonical);
}

// Each text has one thing wrong, and the refusal must give the reason that belongs to it, so a
// text turned away for some other cause still fails the test.
TEST(CodeResources, AnythingButStrictJsonOfTheFixedShapeIsRefused) {
  struct Case {
    const char* name;
    std::string text;
    // Only a part of the message, looked for anywhere in it.
    const char* reason;
  };
  // A valid entry, so in the rows that use it the fault lies elsewhere: in the head, after the
  // document, or in the entry being listed twice.
  const std::string entry = fileEntry("Contents/x");
  // Several rows sit just outside what is allowed: 1.0 equals 1 yet is not the integer the format
  // must be, a digest without its first digit has 63, and "nested": false is refused because the
  // flag may only be true or absent. A repeated field is refused even when both values agree. The
  // 4096 lists inside one another must end in an ordinary refusal, not exhaust the stack.
  const Case cases[] = {
      {"empty", "", "not valid JSON"},
      {"trailing document", manifest(entry) + " {}", "not valid JSON"},
      {"trailing word", manifest(entry) + " x", "not valid JSON"},
      {"unclosed string", manifest(R"({"path": "Contents)"), "not valid JSON"},
      {"missing comma", manifest(R"({"path": "Contents" "type": "directory"})"), "not valid JSON"},
      {"raw line break in a text", manifest(fileEntry("Contents/a\nb")), "not valid JSON"},
      {"raw tab after an escape", manifest(fileEntry("Contents/\\u0041\tb")), "not valid JSON"},
      {"raw control character in a key", manifest("{\"pa\x01th\": \"Contents\", \"type\": \"directory\"}"),
       "not valid JSON"},
      {"unknown escape", manifest(fileEntry("Contents/\\q")), "not valid JSON"},
      {"lone surrogate", manifest(fileEntry("Contents/\\ud800")), "not valid JSON"},
      {"not UTF-8", manifest(fileEntry("Contents/\xff")), "not valid JSON"},
      {"an array", "[" + entry + "]", "unexpected shape"},
      {"a text", R"("Contents")", "unexpected shape"},
      {"unknown document key", manifest(entry, kHead + R"(, "extra": 1)"), "unexpected shape"},
      {"nested document key", manifest(entry, kHead + R"(, "extra": {"a": 1})"), "unexpected shape"},
      {"format 2", manifest(entry, R"("format": 2, "identifier": "a")"), "unknown format"},
      {"format as text", manifest(entry, R"("format": "1", "identifier": "a")"), "unknown format"},
      {"format as fraction", manifest(entry, R"("format": 1.0, "identifier": "a")"), "unknown format"},
      {"format twice", manifest(entry, kHead + R"(, "format": 1)"), "unknown format"},
      {"no format", manifest(entry, R"("identifier": "a")"), "unknown format"},
      {"no identifier", manifest(entry, R"("format": 1)"), "lacks an identifier"},
      {"identifier twice", manifest(entry, kHead + R"(, "identifier": "b")"), "lacks an identifier"},
      {"empty identifier", manifest(entry, R"("format": 1, "identifier": "")"), "bad identifier"},
      {"no entries", "{" + kHead + "}", "lacks its entries"},
      {"entries twice", "{" + kHead + R"(, "entries": [], "entries": []})", "twice"},
      {"entries not a list", "{" + kHead + R"(, "entries": {}})", "unexpected shape"},
      {"entry a text", manifest(R"("Contents")"), "entry is not an object"},
      {"entry a list", manifest(R"(["Contents"])"), "entry is not an object"},
      {"field holding a list", manifest(R"({"path": ["Contents"], "type": "directory"})"), "unexpected fields"},
      {"field holding deep lists",
       manifest(R"({"path": )" + std::string(4096, '[') + std::string(4096, ']') + R"(, "type": "directory"})"),
       "unexpected fields"},
      {"field holding an object", manifest(R"({"path": {"a": 1}, "type": "directory"})"), "unexpected shape"},
      {"unknown field", manifest(R"({"path": "Contents", "type": "directory", "mode": 493})"), "unexpected fields"},
      {"field twice", manifest(R"({"path": "Contents", "type": "directory", "type": "directory"})"),
       "unexpected fields"},
      {"path a number", manifest(R"({"path": 1, "type": "directory"})"), "text field \"path\""},
      {"no type", manifest(R"({"path": "Contents"})"), "text field \"type\""},
      {"digest in capitals", manifest(R"({"path": "a", "type": "file", "sha256": ")" + std::string(64, 'A') + "\"}"),
       "malformed digest"},
      {"digest too short", manifest(R"({"path": "a", "type": "file", "sha256": ")" + kDigest.substr(1) + "\"}"),
       "malformed digest"},
      {"file with a target", manifest(R"({"path": "a", "type": "file", "target": "b", "sha256": ")" + kDigest + "\"}"),
       "unexpected fields"},
      {"nested as text", manifest(R"({"path": "a", "type": "directory", "nested": "yes"})"), "bad nested flag"},
      {"nested false", manifest(R"({"path": "a", "type": "directory", "nested": false})"), "bad nested flag"},
      {"path twice", manifest(entry + "," + entry), "twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = refusal(c.text);
    // An accepted text arrives here as an empty string and fails too, since no reason can be found
    // in it.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace zelkakiv::codesign
