/*
 * Turns one top-level boolean of an XML property list into a CodeAllowances, parsing the text with
 * libplist only when a plain search finds the key's name in it.
 */
#include "platform/process/code_declarations.h"

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zelkakiv::process {

CodeAllowances declaredAllowances(std::string_view infoPlistXml) noexcept {
  CodeAllowances allowances;
  // Most programs declare nothing: their Info.plist is not parsed for it.
  if (infoPlistXml.find(kAllowJitKey) == std::string_view::npos) return allowances;
  plist_t root = nullptr;
  plist_from_xml(infoPlistXml.data(), static_cast<std::uint32_t>(infoPlistXml.size()), &root);
  // Frees the whole tree on each return below; jit is borrowed from it and needs no free of its
  // own.
  const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return allowances;
  const plist_t jit = plist_dict_get_item(root, std::string(kAllowJitKey).c_str());
  if (jit != nullptr && plist_get_node_type(jit) == PLIST_BOOLEAN) {
    std::uint8_t value = 0;
    plist_get_bool_val(jit, &value);
    allowances.anonymousCode = value != 0;
  }
  return allowances;
}

}  // namespace zelkakiv::process
