// Reading information property lists (XML or binary) with libplist. Only the
// keys code signing needs are extracted. parseInfoPlist raises
// CodeSignatureError when the bytes are not a property-list dictionary, or when
// their shape is too deep or too large to hand to the library (plist_shape.h).
#pragma once

#include <string>
#include <string_view>

namespace zelkakiv::codesign {

inline constexpr std::size_t kMaxInfoPlistSize = 1024 * 1024;

struct InfoPlist {
  std::string identifier;  // CFBundleIdentifier, empty if absent
  std::string executable;  // CFBundleExecutable, empty if absent
  std::string xml;         // the whole list as XML
};

InfoPlist parseInfoPlist(std::string_view bytes);

}  // namespace zelkakiv::codesign
