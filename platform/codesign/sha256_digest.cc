/*
 * Converts digests to hex and back, two digits per byte with the high half first.
 */
#include "platform/codesign/sha256_digest.h"

namespace zelkakiv::codesign {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Upper-case digits give -1, so each digest has a single accepted spelling.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string toHex(const Sha256& digest) {
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

std::optional<Sha256> digestFromHex(std::string_view hex) noexcept {
  Sha256 digest{};
  if (hex.size() != digest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // For "a7", high is 10 and low is 7: 10 << 4 | 7 is 167, or 0xa7.
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

}  // namespace zelkakiv::codesign
