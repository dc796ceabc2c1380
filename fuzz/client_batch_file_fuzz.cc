// The client's batch-file reader: the file read bounded, then parsed as the
// batch command parses it. Whatever the bytes, it answers a batch or nothing,
// never reads more than one byte past the limit, and a batch it answers
// travels through the request channel unchanged.
#include <cstdint>
#include <cstdlib>

#include "client/batch_input.h"
#include "fuzz/fuzz_input.h"
#include "shared/batch_json.h"
#include "shared/wire_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const UniqueFd file = fuzz::memoryFileWith(bytes);
  const std::optional<std::string> read = client::readBounded(file.get());
  if (!read || *read != bytes.substr(0, Wire::kMaxBatchInputBytes + 1)) std::abort();
  const std::optional<OperationBatch> batch = parseBatchJson(*read);
  if (!batch || batch->size() > kMaxBatchRecords) return 0;
  Wire::Request request;
  request.method = Wire::Method::runBatch;
  request.ops = *batch;
  const std::optional<Wire::Request> carried = Wire::decodeRequest(Wire::encodeRequest(request));
  if (!carried || *carried != request) std::abort();
  return 0;
}
