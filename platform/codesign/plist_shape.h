// The shape of a property list, judged from its raw bytes before the
// property-list library sees them. The library recurses once per level when
// it builds, converts and frees a list, and a binary list may reference one
// object from many places, which the library expands into copies; so a list
// from signed content must be shallow and small as a tree, not only as bytes.
//
// checkPlistShape raises CodeSignatureError ("<what> is nested too deeply",
// "<what> has too many elements", "<what> has a reference cycle" or "<what> is
// malformed") unless the bytes are an XML list of a strict, well-formed shape
// or a consistent binary list ("bplist00"), in either case at most
// kMaxPlistDepth levels deep and at most kMaxPlistElements elements as a tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelkakiv::codesign {

// Real information property lists nest a handful of levels.
inline constexpr std::size_t kMaxPlistDepth = 32;
inline constexpr std::size_t kMaxPlistElements = 100000;

void checkPlistShape(std::string_view bytes, const std::string& what);

}  // namespace zelkakiv::codesign
