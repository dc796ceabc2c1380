#include "helper/security/plugin_roots.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <memory>
#include <set>
#include <stdexcept>

#include "platform/posix/path_text.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {
namespace {

// The grammar is assembled per call from the folder's own extension, so a
// bundle can only ever land in the folder of its own format.
std::string bundlePattern(const std::string& ext, bool artifacts) {
  std::string pattern = "^((?:Zel(?: ?Ka)[A-Za-z0-9 _-]+\\.";
  pattern += ext;
  pattern += "|(?-i:Tessaline\\.";
  pattern += ext;
  pattern += ")))";
  if (artifacts) pattern += "(?:\\.zelka-(?:backup|stage)-[A-Za-z0-9-]{1,100})?";
  pattern += "$";
  return pattern;
}

[[noreturn]] void regexFailure(UErrorCode status) {
  throw std::runtime_error(std::string("regular expression failure: ") + u_errorName(status));
}

}  // namespace

const std::map<std::string, std::string>& roots() {
  static const std::map<std::string, std::string> table = {
      {"/Library/Audio/Plug-Ins/Components", "component"},
      {"/Library/Audio/Plug-Ins/VST3", "vst3"},
      {"/Library/Application Support/Avid/Audio/Plug-Ins", "aaxplugin"},
  };
  return table;
}

bool isPluginDirectoryAncestor(const std::string& path) {
  static const std::set<std::string> ancestors = {
      "/Library/Audio",
      "/Library/Audio/Plug-Ins",
      "/Library/Audio/Plug-Ins/Components",
      "/Library/Audio/Plug-Ins/VST3",
      "/Library/Application Support/Avid",
      "/Library/Application Support/Avid/Audio",
      "/Library/Application Support/Avid/Audio/Plug-Ins",
  };
  return ancestors.count(path) != 0;
}

Destination destination(const std::string& path, bool artifacts) {
  // The last component and the parent as a file URL names them (a trailing
  // "/" is ignored); the rebuilt path must then be exactly the one given.
  const std::string last = lastPathComponent(path);
  const std::string parent = parentPath(path);
  const auto root = roots().find(parent);
  if (path.empty() || path.front() != '/' || last.empty() || parent + "/" + last != path || root == roots().end()) {
    throw HelperFailure::rejected(RefusalCode::destinationNotDirectChild);
  }

  UErrorCode status = U_ZERO_ERROR;
  const icu::UnicodeString pattern = icu::UnicodeString::fromUTF8(bundlePattern(root->second, artifacts));
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, status));
  if (U_FAILURE(status) || !compiled) regexFailure(status);

  // Bytes that are not UTF-8 would decode to U+FFFD, which the grammar never
  // accepts; a name must also survive the round trip unchanged, so the bundle
  // name handed back is byte for byte a prefix of what was asked for.
  const icu::UnicodeString name = icu::UnicodeString::fromUTF8(last);
  std::string roundTrip;
  name.toUTF8String(roundTrip);
  if (roundTrip != last) throw HelperFailure::rejected(RefusalCode::destinationNotBrandName);

  std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(name, status));
  if (U_FAILURE(status) || !matcher) regexFailure(status);
  const bool found = matcher->find(status);
  if (U_FAILURE(status)) regexFailure(status);
  if (!found) throw HelperFailure::rejected(RefusalCode::destinationNotBrandName);

  // "$" also matches before a final line terminator, so only a match over the
  // whole name (in UTF-16 units) counts.
  UErrorCode spanStatus = U_ZERO_ERROR;
  const int32_t start = matcher->start(spanStatus);
  const int32_t end = matcher->end(spanStatus);
  const int32_t groupStart = matcher->start(1, spanStatus);
  const int32_t groupEnd = matcher->end(1, spanStatus);
  if (U_FAILURE(spanStatus) || start != 0 || end != name.length() || groupStart < 0 || groupEnd < groupStart) {
    throw HelperFailure::rejected(RefusalCode::destinationNotBrandName);
  }
  std::string bundleName;
  name.tempSubStringBetween(groupStart, groupEnd).toUTF8String(bundleName);
  return Destination{parent, last, bundleName};
}

Destination backup(const std::string& path, const Destination& forDestination) {
  Destination parsed = destination(path, true);
  const std::string prefix = forDestination.name + ".zelka-backup-";
  if (parsed.root != forDestination.root || parsed.bundleName != forDestination.name ||
      parsed.name.compare(0, prefix.size(), prefix) != 0) {
    throw HelperFailure::rejected(RefusalCode::backupForeign);
  }
  return parsed;
}

}  // namespace zelkakiv::OperationSecurity
