#include "platform/codesign/info_plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/plist_shape.h"

namespace zelkakiv::codesign {

namespace {

struct PlistDeleter {
  void operator()(plist_t p) const noexcept { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// The library asserts, and so aborts the whole process, when asked for a copy
// of a string that holds a NUL byte (which a binary list can carry); its
// pointer form answers the length instead, and such a string is refused.
std::string stringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  std::uint64_t length = 0;
  const char* value = plist_get_string_ptr(node, &length);
  if (value == nullptr) return {};
  std::string result(value, static_cast<std::size_t>(length));
  if (result.find('\0') != std::string::npos) throw CodeSignatureError("Info.plist holds a string with a NUL byte");
  return result;
}

}  // namespace

InfoPlist parseInfoPlist(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxInfoPlistSize) throw CodeSignatureError("Info.plist is empty or too large");
  // The library recurses per level while it builds, converts and frees the
  // list: its shape is judged first, on the raw bytes.
  checkPlistShape(bytes, "Info.plist");
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    throw CodeSignatureError("Info.plist is not a property-list dictionary");
  }
  InfoPlist info;
  info.identifier = stringValue(root.get(), "CFBundleIdentifier");
  info.executable = stringValue(root.get(), "CFBundleExecutable");
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(root.get(), &xml, &length);
  if (xml != nullptr) {
    info.xml.assign(xml, length);
    plist_to_xml_free(xml);
  }
  return info;
}

}  // namespace zelkakiv::codesign
