#include "platform/codesign/code_resources.h"

#include <simdjson.h>
#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/path_text.h"
#include "platform/posix/populate.h"

namespace zelkakiv::codesign {

namespace {

using nlohmann::json;

constexpr int kFormat = 1;
constexpr std::size_t kMaxIdentifier = 1024;

const char* typeName(EntryType type) {
  switch (type) {
    case EntryType::directory:
      return "directory";
    case EntryType::file:
      return "file";
    case EntryType::symlink:
      return "symlink";
  }
  return "";
}

// The manifest never lists the signature directory of its own bundle.
bool isReservedPath(std::string_view path) {
  const std::string reserved = std::string(kContentsDirectory) + "/" + std::string(kSignatureDirectory);
  return path == reserved ||
         (path.size() > reserved.size() && path.substr(0, reserved.size()) == reserved && path[reserved.size()] == '/');
}

[[noreturn]] void malformed(const std::string& why) { throw CodeSignatureError("CodeResources " + why); }

}  // namespace

bool isPlainRelativePath(std::string_view path) noexcept {
  return path.size() <= kMaxRelativePath && ::zelkakiv::isPlainRelativePath(path);
}

bool isContainedLinkTarget(std::string_view linkPath, std::string_view target) noexcept {
  if (target.empty() || target.size() > kMaxRelativePath || target.front() == '/') return false;
  if (!isPlainRelativePath(linkPath)) return false;
  // The link's own directory lies this many levels below the bundle.
  const auto depth = static_cast<std::size_t>(std::count(linkPath.begin(), linkPath.end(), '/'));
  std::size_t ups = 0;
  bool inNames = false;
  try {
    for (const std::string_view part : pathPieces(target)) {
      if (part == "..") {
        if (inNames) return false;  // ".." after a name could climb out through another link
        if (++ups > depth) return false;
        continue;
      }
      inNames = true;
      if (!isSingleName(part)) return false;
    }
    return true;
  } catch (...) {  // must not throw: what cannot be judged is refused
    return false;
  }
}

std::string encodeCodeResources(CodeResources resources) {
  std::sort(resources.entries.begin(), resources.entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  json entries = json::array();
  for (const ManifestEntry& e : resources.entries) {
    json item = {{"path", e.path}, {"type", typeName(e.type)}};
    if (e.type == EntryType::file) item["sha256"] = toHex(e.sha256);
    if (e.type == EntryType::symlink) item["target"] = e.linkTarget;
    if (e.type == EntryType::directory && e.nested) item["nested"] = true;
    entries.push_back(std::move(item));
  }
  const json document = {{"format", kFormat}, {"identifier", resources.identifier}, {"entries", std::move(entries)}};
  try {
    return document.dump(1) + "\n";
  } catch (const json::exception&) {
    throw CodeSignatureError("bundle holds a name that is not UTF-8");
  }
}

namespace {

namespace od = simdjson::ondemand;

static_assert(kCodeResourcesPadding >= simdjson::SIMDJSON_PADDING);

[[noreturn]] void invalid() { malformed("is not valid JSON"); }

// Any fault simdjson reports, wherever it lies, makes the document invalid.
template <typename T>
T get(simdjson::simdjson_result<T>&& result) {
  T value{};
  if (std::move(result).get(value) != simdjson::SUCCESS) invalid();
  return value;
}

// The text of a string that starts at the given byte (just past its opening
// quote). Nearly every text of a manifest holds no escape: those are read where
// they lie, and only the rest are unescaped. A control character, which JSON
// allows only escaped, makes the document invalid either way. The input has
// been checked to close every string it opens.
template <typename Unescape>
std::string_view textAt(const char* start, Unescape unescape) {
  for (const char* p = start;; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return {start, static_cast<std::size_t>(p - start)};
    if (c == '\\') break;
    if (c < 0x20) invalid();
  }
  const std::string_view text = unescape();
  for (const char* p = start; *p != '"'; ++p) {
    if (*p == '\\') {
      ++p;  // an escaped character, which may be a quote
    } else if (static_cast<unsigned char>(*p) < 0x20) {
      invalid();
    }
  }
  return text;
}

std::string_view keyOf(od::field& field) {
  return textAt(field.key().raw(), [&] { return get(field.unescaped_key()); });
}

std::string_view textOf(od::value& value) {
  return textAt(value.raw_json_token().data() + 1, [&] { return get(value.get_string()); });
}

// An entry's fields as they arrive; judged when the entry closes. Texts point
// into the input or into the parser's own buffer, both of which outlive it.
struct Fields {
  std::optional<std::string_view> path, type, sha256, target;
  std::optional<bool> nested;
  bool present[5] = {};  // path, type, sha256, target, nested: seen at all, of whatever kind
  bool unknown = false;
};

std::string_view requireText(const std::optional<std::string_view>& field, const char* name) {
  if (!field) malformed(std::string("entry lacks the text field \"") + name + "\"");
  return *field;
}

void judgeEntry(const Fields& fields, ManifestEntry& entry) {
  entry.path = requireText(fields.path, "path");
  if (!isPlainRelativePath(entry.path)) malformed("names an unsafe path");
  if (isReservedPath(entry.path)) malformed("lists the signature directory");
  const std::string_view type = requireText(fields.type, "type");
  const bool hasSha256 = fields.present[2], hasTarget = fields.present[3], hasNested = fields.present[4];
  bool extra = fields.unknown;
  if (type == "file") {
    entry.type = EntryType::file;
    const std::optional<Sha256> digest = digestFromHex(requireText(fields.sha256, "sha256"));
    if (!digest) malformed("entry has a malformed digest");
    entry.sha256 = *digest;
    extra = extra || hasTarget || hasNested;
  } else if (type == "symlink") {
    entry.type = EntryType::symlink;
    entry.linkTarget = requireText(fields.target, "target");
    if (!isContainedLinkTarget(entry.path, entry.linkTarget)) malformed("lists a link that leaves the bundle");
    extra = extra || hasSha256 || hasNested;
  } else if (type == "directory") {
    entry.type = EntryType::directory;
    if (hasNested) {
      if (!fields.nested || !*fields.nested) malformed("entry has a bad nested flag");
      entry.nested = true;
    }
    extra = extra || hasSha256 || hasTarget;
  } else {
    malformed("entry has an unknown type");
  }
  if (extra) malformed("entry has unexpected fields");
}

// One entry: an object of scalar fields. A field that is itself an array or an
// object is refused as soon as it opens, so the signer never chooses the depth.
void readEntry(od::value element, ManifestEntry& entry) {
  if (get(element.type()) != od::json_type::object) malformed("entry is not an object");
  Fields fields;
  static constexpr std::string_view kNames[] = {"path", "type", "sha256", "target", "nested"};
  for (auto result : get(element.get_object())) {
    od::field field = get(std::move(result));
    const std::string_view key = keyOf(field);
    od::value& value = field.value();
    const od::json_type type = get(value.type());
    if (type == od::json_type::array) malformed("entry has unexpected fields");
    if (type == od::json_type::object) malformed("has an unexpected shape");
    std::size_t slot = std::size(kNames);
    for (std::size_t i = 0; i < std::size(kNames); ++i)
      if (key == kNames[i]) slot = i;
    if (slot == std::size(kNames) || fields.present[slot]) {
      fields.unknown = true;  // refused when the entry closes
      continue;
    }
    fields.present[slot] = true;
    if (slot == 4) {
      if (type == od::json_type::boolean) fields.nested = get(value.get_bool());
      continue;
    }
    // A scalar of another kind where a text belongs counts as no text.
    if (type != od::json_type::string) continue;
    std::optional<std::string_view>* texts[] = {&fields.path, &fields.type, &fields.sha256, &fields.target};
    *texts[slot] = textOf(value);
  }
  judgeEntry(fields, entry);
}

// At most this many entries: every entry opens one object.
std::size_t entryBound(std::string_view bytes) {
  const auto objects = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '{'));
  return std::min(objects, kMaxBundleEntries);
}

// The fixed shape is
//   {"format": 1, "identifier": "...", "entries": [{...}, ...]}
// and it is read as it is parsed, straight into entries: no document tree of a
// manifest of tens of megabytes is ever built.
CodeResources parsePadded(simdjson::padded_string_view input) {
  od::parser parser(kMaxCodeResourcesSize);
  od::document document = get(parser.iterate(input));
  if (get(document.type()) != od::json_type::object) malformed("has an unexpected shape");
  CodeResources result;
  bool sawFormat = false, sawIdentifier = false, sawEntries = false;
  for (auto item : get(document.get_object())) {
    od::field field = get(std::move(item));
    const std::string_view key = keyOf(field);
    od::value& value = field.value();
    const od::json_type type = get(value.type());
    if (type == od::json_type::array && key == "entries") {
      if (sawEntries) malformed("lists its entries twice");
      sawEntries = true;
      result.entries.reserve(entryBound(input));
      populateForWrite(result.entries.data(), result.entries.capacity() * sizeof(ManifestEntry));
      for (auto element : get(value.get_array())) {
        if (result.entries.size() >= kMaxBundleEntries) malformed("lists too many entries");
        readEntry(get(std::move(element)), result.entries.emplace_back());
      }
      continue;
    }
    if (type == od::json_type::array || type == od::json_type::object) malformed("has an unexpected shape");
    if (key == "format") {
      std::int64_t format = 0;
      if (sawFormat || type != od::json_type::number || value.get_int64().get(format) != simdjson::SUCCESS ||
          format != kFormat)
        malformed("has an unknown format");
      sawFormat = true;
    } else if (key == "identifier") {
      if (sawIdentifier || type != od::json_type::string) malformed("lacks an identifier");
      result.identifier = textOf(value);
      if (result.identifier.empty() || result.identifier.size() > kMaxIdentifier) malformed("has a bad identifier");
      sawIdentifier = true;
    } else {
      malformed("has an unexpected shape");
    }
  }
  // Nothing may follow the document.
  if (!document.current_location().error()) invalid();
  if (!sawFormat) malformed("has an unknown format");
  if (!sawIdentifier) malformed("lacks an identifier");
  if (!sawEntries) malformed("lacks its entries");

  // Sorted by path, as the canonical form is: duplicates are neighbours, and
  // a verifier finds each entry by a binary search without building an index.
  const auto byPath = [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; };
  if (!std::is_sorted(result.entries.begin(), result.entries.end(), byPath))
    std::sort(result.entries.begin(), result.entries.end(), byPath);
  for (std::size_t i = 1; i < result.entries.size(); ++i) {
    if (result.entries[i].path == result.entries[i - 1].path) malformed("lists a path twice");
  }
  return result;
}

}  // namespace

CodeResources parseCodeResources(std::string_view bytes) {
  if (bytes.size() > kMaxCodeResourcesSize) malformed("is too large");
  const simdjson::padded_string padded(bytes);
  return parsePadded(padded);
}

CodeResources parseCodeResources(const std::string& bytes) {
  if (bytes.capacity() - bytes.size() < kCodeResourcesPadding) return parseCodeResources(std::string_view(bytes));
  if (bytes.size() > kMaxCodeResourcesSize) malformed("is too large");
  return parsePadded(simdjson::padded_string_view(bytes.data(), bytes.size(), bytes.capacity()));
}

}  // namespace zelkakiv::codesign
