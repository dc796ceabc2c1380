#include "platform/codesign/cms_signature.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/codesign/build_identity.h"
#include "platform/codesign/code_signature_error.h"

namespace zelkakiv::codesign {

namespace {

[[noreturn]] void fail(const std::string& what) {
  const std::string detail = takeOpenSslErrors();
  throw CodeSignatureError(detail.empty() ? what : what + " (" + detail + ")");
}

BioPtr memoryReader(std::string_view bytes) {
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) fail("out of memory");
  return bio;
}

CmsPtr parseSignature(std::string_view der) {
  ERR_clear_error();
  if (der.empty()) throw CodeSignatureError("signature is empty");
  if (der.size() > kMaxSignatureSize) throw CodeSignatureError("signature is too large");
  BioPtr in = memoryReader(der);
  CmsPtr cms(d2i_CMS_bio(in.get(), nullptr));
  if (!cms) fail("signature is malformed");
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
    throw CodeSignatureError("signature is not SignedData");
  if (CMS_is_detached(cms.get()) != 1) throw CodeSignatureError("signature is not detached");
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
    throw CodeSignatureError("signature must have exactly one signer");
  }
  return cms;
}

// The digest is fixed here, never taken from the signature: a signer (or
// whoever reuses an old signature) must not be able to fall back to a digest
// in which collisions can be made, since the signature vouches for nothing
// stronger than its digest.
void requireSha256(CMS_ContentInfo* cms) {
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  X509_ALGOR* digest = nullptr;
  CMS_SignerInfo_get0_algs(info, nullptr, nullptr, &digest, nullptr);
  const ASN1_OBJECT* oid = nullptr;
  if (digest != nullptr) X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
  if (oid == nullptr || OBJ_obj2nid(oid) != NID_sha256)
    throw CodeSignatureError("signature uses a digest other than SHA-256");
}

X509StorePtr loadTrustStore() {
  X509StorePtr store(X509_STORE_new());
  if (!store) fail("out of memory");
  const std::string_view pem = BuildIdentity::trustAnchorsPem();
  BioPtr in = memoryReader(pem);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509Ptr owned(cert);
    if (X509_STORE_add_cert(store.get(), cert) != 1) fail("cannot load the trust anchors");
    ++count;
  }
  ERR_clear_error();  // the end of the PEM stream leaves a "no start line" error
  if (count == 0) throw CodeSignatureError("this build has no trust anchor");
  return store;
}

// The anchors are constants of the build, so the store is built once per
// process rather than parsed from PEM for every signature. It is never
// changed after it is built: verifications on several threads only read it
// (OpenSSL locks a store's lookups itself). Should building it fail, the next
// call tries again.
X509_STORE* trustStore() {
  static const X509StorePtr store = loadTrustStore();
  return store.get();
}

bool chainsToAnchor(X509* leaf, STACK_OF(X509) * untrusted) {
  X509StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), trustStore(), leaf, untrusted) != 1) fail("out of memory");
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

VerifiedSignature verifyDetached(std::string_view der, BIO* content) {
  CmsPtr cms = parseSignature(der);
  requireSha256(cms.get());
  // The signature and the content digest are checked here; the chain is
  // judged below against this build's own anchors only, never against the
  // system's certificate store.
  //
  // CMS_verify copies the content of a memory BIO into a BIO of its own and
  // leaks that copy when it cannot set up the signature's digests (OpenSSL
  // 3.0), which a malformed signature in a bundle would repeat in the daemon
  // at will. Behind a pass-through filter the content is read where it is.
  BioPtr passThrough(BIO_new(BIO_f_null()));
  if (!passThrough) fail("cannot read the signed content");
  BIO_push(passThrough.get(), content);
  const int verified =
      CMS_verify(cms.get(), nullptr, nullptr, passThrough.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY);
  BIO_pop(passThrough.get());
  if (verified != 1) fail("signature does not match the signed content");
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  if (signers == nullptr || sk_X509_num(signers) != 1) {
    sk_X509_free(signers);
    throw CodeSignatureError("signature must have exactly one signer");
  }
  VerifiedSignature result;
  result.leaf.reset(sk_X509_value(signers, 0));
  X509_up_ref(result.leaf.get());
  sk_X509_free(signers);
  X509StackPtr embedded(CMS_get1_certs(cms.get()));
  result.anchored = chainsToAnchor(result.leaf.get(), embedded.get());
  return result;
}

X509Ptr signerOf(std::string_view der) {
  CmsPtr cms = parseSignature(der);
  // Matches the signer info against the embedded certificates without judging them.
  X509StackPtr embedded(CMS_get1_certs(cms.get()));
  CMS_SignerInfo* info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
  if (info == nullptr) throw CodeSignatureError("signature has no signer");
  for (int i = 0; embedded && i < sk_X509_num(embedded.get()); ++i) {
    X509* cert = sk_X509_value(embedded.get(), i);
    if (CMS_SignerInfo_cert_cmp(info, cert) == 0) {
      X509_up_ref(cert);
      return X509Ptr(cert);
    }
  }
  throw CodeSignatureError("signature does not carry its signer's certificate");
}

std::string subjectOrganizationalUnit(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  if (len < 0) return {};
  std::string value(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return value;
}

std::string subjectText(const X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out) return {};
  X509_NAME_print_ex(out.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace zelkakiv::codesign
