#include "shared/wire_codec.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "shared/batch_json.h"

namespace zelkakiv::Wire {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kGreetingField = "service";

// Compact, UTF-8 kept as is; a byte sequence that is not UTF-8 becomes U+FFFD
// instead of making the encoder throw.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// One field of a decoded envelope.
struct Field {
  enum class Kind { text, integer, boolean, batch } kind = Kind::text;
  std::string text;
  std::int64_t integer = 0;
  bool boolean = false;
};

// Reads one flat JSON object whose values are texts, integers, booleans or (for
// any key) an array of string-valued objects. Repeated keys, nesting of any
// other kind, floats and nulls end the parse.
class Envelope final : public nlohmann::json_sax<Json> {
 public:
  std::map<std::string, Field, std::less<>> fields;
  OperationBatch ops;

  bool complete() const noexcept { return state_ == State::closed; }

  bool null() override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool binary(binary_t&) override { return false; }

  bool boolean(bool value) override {
    Field field;
    field.kind = Field::Kind::boolean;
    field.boolean = value;
    return store(std::move(field));
  }

  bool number_integer(number_integer_t value) override {
    Field field;
    field.kind = Field::Kind::integer;
    field.integer = value;
    return store(std::move(field));
  }

  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) return false;
    return number_integer(static_cast<number_integer_t>(value));
  }

  bool string(string_t& value) override {
    if (batch_) return batch_->string(std::move(value));
    Field field;
    field.text = std::move(value);
    return store(std::move(field));
  }

  bool start_object(std::size_t) override {
    if (batch_) return batch_->startObject();
    if (state_ != State::before) return false;
    state_ = State::open;
    return true;
  }

  bool key(string_t& name) override {
    if (batch_) return batch_->key(std::move(name));
    if (state_ != State::open || fields.find(name) != fields.end()) return false;
    pending_ = std::move(name);
    havePending_ = true;
    return true;
  }

  bool end_object() override {
    if (batch_) return batch_->endObject();
    if (state_ != State::open) return false;
    state_ = State::closed;
    return true;
  }

  bool start_array(std::size_t) override {
    if (batch_ || state_ != State::open || !havePending_ || sawBatch_) return false;
    batch_.emplace(kMaxBatchRecords + 1);
    return batch_->startArray();
  }

  bool end_array() override {
    if (!batch_ || !batch_->endArray()) return false;
    ops = std::move(batch_->batch());
    batch_.reset();
    sawBatch_ = true;
    Field field;
    field.kind = Field::Kind::batch;
    return store(std::move(field));
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool store(Field&& field) {
    if (state_ != State::open || !havePending_) return false;
    fields.emplace(std::move(pending_), std::move(field));
    havePending_ = false;
    return true;
  }

  enum class State { before, open, closed };
  State state_ = State::before;
  bool havePending_ = false;
  bool sawBatch_ = false;
  std::string pending_;
  std::optional<BatchBuilder> batch_;
};

// Walks a frame that is read once, front to back (the JSON reader keeps what
// it still needs in buffers of its own), and hands the whole pages it has
// passed back to the kernel: a large frame and the records decoded from it
// are then never both whole in memory. Only pages that lie entirely inside
// the frame's bytes already read are released; they read as zeros afterwards,
// and nothing reads them again before the frame is freed.
class ReleasingCursor {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReleasingCursor() = default;
  ReleasingCursor(const char* at, std::uintptr_t* releasedUpTo) : at_(at), releasedUpTo_(releasedUpTo) {}

  const char& operator*() const { return *at_; }
  ReleasingCursor& operator++() {
    ++at_;
    const auto here = reinterpret_cast<std::uintptr_t>(at_);
    if (releasedUpTo_ != nullptr && here - *releasedUpTo_ >= kReleaseStep) release(here);
    return *this;
  }
  ReleasingCursor operator++(int) {
    ReleasingCursor before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const ReleasingCursor& a, const ReleasingCursor& b) { return a.at_ == b.at_; }

 private:
  static constexpr std::uintptr_t kReleaseStep = 256 << 10;

  void release(std::uintptr_t here) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t from = (*releasedUpTo_ + page - 1) & ~(page - 1);
    const std::uintptr_t to = here & ~(page - 1);
    if (to <= from) return;
    // Failing to release only keeps the memory a little longer.
    (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    // The page under `here` is still being read: the next release starts with it.
    *releasedUpTo_ = to;
  }

  const char* at_ = nullptr;
  std::uintptr_t* releasedUpTo_ = nullptr;
};

