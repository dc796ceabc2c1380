// The CMS reader: a detached signature as a bundle or an executable carries
// it, checked over a fixed content and read for its signer. Whatever the
// bytes, each answers or raises CodeSignatureError.
#include <openssl/bio.h>

#include <cstdint>
#include <cstdlib>

#include "platform/codesign/cms_signature.h"
#include "platform/codesign/code_signature_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv::codesign;
  const std::string_view der(reinterpret_cast<const char*>(data), size);
  static const char kContent[] = "signed content";
  try {
    X509Ptr signer = signerOf(der);
    (void)subjectOrganizationalUnit(signer.get());
    (void)subjectText(signer.get());
  } catch (const CodeSignatureError&) {
  }
  BIO* content = BIO_new_mem_buf(kContent, sizeof kContent - 1);
  if (content == nullptr) std::abort();
  try {
    (void)verifyDetached(der, content);
  } catch (const CodeSignatureError&) {
  }
  BIO_free(content);
  return 0;
}
