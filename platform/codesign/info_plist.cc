#include "platform/codesign/info_plist.h"

#include <plist/plist.h>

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

std::string stringValue(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
  char* value = nullptr;
  plist_get_string_val(node, &value);
  if (value == nullptr) return {};
  std::string result(value);
  std::free(value);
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
