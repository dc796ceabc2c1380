// The appended signature of an executable, in the layout of Linux kernel
// module signatures: the signed bytes, then the PKCS#7 DER signature, then the
// 12-byte big-endian info block (id type 2 = PKCS#7, signature length), then
// the marker "~Module signature appended~\n". readAppendedSignature returns
// nullopt when the marker is absent and raises CodeSignatureError when the
// trailer is truncated, inconsistent or oversized.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelkakiv::codesign {

inline constexpr std::string_view kAppendedSignatureMarker = "~Module signature appended~\n";

struct AppendedSignature {
  off_t signedLength = 0;  // the bytes the signature covers: [0, signedLength)
  std::string der;
};

std::optional<AppendedSignature> readAppendedSignature(int fd, off_t fileSize);

// The trailer to append after the signed bytes.
std::string encodeAppendedSignature(std::string_view der);

}  // namespace zelkakiv::codesign
