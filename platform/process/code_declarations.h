// What a signed executable declares about its own code in its embedded
// Info.plist, which its signature covers. "ZKAllowJIT" (boolean true): the
// program generates code at run time (a JavaScript or QML engine, software
// OpenGL), so anonymous executable memory is part of what the maker vouches
// for. Anything else (absent, false, another type, a plist that cannot be
// read) declares nothing. Never throws.
#pragma once

#include <string_view>

#include "platform/process/process_integrity.h"

namespace zelkakiv::process {

inline constexpr std::string_view kAllowJitKey = "ZKAllowJIT";

CodeAllowances declaredAllowances(std::string_view infoPlistXml) noexcept;

}  // namespace zelkakiv::process