template <typename Iterator>
std::optional<Envelope> parseEnvelope(std::string_view payload, Iterator first, Iterator last) {
  // The JSON reader skips a leading byte order mark; a frame carries none.
  if (payload.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Envelope envelope;
  bool parsed = false;
  try {
    parsed = Json::sax_parse(first, last, &envelope);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!parsed || !envelope.complete()) return std::nullopt;
  return envelope;
}

std::optional<Envelope> parseEnvelope(std::string_view payload) {
  return parseEnvelope(payload, payload.begin(), payload.end());
}

// The field `name` when the envelope has it with the given kind.
const Field* field(const Envelope& envelope, std::string_view name, Field::Kind kind) {
  const auto found = envelope.fields.find(name);
  if (found == envelope.fields.end() || found->second.kind != kind) return nullptr;
  return &found->second;
}

constexpr std::pair<Method, std::string_view> kMethods[] = {
    {Method::ping, "ping"},
    {Method::installPkg, "installPkg"},
    {Method::copyBundle, "copyBundle"},
    {Method::removeBundle, "removeBundle"},
    {Method::runBatch, "runBatch"},
    {Method::version, "version"},
    {Method::selfTerminate, "selfTerminate"},
    {Method::attest, "attest"},
    {Method::issueTicket, "issueTicket"},
};

std::optional<Method> methodNamed(std::string_view name) {
  for (const auto& [method, text] : kMethods) {
    if (text == name) return method;
  }
  return std::nullopt;
}

// Reads the text fields `names` into the given places; false unless each is
// present as a text and the envelope holds nothing but them and "method".
bool takeTexts(const Envelope& envelope, std::initializer_list<std::pair<std::string_view, std::string*>> names) {
  if (envelope.fields.size() != names.size() + 1) return false;
  for (const auto& [name, place] : names) {
    const Field* found = field(envelope, name, Field::Kind::text);
    if (found == nullptr) return false;
    *place = found->text;
  }
  return true;
}

}  // namespace

std::string_view methodName(Method method) noexcept {
  for (const auto& [candidate, text] : kMethods) {
    if (candidate == method) return text;
  }
  return {};
}

bool isGated(Method method) noexcept {
  switch (method) {
    case Method::selfTerminate:
    case Method::installPkg:
    case Method::copyBundle:
    case Method::removeBundle:
    case Method::runBatch:
      return true;
    default:
      return false;
  }
}

std::string encodeRequest(const Request& request) {
  if (request.method == Method::runBatch) {
    // Record by record: a batch of a million small records never becomes one
    // JSON tree in memory. The bytes are those of the whole object dumped at
    // once (keys in order: "method", then "ops").
    std::string encoded = R"({"method":"runBatch","ops":[)";
    for (std::size_t i = 0; i < request.ops.size(); ++i) {
      if (i > 0) encoded += ',';
      encoded += dump(Json(request.ops[i]));
    }
    encoded += "]";
    if (!request.ticket.empty()) encoded += ",\"ticket\":" + dump(Json(request.ticket));
    encoded += "}";
    return encoded;
  }
  Json json = Json::object();
  json["method"] = methodName(request.method);
  switch (request.method) {
    case Method::installPkg:
    case Method::removeBundle:
      json["path"] = request.path;
      break;
    case Method::copyBundle:
      json["source"] = request.source;
      json["destination"] = request.destination;
      break;
    case Method::issueTicket:
      json["child"] = request.child;
      break;
    default:
      break;
  }
  if (isGated(request.method) && !request.ticket.empty()) json["ticket"] = request.ticket;
  return dump(json);
}

namespace {

std::optional<Request> requestOf(std::optional<Envelope> envelope);

}  // namespace

std::optional<Request> decodeRequest(std::string_view payload) { return requestOf(parseEnvelope(payload)); }

std::optional<Request> decodeConsumedRequest(std::string&& payload) {
  std::string frame = std::move(payload);
  std::uintptr_t releasedUpTo = reinterpret_cast<std::uintptr_t>(frame.data());
  const ReleasingCursor first(frame.data(), &releasedUpTo);
  const ReleasingCursor last(frame.data() + frame.size(), nullptr);
  std::optional<Envelope> envelope = parseEnvelope(frame, first, last);
  frame = std::string();
  return requestOf(std::move(envelope));
}

