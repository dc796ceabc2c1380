// The signing half of the CMS signature: loading a signing identity and making
// a detached signature. Only the signing tool and test fixtures link it; the
// programs that verify never carry a private-key path.
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/codesign/cms_signature.h"
#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/signing_identity.h"

namespace zelkakiv::codesign {

namespace {

[[noreturn]] void fail(const std::string& what) {
  const std::string detail = takeOpenSslErrors();
  throw CodeSignatureError(detail.empty() ? what : what + " (" + detail + ")");
}

}  // namespace

// The first certificate in the chain file becomes the signer's own and those after it the
// intermediates, so the order in that file matters.
SigningIdentity SigningIdentity::load(const std::string& keyPemPath, const std::string& certChainPemPath) {
  SigningIdentity identity;
  {
    BioPtr in(BIO_new_file(keyPemPath.c_str(), "r"));
    if (!in) fail("cannot read the private key " + keyPemPath);
    identity.key_.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
    if (!identity.key_) fail("cannot read the private key " + keyPemPath);
  }
  BioPtr in(BIO_new_file(certChainPemPath.c_str(), "r"));
  if (!in) fail("cannot read the certificate chain " + certChainPemPath);
  // Each PEM read continues where the last one stopped in the same BIO, so this must come before
  // the loop below.
  identity.certificate_.reset(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!identity.certificate_) fail("cannot read the certificate chain " + certChainPemPath);
  identity.intermediates_.reset(sk_X509_new_null());
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    // The stack owns a certificate only once the push succeeds; until then it must be freed here.
    if (sk_X509_push(identity.intermediates_.get(), cert) <= 0) {
      X509_free(cert);
      fail("out of memory");
    }
  }
  // Running out of certificates ends the loop with an error queued, which would otherwise turn up
  // in the text of a later failure.
  ERR_clear_error();
  if (X509_check_private_key(identity.certificate_.get(), identity.key_.get()) != 1) {
    fail("the private key does not belong to the certificate");
  }
  return identity;
}

// The identity must already hold a matching key and certificate, as load ensures. Errors queued
// earlier are cleared first, so that fail reports only those of this signing.
std::string signDetached(const SigningIdentity& identity, BIO* content) {
  ERR_clear_error();
  // CMS_BINARY keeps line endings as they are; verifyDetached passes it too, and without it here
  // the two digests could differ.
  CmsPtr cms(CMS_sign(identity.certificate(), identity.key(), identity.intermediates(), content,
                      CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) fail("signing failed");
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || i2d_CMS_bio(out.get(), cms.get()) != 1) fail("cannot encode the signature");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // The bytes belong to out, so they are copied before it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace zelkakiv::codesign
