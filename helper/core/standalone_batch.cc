#include "helper/core/standalone_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "helper/core/helper_service.h"

namespace zelkakiv::StandaloneBatch {
namespace {

using Json = nlohmann::json;

// Builds the batch while the parser reads, and stops the parse at the first
// event that cannot belong to an array of string-valued objects. Nesting never
// goes deeper than two levels, so a hostile document cannot make it build deep
// trees in memory.
class BatchShape final : public nlohmann::json_sax<Json> {
 public:
  OperationBatch batch;

  bool null() override { return false; }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }

  bool string(string_t& value) override {
    if (depth_ != 2 || !haveKey_) return false;
    // A repeated key keeps its last value, as a JSON object read into a map does.
    record_.insert_or_assign(std::move(key_), std::move(value));
    haveKey_ = false;
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ != 1) return false;  // a top-level object is JSON, but not a batch
    depth_ = 2;
    record_.clear();
    return true;
  }

  bool key(string_t& name) override {
    key_ = std::move(name);
    haveKey_ = true;
    return true;
  }

  bool end_object() override {
    depth_ = 1;
    if (batch.size() <= kMaxBatchRecords) batch.push_back(std::move(record_));
    record_.clear();
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ != 0 || sawArray_) return false;
    depth_ = 1;
    sawArray_ = true;
    return true;
  }

  bool end_array() override {
    depth_ = 0;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool complete() const { return sawArray_ && depth_ == 0; }

 private:
  int depth_ = 0;
  bool sawArray_ = false;
  bool haveKey_ = false;
  std::string key_;
  OperationRecord record_;
};

}  // namespace

bool isStandaloneCommand(int argc, const char* const* argv) noexcept {
  return argc == 2 && argv != nullptr && argv[1] != nullptr && argv[1] == kCommandArgument;
}

std::string readInput(int fd) {
  std::string input;
  std::size_t used = 0;
  for (;;) {
    const std::size_t want = std::min(kReadChunkBytes, kMaxInputBytes + 1 - used);
    input.resize(used + want);
    const ssize_t got = ::read(fd, input.data() + used, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<std::size_t>(got);
    if (used > kMaxInputBytes) break;
  }
  input.resize(used);
  return input;
}

std::optional<OperationBatch> parseBatch(std::string_view input) {
  BatchShape shape;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(input.begin(), input.end(), &shape);
  } catch (...) {
    return std::nullopt;  // any failure of the reader is a refused batch
  }
  if (!parsed || !shape.complete()) return std::nullopt;
  return std::move(shape.batch);
}

void writeMessage(int fd, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
  } catch (...) {
    return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void run() {
  std::optional<OperationBatch> batch;
  {
    const std::string input = readInput(STDIN_FILENO);
    if (input.size() <= kMaxInputBytes) batch = parseBatch(input);
  }
  if (!batch) {
    writeMessage(STDERR_FILENO, kInvalidBatch);
    std::exit(kExitRefused);
  }

  const auto service = HelperService::create([] { return ::geteuid() == 0; });
  service->runBatch(std::move(*batch), [](std::int32_t status, const std::string& message) {
    if (!message.empty()) writeMessage(STDERR_FILENO, message);
    std::exit(status == 0 ? kExitSuccess : kExitBatchFailed);
  });

  // The batch runs on the work queue; its reply ends the process.
  for (;;) ::pause();
}

}  // namespace zelkakiv::StandaloneBatch
