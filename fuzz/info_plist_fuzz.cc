// The property-list reader, shape bound first: an information property list
// from signed content, XML or binary. Whatever the bytes, it answers a
// dictionary's keys or raises CodeSignatureError, and the library is never
// handed a list too deep or too large as a tree.
#include <cstdint>
#include <cstdlib>

#include "platform/codesign/code_signature_error.h"
#include "platform/codesign/info_plist.h"
#include "platform/codesign/plist_shape.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv::codesign;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    checkPlistShape(bytes, "the list");
  } catch (const CodeSignatureError&) {
  }
  try {
    (void)parseInfoPlist(bytes);
  } catch (const CodeSignatureError&) {
  }
  return 0;
}
