// Reading a batch of operation records from JSON: the one shape that the
// standalone batch, the client's batch files and the request channel accept, a
// JSON array of objects whose values are all strings. Reading is streamed, so a
// hostile document never builds deep or large trees in memory, and nothing here
// throws: every refusal is an empty result.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "shared/helper_contract.h"

namespace zelkakiv {

// Follows the parser's events for one array of string-valued objects. Each
// event answers false as soon as the document cannot be such an array. Records
// past `keepAtMost` are checked but not kept. Within a record a repeated key
// keeps its last value, as a JSON object read into a map does.
class BatchBuilder {
 public:
  explicit BatchBuilder(std::size_t keepAtMost) : keepAtMost_(keepAtMost) {}

  bool startArray();
  bool endArray();
  bool startObject();
  bool endObject();
  bool key(std::string&& name);
  bool string(std::string&& value);

  // The array has been closed.
  bool complete() const noexcept { return state_ == State::closed; }
  OperationBatch& batch() noexcept { return batch_; }

 private:
  enum class State { before, inArray, inRecord, closed };
  State state_ = State::before;
  bool haveKey_ = false;
  std::size_t keepAtMost_;
  std::string key_;
  OperationRecord record_;
  OperationBatch batch_;
};

// The batch in `json`, or nothing when it is not JSON (UTF-8, an optional byte
// order mark, no trailing bytes) or not an array of string-valued objects.
// A top-level object is valid JSON but not a batch, so it is refused as well.
std::optional<OperationBatch> parseBatchJson(std::string_view json,
                                             std::size_t keepAtMost = std::numeric_limits<std::size_t>::max());

}  // namespace zelkakiv
