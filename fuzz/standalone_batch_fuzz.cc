// The standalone batch reader: root's standard input, read bounded and parsed
// as an array of string-valued objects. Whatever the bytes, it answers a
// batch or nothing, and a batch it answers is one the channel can carry.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "helper/core/standalone_batch.h"
#include "shared/batch_json.h"
#include "shared/helper_contract.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const UniqueFd input = fuzz::memoryFileWith(bytes);
  const std::string read = StandaloneBatch::readInput(input.get());
  if (read != bytes.substr(0, StandaloneBatch::kMaxInputBytes + 1)) std::abort();
  const std::optional<OperationBatch> batch = StandaloneBatch::parseBatch(read);
  if (batch && batch->size() > kMaxBatchRecords + 1) std::abort();
  return 0;
}
