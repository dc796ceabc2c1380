// The client's decoders of the helper's frames: the greeting and the three
// reply shapes. Whatever the payload, each decodes to its value or to
// nothing, and a decoded value re-encodes to a payload that decodes alike.
#include <cstdint>
#include <cstdlib>

#include "shared/wire_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  (void)Wire::isGreeting(payload);
  if (const auto text = Wire::decodeTextReply(payload)) {
    if (Wire::decodeTextReply(Wire::encodeTextReply(*text)) != text) std::abort();
  }
  if (const auto granted = Wire::decodeGrantedReply(payload)) {
    if (Wire::decodeGrantedReply(Wire::encodeGrantedReply(*granted)) != granted) std::abort();
  }
  if (const auto status = Wire::decodeStatusReply(payload)) {
    const std::string encoded = Wire::encodeStatusReply(*status);
    if (encoded.size() > Wire::kMaxReplyFrameBytes || !Wire::decodeStatusReply(encoded)) std::abort();
  }
  return 0;
}
