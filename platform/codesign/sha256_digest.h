// A SHA-256 digest as bytes, and its form in a manifest: 64 lower-case hex
// digits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelkakiv::codesign {

using Sha256 = std::array<unsigned char, 32>;

std::string toHex(const Sha256& digest);

// The digest that exactly 64 lower-case hex digits spell; nothing otherwise.
std::optional<Sha256> digestFromHex(std::string_view hex) noexcept;

}  // namespace zelkakiv::codesign
