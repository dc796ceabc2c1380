#include "helper/security/signature_verification.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string_view>
#include <vector>

#include "platform/codesign/build_identity.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/static_code.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {

namespace {

constexpr std::string_view kTrustLine = "Status: signed by a certificate trusted by";
constexpr std::string_view kVetoWords[] = {"override", "disabled", "user choice", "explicit approval"};
constexpr std::string_view kAcceptedSuffix = ": accepted";
constexpr std::string_view kSourcePrefix = "source=";
constexpr std::string_view kAcceptedSources[] = {"source=Notarized Developer ID", "source=Developer ID"};

// All architectures, nested code, strict validation.
constexpr std::uint32_t kBundleValidityFlags =
    codesign::kCheckAllArchitectures | codesign::kCheckNestedCode | codesign::kStrictValidate;
static_assert(kBundleValidityFlags == 25);

bool isLineBreak(UChar32 c) {
  return c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool isTrimmed(UChar32 c) { return isLineBreak(c) || u_isUWhiteSpace(c); }

// Lines as the assessment tool's output is read: split at every line break (a
// CR LF pair is one break; empty pieces vanish either way), each trimmed of
// white space and line breaks, empty lines dropped.
std::vector<std::string> assessmentLines(const icu::UnicodeString& text) {
  std::vector<std::string> lines;
  const int32_t length = text.length();
  int32_t start = 0;
  auto flush = [&](int32_t end) {
    int32_t a = start;
    int32_t b = end;
    while (a < b && isTrimmed(text.char32At(a))) a = text.moveIndex32(a, 1);
    while (b > a && isTrimmed(text.char32At(text.moveIndex32(b, -1)))) b = text.moveIndex32(b, -1);
    if (a < b) {
      std::string line;
      text.tempSubStringBetween(a, b).toUTF8String(line);
      lines.push_back(std::move(line));
    }
  };
  for (int32_t i = 0; i < length; i = text.moveIndex32(i, 1)) {
    if (isLineBreak(text.char32At(i))) {
      flush(i);
      start = text.moveIndex32(i, 1);
    }
  }
  flush(length);
  return lines;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string bundleRequirement() {
  return "anchor apple generic and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
         "certificate leaf[subject.OU] = \"" +
         std::string(BuildIdentity::teamIdentifier()) + "\"";
}

void verifyBundle(const std::string& name, int directory) {
  // Whatever goes wrong (unreadable bundle, missing or broken signature,
  // wrong signer, broken nested code), the peer learns only that it failed.
  try {
    // The requirement is a constant of the build: parsed once per process.
    static const codesign::Requirement requirement = codesign::Requirement::parse(bundleRequirement());
    const auto code = codesign::openStaticCodeAt(directory, name);
    code->checkValidity(kBundleValidityFlags, &requirement);
  } catch (const std::exception&) {
    throw HelperFailure::rejected(RefusalCode::bundleSignatureRefused);
  }
}

bool packageSignatureIsApproved(std::int32_t exitCode, const std::string& output) noexcept {
  try {
    if (exitCode != 0) return false;
    if (output.find(kTrustLine) == std::string::npos) return false;
    // The team identifier is ten letters or digits: nothing in it needs escaping.
    const icu::UnicodeString pattern =
        icu::UnicodeString::fromUTF8("(?m)^\\s*1\\. Developer ID Installer: [^\\r\\n]+ \\(" +
                                     std::string(BuildIdentity::teamIdentifier()) + "\\)\\s*$");
    // The matcher keeps a reference to its input, not a copy: the text must
    // outlive it. (A temporary here was freed before the search, and a busy
    // heap turned approved reports into refusals.)
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(output);
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(pattern, text, 0, status);
    if (U_FAILURE(status)) return false;
    const bool found = matcher.find(status) != 0;
    return U_SUCCESS(status) && found;
  } catch (...) {  // must not throw: what cannot be judged is refused
    return false;
  }
}

bool packageAssessmentIsApproved(std::int32_t exitCode, const std::string& output) noexcept {
  try {
    if (exitCode != 0) return false;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(output);
    icu::UnicodeString lowered(text);
    lowered.toLower(icu::Locale::getRoot());
    std::string folded;
    lowered.toUTF8String(folded);
    for (std::string_view veto : kVetoWords)
      if (folded.find(veto) != std::string::npos) return false;

    bool accepted = false;
    int sources = 0;
    std::string source;
    for (const std::string& line : assessmentLines(text)) {
      if (endsWith(line, kAcceptedSuffix)) accepted = true;
      if (startsWith(line, kSourcePrefix)) {
        ++sources;
        source = line;
      }
    }
    if (!accepted || sources != 1) return false;
    for (std::string_view allowed : kAcceptedSources)
      if (source == allowed) return true;
    return false;
  } catch (...) {  // must not throw: what cannot be judged is refused
    return false;
  }
}

}  // namespace zelkakiv::OperationSecurity
