#include "shared/batch_json.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace zelkakiv {
namespace {

using Json = nlohmann::json;

// Everything but the events of an array of string-valued objects ends the parse.
class BatchDocument final : public nlohmann::json_sax<Json> {
 public:
  explicit BatchDocument(BatchBuilder& builder) : builder_(builder) {}

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& value) override { return builder_.string(std::move(value)); }
  bool start_object(std::size_t) override { return builder_.startObject(); }
  bool key(string_t& name) override { return builder_.key(std::move(name)); }
  bool end_object() override { return builder_.endObject(); }
  bool start_array(std::size_t) override { return builder_.startArray(); }
  bool end_array() override { return builder_.endArray(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  BatchBuilder& builder_;
};

}  // namespace

bool BatchBuilder::startArray() {
  if (state_ != State::before) return false;
  state_ = State::inArray;
  return true;
}

bool BatchBuilder::endArray() {
  if (state_ != State::inArray) return false;
  state_ = State::closed;
  return true;
}

bool BatchBuilder::startObject() {
  if (state_ != State::inArray) return false;
  state_ = State::inRecord;
  record_.clear();
  haveKey_ = false;
  return true;
}

bool BatchBuilder::endObject() {
  if (state_ != State::inRecord) return false;
  state_ = State::inArray;
  if (batch_.size() < keepAtMost_) batch_.push_back(std::move(record_));
  record_.clear();
  return true;
}

bool BatchBuilder::key(std::string&& name) {
  if (state_ != State::inRecord) return false;
  key_ = std::move(name);
  haveKey_ = true;
  return true;
}

bool BatchBuilder::string(std::string&& value) {
  if (state_ != State::inRecord || !haveKey_) return false;
  // The reader's buffer grew by doubling while it read the text, and a kept
  // record would hold up to twice its length: keep exactly the text. The
  // freed buffer serves the next text the reader reads.
  value.shrink_to_fit();
  record_.insert_or_assign(std::move(key_), std::move(value));
  haveKey_ = false;
  return true;
}

std::optional<OperationBatch> parseBatchJson(std::string_view json, std::size_t keepAtMost) {
  BatchBuilder builder(keepAtMost);
  BatchDocument document(builder);
  bool parsed = false;
  try {
    parsed = Json::sax_parse(json.begin(), json.end(), &document);
  } catch (const std::exception&) {
    return std::nullopt;  // any failure of the reader is a refused batch
  }
  if (!parsed || !builder.complete()) return std::nullopt;
  return std::move(builder.batch());
}

}  // namespace zelkakiv