namespace {

std::optional<Request> requestOf(std::optional<Envelope> envelope) {
  if (!envelope) return std::nullopt;
  const Field* name = field(*envelope, "method", Field::Kind::text);
  if (name == nullptr) return std::nullopt;
  const std::optional<Method> method = methodNamed(name->text);
  if (!method) return std::nullopt;

  Request request;
  request.method = *method;
  // A gated request's ticket is taken out first; the rest must then be
  // exactly the method's own shape. An empty ticket is no ticket, and is
  // refused as a shape the encoder never makes.
  if (isGated(*method)) {
    if (const auto found = envelope->fields.find("ticket"); found != envelope->fields.end()) {
      if (found->second.kind != Field::Kind::text || found->second.text.empty()) return std::nullopt;
      request.ticket = std::move(found->second.text);
      envelope->fields.erase(found);
    }
  }
  bool shaped = false;
  switch (*method) {
    case Method::ping:
    case Method::version:
    case Method::selfTerminate:
    case Method::attest:
      shaped = takeTexts(*envelope, {});
      break;
    case Method::issueTicket:
      shaped = takeTexts(*envelope, {{"child", &request.child}});
      break;
    case Method::installPkg:
    case Method::removeBundle:
      shaped = takeTexts(*envelope, {{"path", &request.path}});
      break;
    case Method::copyBundle:
      shaped = takeTexts(*envelope, {{"source", &request.source}, {"destination", &request.destination}});
      break;
    case Method::runBatch:
      shaped = envelope->fields.size() == 2 && field(*envelope, "ops", Field::Kind::batch) != nullptr;
      request.ops = std::move(envelope->ops);
      break;
  }
  if (!shaped) return std::nullopt;
  return request;
}

}  // namespace

std::string encodeGreeting() { return dump(Json{{std::string(kGreetingField), kZelKaKivHelperMachServiceName}}); }

bool isGreeting(std::string_view payload) {
  const std::optional<Envelope> envelope = parseEnvelope(payload);
  if (!envelope || envelope->fields.size() != 1) return false;
  const Field* service = field(*envelope, kGreetingField, Field::Kind::text);
  return service != nullptr && service->text == kZelKaKivHelperMachServiceName;
}

std::string encodeTextReply(std::string_view text) { return dump(Json{{"text", text}}); }

std::optional<std::string> decodeTextReply(std::string_view payload) {
  const std::optional<Envelope> envelope = parseEnvelope(payload);
  if (!envelope || envelope->fields.size() != 1) return std::nullopt;
  const Field* text = field(*envelope, "text", Field::Kind::text);
  if (text == nullptr) return std::nullopt;
  return text->text;
}

std::string encodeGrantedReply(bool granted) { return dump(Json{{"granted", granted}}); }

std::optional<bool> decodeGrantedReply(std::string_view payload) {
  const std::optional<Envelope> envelope = parseEnvelope(payload);
  if (!envelope || envelope->fields.size() != 1) return std::nullopt;
  const Field* granted = field(*envelope, "granted", Field::Kind::boolean);
  if (granted == nullptr) return std::nullopt;
  return granted->boolean;
}

std::string encodeStatusReply(const Reply& reply) {
  const auto encode = [&](std::string_view message) {
    return dump(Json{{"status", reply.status}, {"message", message}});
  };
  std::string encoded = encode(reply.message);
  if (encoded.size() <= kMaxReplyFrameBytes) return encoded;
  // Escaping can make a byte six ("\u001f"), so a sixth of the frame always fits.
  constexpr std::string_view kCut = " [message cut to fit the reply]";
  std::size_t keep = kMaxReplyFrameBytes / 6 - kCut.size() - 64;
  while (keep > 0 && (static_cast<unsigned char>(reply.message[keep]) & 0xC0) == 0x80) --keep;
  std::string shortened = reply.message.substr(0, keep);
  shortened += kCut;
  return encode(shortened);
}

std::optional<Reply> decodeStatusReply(std::string_view payload) {
  const std::optional<Envelope> envelope = parseEnvelope(payload);
  if (!envelope || envelope->fields.size() != 2) return std::nullopt;
  const Field* status = field(*envelope, "status", Field::Kind::integer);
  const Field* message = field(*envelope, "message", Field::Kind::text);
  if (status == nullptr || message == nullptr) return std::nullopt;
  if (status->integer < std::numeric_limits<std::int32_t>::min() ||
      status->integer > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return Reply{static_cast<std::int32_t>(status->integer), message->text};
}

std::array<unsigned char, kFrameHeaderBytes> frameHeader(std::uint32_t length) noexcept {
  return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
          static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

std::uint32_t frameLength(const std::array<unsigned char, kFrameHeaderBytes>& header) noexcept {
  return (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) | (std::uint32_t{header[2]} << 8) |
         std::uint32_t{header[3]};
}

}  // namespace zelkakiv::Wire
