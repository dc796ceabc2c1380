// Property lists come from signed content that an attacker may have shaped: a
// list nested tens of thousands of levels deep, or a binary list whose objects
// share children so that its tree is exponentially larger than its bytes, must
// be refused before the property-list library walks it, in both formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/info_plist.h"

namespace zelkakiv::codesign {
namespace {

const std::string kProlog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An XML Info.plist naming `identifier`, with `inner` as the value of key "x".
std::string xmlPlist(const std::string& inner, const std::string& identifier = "com.zelkaaudio.sample") {
  return kProlog + "<plist version=\"1.0\">\n<dict>\n<key>CFBundleIdentifier</key><string>" + identifier +
         "</string>\n<key>x</key>" + inner + "\n</dict>\n</plist>\n";
}

std::string nestedArrays(int depth) { return repeat("<array>", depth) + repeat("</array>", depth); }

// A binary property list ("bplist00", one-byte offsets are too small, so two-
// and four-byte fields): objects[i] is the marker and payload of object i,
// refs are two bytes wide, the root is object 0.
std::string binaryPlist(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<std::uint32_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    out += object;
  }
  const auto tableOffset = static_cast<std::uint64_t>(out.size());
  for (std::uint32_t offset : offsets) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((offset >> shift) & 0xff));
  }
  std::string trailer(6, '\0');
  trailer.push_back(4);  // offset size
  trailer.push_back(2);  // reference size
  auto be64 = [&](std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) trailer.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  be64(objects.size());
  be64(0);
  be64(tableOffset);
  return out + trailer;
}

std::string ref(std::size_t index) { return {static_cast<char>((index >> 8) & 0xff), static_cast<char>(index & 0xff)}; }

// An array object holding the given references (fewer than 15).
std::string arrayOf(const std::vector<std::size_t>& refs) {
  std::string object(1, static_cast<char>(0xA0 | refs.size()));
  for (std::size_t r : refs) object += ref(r);
  return object;
}

// An ASCII string object; 15 characters or more take a one-byte integer length.
std::string asciiString(const std::string& s) {
  if (s.size() < 15) return std::string(1, static_cast<char>(0x50 | s.size())) + s;
  return std::string{static_cast<char>(0x5F), static_cast<char>(0x10), static_cast<char>(s.size())} + s;
}

// Root dict {CFBundleIdentifier: "com.x", x: object 3}; objects from 3 on are `rest`.
std::vector<std::string> binaryInfo(std::vector<std::string> rest) {
  std::vector<std::string> objects = {
      std::string(1, static_cast<char>(0xD2)) + ref(1) + ref(2) + ref(3 + rest.size()) + ref(3),
      asciiString("CFBundleIdentifier"),
      asciiString("x"),
  };
  for (std::string& object : rest) objects.push_back(std::move(object));
  objects.push_back(asciiString("com.x"));
  return objects;
}

// A chain of `depth` arrays, each holding the next.
std::vector<std::string> binaryChain(int depth) {
  std::vector<std::string> rest;
  for (int i = 0; i < depth; ++i) {
    rest.push_back(i + 1 < depth ? arrayOf({static_cast<std::size_t>(3 + i + 1)}) : arrayOf({}));
  }
  return binaryInfo(std::move(rest));
}

// `levels` arrays, each holding the next one twice: 2^levels nodes once expanded.
std::vector<std::string> binaryDoubling(int levels) {
  std::vector<std::string> rest;
  for (int i = 0; i < levels; ++i) {
    const auto next = static_cast<std::size_t>(3 + i + 1);
    rest.push_back(i + 1 < levels ? arrayOf({next, next}) : arrayOf({}));
  }
  return binaryInfo(std::move(rest));
}

std::string refusal(const std::string& bytes) {
  try {
    parseInfoPlist(bytes);
    return {};
  } catch (const CodeSignatureError& e) {
    return e.what();
  }
}

TEST(InfoPlist, OrdinaryListsInBothFormatsAreRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string identifier;
  };
  const Case cases[] = {
      {"xml with prolog, doctype and comments",
       xmlPlist("<!-- a comment with <dict> inside --><array><string>a &lt; b</string><true/></array>"),
       "com.zelkaaudio.sample"},
      {"xml nested as deep as real lists go", xmlPlist(nestedArrays(16)), "com.zelkaaudio.sample"},
      {"xml with CDATA", xmlPlist("<string><![CDATA[<array><array>]]></string>"), "com.zelkaaudio.sample"},
      {"binary", binaryPlist(binaryChain(3)), "com.x"},
      {"binary nested as deep as real lists go", binaryPlist(binaryChain(16)), "com.x"},
      {"binary sharing a child a few times", binaryPlist(binaryDoubling(8)), "com.x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      EXPECT_EQ(parseInfoPlist(c.bytes).identifier, c.identifier);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

TEST(InfoPlist, HostileShapesAreRefusedBeforeTheLibrarySeesThem) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"xml nested 35,000 deep", xmlPlist(nestedArrays(35000)), "nested too deeply"},
      {"xml dicts nested 5,000 deep", xmlPlist(repeat("<dict><key>k</key>", 5000) + repeat("</dict>", 5000)),
       "nested too deeply"},
      {"xml whose comment hides closing tags",
       xmlPlist(repeat("<array>", 40) + "<!--" + repeat("</array>", 40) + "-->" + repeat("<array>", 40) +
                repeat("</array>", 80)),
       "nested too deeply"},
      {"xml with an unclosed element", xmlPlist("<array>"), "malformed"},
      {"xml with crossed elements", xmlPlist("<array><dict></array></dict>"), "malformed"},
      {"xml processing instruction hiding a tag", kProlog + "<?x \"?><array>\"?>" + xmlPlist("<true/>"), "malformed"},
      {"xml with an internal document type subset", "<!DOCTYPE plist [<!ENTITY a \"b\">]>" + xmlPlist("<true/>"),
       "malformed"},
      {"xml with a NUL byte", xmlPlist(std::string("<string>a\0b</string>", 20)), "malformed"},
      {"binary chain 35,000 deep", binaryPlist(binaryChain(35000)), "nested too deeply"},
      {"binary sharing children 40 levels deep", binaryPlist(binaryDoubling(40)), "nested too deeply"},
      {"binary sharing children 30 levels deep", binaryPlist(binaryDoubling(30)), "too many"},
      {"binary with a cycle", binaryPlist(binaryInfo({arrayOf({4}), arrayOf({3})})), "cycle"},
      {"binary reference out of range", binaryPlist(binaryInfo({arrayOf({999})})), "malformed"},
      {"binary trailer cut short", binaryPlist(binaryChain(2)).substr(0, 40), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = refusal(c.bytes);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace zelkakiv::codesign
