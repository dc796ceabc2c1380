// Detached CMS (PKCS#7 SignedData, DER) signatures: made with a SigningIdentity,
// checked against the trust anchors of this build. The CMS layer is where
// outside bytes are parsed, so every input is size-capped and every fault is a
// CodeSignatureError, never a crash.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/codesign/openssl_types.h"
#include "platform/codesign/signing_identity.h"

namespace zelkakiv::codesign {

// Larger signatures are refused before they are parsed.
inline constexpr std::size_t kMaxSignatureSize = 256 * 1024;

// Signs everything content yields; returns the DER signature. Raises CodeSignatureError.
std::string signDetached(const SigningIdentity& identity, BIO* content);

struct VerifiedSignature {
  X509Ptr leaf;           // the one signer's certificate
  bool anchored = false;  // its chain ends at a trust anchor of this build
};

// Checks that der is a well-formed detached SHA-256 signature by exactly one
// signer over exactly what content yields. Chain trust is reported, not demanded.
// Raises CodeSignatureError.
VerifiedSignature verifyDetached(std::string_view der, BIO* content);

// The signer's certificate of der without checking anything (for display).
// Raises CodeSignatureError when der is not a signature.
X509Ptr signerOf(std::string_view der);

// The organisational unit of cert's subject (its team), or empty.
std::string subjectOrganizationalUnit(const X509* cert);
std::string subjectText(const X509* cert);

}  // namespace zelkakiv::codesign
