#include "platform/codesign/code_resources.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "platform/codesign/code_signature_error.h"

namespace zelkakiv::codesign {

namespace {

using nlohmann::json;

constexpr int kFormat = 1;
constexpr std::size_t kMaxName = 255;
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

template <typename Fn>
bool eachComponent(std::string_view path, Fn&& fn) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!fn(part)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool isOrdinaryName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxName && name != "." && name != ".." &&
         name.find('\0') == std::string_view::npos;
}

bool isHexDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The manifest never lists the signature directory of its own bundle.
bool isReservedPath(std::string_view path) {
  const std::string reserved = std::string(kContentsDirectory) + "/" + std::string(kSignatureDirectory);
  return path == reserved || (path.size() > reserved.size() && path.substr(0, reserved.size()) == reserved &&
                              path[reserved.size()] == '/');
}

[[noreturn]] void malformed(const std::string& why) { throw CodeSignatureError("CodeResources " + why); }

const std::string& stringField(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) malformed(std::string("entry lacks the text field \"") + key + "\"");
  return it->get_ref<const std::string&>();
}

}  // namespace

bool isPlainRelativePath(std::string_view path) noexcept {
  if (path.empty() || path.size() > kMaxRelativePath || path.front() == '/') return false;
  return eachComponent(path, [](std::string_view part) { return isOrdinaryName(part); });
}

bool isContainedLinkTarget(std::string_view linkPath, std::string_view target) noexcept {
  if (target.empty() || target.size() > kMaxRelativePath || target.front() == '/') return false;
  if (!isPlainRelativePath(linkPath)) return false;
  // The link's own directory lies this many levels below the bundle.
  const auto depth = static_cast<std::size_t>(std::count(linkPath.begin(), linkPath.end(), '/'));
  std::size_t ups = 0;
  bool inNames = false;
  return eachComponent(target, [&](std::string_view part) {
    if (part == "..") {
      if (inNames) return false;  // ".." after a name could climb out through another link
      return ++ups <= depth;
    }
    inNames = true;
    return isOrdinaryName(part);
  });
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

CodeResources parseCodeResources(std::string_view bytes) {
  if (bytes.size() > kMaxCodeResourcesSize) malformed("is too large");
  json document;
  try {
    document = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception&) {
    malformed("is not valid JSON");
  }
  if (!document.is_object() || document.size() != 3) malformed("has an unexpected shape");
  const auto format = document.find("format");
  if (format == document.end() || !format->is_number_integer() || format->get<int>() != kFormat) {
    malformed("has an unknown format");
  }
  const auto identifier = document.find("identifier");
  if (identifier == document.end() || !identifier->is_string()) malformed("lacks an identifier");
  const auto entries = document.find("entries");
  if (entries == document.end() || !entries->is_array()) malformed("lacks its entries");
  if (entries->size() > kMaxBundleEntries) malformed("lists too many entries");

  CodeResources result;
  result.identifier = identifier->get<std::string>();
  if (result.identifier.empty() || result.identifier.size() > kMaxIdentifier) malformed("has a bad identifier");
  std::unordered_set<std::string> seen;
  result.entries.reserve(entries->size());
  for (const json& item : *entries) {
    if (!item.is_object()) malformed("entry is not an object");
    ManifestEntry entry;
    entry.path = stringField(item, "path");
    if (!isPlainRelativePath(entry.path)) malformed("names an unsafe path");
    if (isReservedPath(entry.path)) malformed("lists the signature directory");
    if (!seen.insert(entry.path).second) malformed("lists a path twice");
    const std::string& type = stringField(item, "type");
    std::size_t expectedKeys = 2;
    if (type == "file") {
      entry.type = EntryType::file;
      entry.sha256 = stringField(item, "sha256");
      if (!isHexDigest(entry.sha256)) malformed("entry has a malformed digest");
      ++expectedKeys;
    } else if (type == "symlink") {
      entry.type = EntryType::symlink;
      entry.linkTarget = stringField(item, "target");
      if (!isContainedLinkTarget(entry.path, entry.linkTarget)) malformed("lists a link that leaves the bundle");
      ++expectedKeys;
    } else if (type == "directory") {
      entry.type = EntryType::directory;
      const auto nested = item.find("nested");
      if (nested != item.end()) {
        if (!nested->is_boolean() || !nested->get<bool>()) malformed("entry has a bad nested flag");
        entry.nested = true;
        ++expectedKeys;
      }
    } else {
      malformed("entry has an unknown type");
    }
    if (item.size() != expectedKeys) malformed("entry has unexpected fields");
    result.entries.push_back(std::move(entry));
  }
  return result;
}

}  // namespace zelkakiv::codesign
