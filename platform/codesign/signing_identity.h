// SigningIdentity: the key and certificate chain that code is signed with, as
// the signing tool and test fixtures load them from PEM files.
#pragma once

#include <string>

#include "platform/codesign/openssl_types.h"

namespace zelkakiv::codesign {

// A private key and its certificate chain (leaf first). load raises
// CodeSignatureError when a file is unreadable or the key does not match the leaf.
class SigningIdentity {
 public:
  static SigningIdentity load(const std::string& keyPemPath, const std::string& certChainPemPath);

  EVP_PKEY* key() const noexcept { return key_.get(); }
  X509* certificate() const noexcept { return certificate_.get(); }
  STACK_OF(X509) * intermediates() const noexcept { return intermediates_.get(); }

 private:
  SigningIdentity() = default;
  EvpPkeyPtr key_;
  X509Ptr certificate_;
  X509StackPtr intermediates_;
};

}  // namespace zelkakiv::codesign
