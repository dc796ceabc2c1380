// The appended-signature reader: the trailer of an executable, read from its
// end. Whatever the file, it answers nothing (no marker), a signature that
// lies inside the file, or CodeSignatureError.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "platform/codesign/appended_signature.h"
#include "platform/codesign/code_signature_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const UniqueFd file = fuzz::memoryFileWith(bytes);
  try {
    const auto signature = codesign::readAppendedSignature(file.get(), static_cast<off_t>(size));
    if (!signature) return 0;
    if (signature->signedLength < 0 ||
        static_cast<std::size_t>(signature->signedLength) + signature->der.size() > size) {
      std::abort();
    }
    if (bytes.substr(static_cast<std::size_t>(signature->signedLength), signature->der.size()) != signature->der) {
      std::abort();
    }
  } catch (const codesign::CodeSignatureError&) {
  }
  return 0;
}
