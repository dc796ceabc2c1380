/*
 * Turns kernel random bytes into text. Both name makers draw through fillRandomBytes, so a failed
 * read raises before any name is returned.
 */
#include "platform/posix/random_name.h"

#include <sys/random.h>

#include <array>
#include <cstdio>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"

namespace zelkakiv {

void fillRandomBytes(std::span<unsigned char> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    // getrandom may deliver fewer bytes than asked, so each round continues after those already
    // received.
    const ssize_t n = retryOnInterrupt([&] { return ::getrandom(bytes.data() + got, bytes.size() - got, 0); });
    if (n < 0) throwErrno("cannot read the random source");
    got += static_cast<std::size_t>(n);
  }
}

std::string randomAlphanumeric(std::size_t count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
  // Bytes at or above the largest multiple of the alphabet's size are drawn
  // again, so no character is more likely than another.
  constexpr unsigned kUnbiasedLimit = 256 - 256 % kAlphabetSize;
  std::string name;
  name.reserve(count);
  std::array<unsigned char, 64> pool{};
  while (name.size() < count) {
    fillRandomBytes(pool);
    for (const unsigned char byte : pool) {
      // 256 % 62 is 8, so the limit is 248. Keeping 248 to 255 would give the first eight letters
      // five source bytes each against four for the others.
      if (byte >= kUnbiasedLimit) continue;
      name += kAlphabet[byte % kAlphabetSize];
      if (name.size() == count) break;
    }
  }
  return name;
}

std::string randomUuid() {
  std::array<unsigned char, 16> b{};
  fillRandomBytes(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits are forced, so this digit is 8, 9, A or B: 0xFF becomes 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 32 hex digits, four hyphens and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace zelkakiv
