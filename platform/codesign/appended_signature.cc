/*
 * Reads and builds the signature trailer at the end of a file. The reader works backwards from the
 * end: marker, info block, then the DER bytes whose start follows from the recorded length. The
 * encoder emits the same three parts in file order, so its output placed after the signed bytes
 * can be read back. The DER content itself is not parsed here.
 */
#include "platform/codesign/appended_signature.h"

#include <array>
#include <cstdint>

#include "platform/codesign/cms_signature.h"
#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/read_exactly.h"

namespace zelkakiv::codesign {

namespace {

constexpr std::size_t kInfoSize = 12;
constexpr std::uint8_t kIdTypePkcs7 = 2;

}  // namespace

std::optional<AppendedSignature> readAppendedSignature(int fd, off_t fileSize) {
  const auto trailer = static_cast<off_t>(kInfoSize + kAppendedSignatureMarker.size());
  if (fileSize < static_cast<off_t>(kAppendedSignatureMarker.size())) return std::nullopt;
  std::string marker(kAppendedSignatureMarker.size(), '\0');
  readExactly(fd, marker.data(), marker.size(), fileSize - static_cast<off_t>(marker.size()));
  if (marker != kAppendedSignatureMarker) return std::nullopt;
  // Checked only once the marker matched: a 30-byte file ending in the 28-byte marker throws,
  // while one without it is merely unsigned.
  if (fileSize < trailer) throw CodeSignatureError("appended signature is truncated");

  std::array<char, kInfoSize> info{};
  readExactly(fd, info.data(), info.size(), fileSize - trailer);
  // The cast to unsigned keeps bytes of 0x80 and above from being sign-extended when the length is
  // assembled.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(info[i]); };
  // algo, hash, signer_len, key_id_len and the padding are unused for PKCS#7
  // and must be zero, as the kernel demands.
  if (byte(2) != kIdTypePkcs7 || byte(0) != 0 || byte(1) != 0 || byte(3) != 0 || byte(4) != 0 || byte(5) != 0 ||
      byte(6) != 0 || byte(7) != 0) {
    throw CodeSignatureError("appended signature has an unknown format");
  }
  const std::uint32_t length = (std::uint32_t{byte(8)} << 24) | (std::uint32_t{byte(9)} << 16) |
                               (std::uint32_t{byte(10)} << 8) | std::uint32_t{byte(11)};
  // Bounds the length taken from the file before it sizes a buffer.
  if (length == 0 || length > kMaxSignatureSize) throw CodeSignatureError("appended signature has a bad length");
  if (static_cast<off_t>(length) > fileSize - trailer) throw CodeSignatureError("appended signature is truncated");

  AppendedSignature result;
  // Cannot be negative after the check above. With 1000 bytes and a length of 300, 1000 - 40 - 300
  // gives 660, which is also the DER's offset.
  result.signedLength = fileSize - trailer - static_cast<off_t>(length);
  result.der.resize(length);
  readExactly(fd, result.der.data(), length, result.signedLength);
  return result;
}

// The reader accepts the result only if der is non-empty and at most kMaxSignatureSize; neither is
// checked here.
std::string encodeAppendedSignature(std::string_view der) {
  const auto length = static_cast<std::uint32_t>(der.size());
  std::string out(der);
  const char info[kInfoSize] = {0,
                                0,
                                static_cast<char>(kIdTypePkcs7),
                                0,
                                0,
                                0,
                                0,
                                0,
                                static_cast<char>(length >> 24),
                                static_cast<char>((length >> 16) & 0xff),
                                static_cast<char>((length >> 8) & 0xff),
                                static_cast<char>(length & 0xff)};
  out.append(info, kInfoSize);
  out.append(kAppendedSignatureMarker);
  return out;
}

}  // namespace zelkakiv::codesign
