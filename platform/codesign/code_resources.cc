#include "platform/codesign/code_resources.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/path_text.h"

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

bool isHexDigest(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
  } catch (...) {
    return false;
  }
}

std::string encodeCodeResources(CodeResources resources) {
  std::sort(resources.entries.begin(), resources.entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  json entries = json::array();
  for (const ManifestEntry& e : resources.entries) {
    json item = {{"path", e.path}, {"type", typeName(e.type)}};
    if (e.type == EntryType::file) item["sha256"] = e.sha256;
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

// Reads the manifest as it is parsed, straight into entries: a document tree
// of a manifest of tens of megabytes costs many times its size, and its depth
// would be the signer's to choose. The fixed shape is
//   {"format": 1, "identifier": "...", "entries": [{...}, ...]}
// and anything deeper than an entry's fields is refused as soon as it opens.
class ManifestReader final : public json::json_sax_t {
 public:
  CodeResources take() {
    if (!sawFormat_) malformed("has an unknown format");
    if (!sawIdentifier_) malformed("lacks an identifier");
    if (!sawEntries_) malformed("lacks its entries");
    return std::move(result_);
  }

  bool null() override { return scalar(Value{}); }
  bool boolean(bool value) override { return scalar(Value{Value::Kind::boolean, {}, value, 0}); }
  bool number_integer(number_integer_t value) override { return scalar(Value{Value::Kind::integer, {}, false, value}); }
  bool number_unsigned(number_unsigned_t value) override {
    const auto narrowed = value > static_cast<number_unsigned_t>(INT64_MAX) ? -1 : static_cast<number_integer_t>(value);
    return scalar(Value{Value::Kind::integer, {}, false, narrowed});
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value{}); }
  bool string(string_t& value) override { return scalar(Value{Value::Kind::text, std::move(value), false, 0}); }
  bool binary(binary_t&) override { return scalar(Value{}); }

  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }

  bool start_object(std::size_t) override {
    switch (level_) {
      case Level::outside:
        level_ = Level::document;
        return true;
      case Level::entries:
        if (result_.entries.size() >= kMaxBundleEntries) malformed("lists too many entries");
        level_ = Level::entry;
        entry_ = Fields{};
        return true;
      case Level::document:
      case Level::entry:
      case Level::finished:
        break;
    }
    malformed("has an unexpected shape");
  }

  bool end_object() override {
    if (level_ == Level::entry) {
      addEntry();
      level_ = Level::entries;
    } else {
      level_ = Level::finished;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (level_ == Level::document && key_ == "entries" && !sawEntries_) {
      sawEntries_ = true;
      level_ = Level::entries;
      return true;
    }
    if (level_ == Level::outside) malformed("has an unexpected shape");
    if (level_ == Level::entries) malformed("entry is not an object");
    if (level_ == Level::entry) malformed("entry has unexpected fields");
    if (key_ == "entries") malformed("lists its entries twice");
    malformed("has an unexpected shape");
  }

  bool end_array() override {
    level_ = Level::document;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    malformed("is not valid JSON");
  }

 private:
  enum class Level { outside, document, entries, entry, finished };

  struct Value {
    enum class Kind { other, boolean, integer, text };
    Kind kind = Kind::other;
    std::string text;
    bool flag = false;
    number_integer_t number = 0;
  };

  // An entry's fields as they arrive; judged when the entry closes.
  struct Fields {
    std::optional<Value> path, type, sha256, target, nested;
    bool unknown = false;
  };

  bool scalar(Value value) {
    switch (level_) {
      case Level::document:
        documentField(std::move(value));
        return true;
      case Level::entry:
        entryField(std::move(value));
        return true;
      case Level::entries:
        malformed("entry is not an object");
      case Level::outside:
      case Level::finished:
        break;
    }
    malformed("has an unexpected shape");
  }

  void documentField(Value value) {
    if (key_ == "format") {
      if (sawFormat_ || value.kind != Value::Kind::integer || value.number != kFormat)
        malformed("has an unknown format");
      sawFormat_ = true;
    } else if (key_ == "identifier") {
      if (sawIdentifier_ || value.kind != Value::Kind::text) malformed("lacks an identifier");
      result_.identifier = std::move(value.text);
      if (result_.identifier.empty() || result_.identifier.size() > kMaxIdentifier) malformed("has a bad identifier");
      sawIdentifier_ = true;
    } else {
      malformed("has an unexpected shape");
    }
  }

  void entryField(Value value) {
    std::optional<Value>* slot = nullptr;
    if (key_ == "path") slot = &entry_.path;
    if (key_ == "type") slot = &entry_.type;
    if (key_ == "sha256") slot = &entry_.sha256;
    if (key_ == "target") slot = &entry_.target;
    if (key_ == "nested") slot = &entry_.nested;
    if (slot == nullptr || slot->has_value()) {
      entry_.unknown = true;
      return;
    }
    *slot = std::move(value);
  }

  static std::string& text(std::optional<Value>& field, const char* name) {
    if (!field || field->kind != Value::Kind::text) {
      malformed(std::string("entry lacks the text field \"") + name + "\"");
    }
    return field->text;
  }

  void addEntry() {
    ManifestEntry entry;
    entry.path = std::move(text(entry_.path, "path"));
    if (!isPlainRelativePath(entry.path)) malformed("names an unsafe path");
    if (isReservedPath(entry.path)) malformed("lists the signature directory");
    const std::string& type = text(entry_.type, "type");
    bool extra = entry_.unknown;
    if (type == "file") {
      entry.type = EntryType::file;
      entry.sha256 = std::move(text(entry_.sha256, "sha256"));
      if (!isHexDigest(entry.sha256)) malformed("entry has a malformed digest");
      extra = extra || entry_.target || entry_.nested;
    } else if (type == "symlink") {
      entry.type = EntryType::symlink;
      entry.linkTarget = std::move(text(entry_.target, "target"));
      if (!isContainedLinkTarget(entry.path, entry.linkTarget)) malformed("lists a link that leaves the bundle");
      extra = extra || entry_.sha256 || entry_.nested;
    } else if (type == "directory") {
      entry.type = EntryType::directory;
      if (entry_.nested) {
        if (entry_.nested->kind != Value::Kind::boolean || !entry_.nested->flag)
          malformed("entry has a bad nested flag");
        entry.nested = true;
      }
      extra = extra || entry_.sha256 || entry_.target;
    } else {
      malformed("entry has an unknown type");
    }
    if (extra) malformed("entry has unexpected fields");
    result_.entries.push_back(std::move(entry));
  }

  Level level_ = Level::outside;
  std::string key_;
  Fields entry_;
  bool sawFormat_ = false;
  bool sawIdentifier_ = false;
  bool sawEntries_ = false;
  CodeResources result_;
};

}  // namespace

CodeResources parseCodeResources(std::string_view bytes) {
  if (bytes.size() > kMaxCodeResourcesSize) malformed("is too large");
  ManifestReader reader;
  json::sax_parse(bytes.begin(), bytes.end(), &reader);
  CodeResources result = reader.take();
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

}  // namespace zelkakiv::codesign
