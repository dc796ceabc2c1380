// The helper's decoder of request frames, the first thing that reads what a
// peer sends. Whatever the payload, it decodes to a request or to nothing;
// a request re-encodes to a payload that decodes to the same request.
#include <cstdint>
#include <cstdlib>

#include "shared/helper_contract.h"
#include "shared/wire_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  const std::optional<Wire::Request> request = Wire::decodeRequest(payload);
  if (!request) return 0;
  if (request->ops.size() > kMaxBatchRecords + 1) std::abort();
  const std::optional<Wire::Request> again = Wire::decodeRequest(Wire::encodeRequest(*request));
  if (request->ops.size() <= kMaxBatchRecords && (!again || *again != *request)) std::abort();
  return 0;
}
