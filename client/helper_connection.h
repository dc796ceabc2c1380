// One call to the helper. makeConnection() opens a connection to the helper's
// socket; the body given to withProxy issues exactly one request through the
// connection's proxy; withProxy waits for the reply until a deadline on the
// monotonic clock and ends the connection. Why a call failed goes to standard
// error ("xpc: " lines); the caller gets the reply or nothing. Nothing here
// throws except on allocation failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/output.h"
#include "shared/helper_contract.h"
#include "shared/wire_codec.h"

namespace zelkakiv::client {

inline constexpr double kDefaultTimeoutSeconds = 30;

// What the connection's handlers write, verbatim.
inline constexpr std::string_view kInvalidatedText = "xpc: connection invalidated\n";
inline constexpr std::string_view kInterruptedText = "xpc: connection interrupted\n";

// The shortest decimal that reads back as the same double, always with a
// fractional part: 5 -> "5.0", 600 -> "600.0", 0.25 -> "0.25".
std::string timeoutText(double seconds);

// The helper's interface as the client calls it. Each method issues its
// request; its reply handler receives the reply's values if a well-formed reply
// arrives. A proxy carries one request: whatever is issued after it is ignored.
class HelperProxy {
 public:
  void ping(std::function<void(std::string)> reply);
  void version(std::function<void(std::string)> reply);
  void selfTerminate(std::function<void(bool)> reply);
  void runBatch(OperationBatch ops, std::function<void(std::int32_t, std::string)> reply);

  // Hands a reply payload to the reply handler; false when it is not a reply
  // of the request's shape.
  using Delivery = std::function<bool(std::string_view payload)>;

 private:
  friend class HelperConnection;
  void issue(Wire::Request request, Delivery deliver);

  bool issued_ = false;
  std::string request_;
  Delivery deliver_;
};

// One connection: one request and at most one reply.
class HelperConnection {
 public:
  using Handler = std::function<void()>;
  using ErrorHandler = std::function<void(const std::string& description)>;

  HelperConnection(std::string_view socketPath, Handler invalidationHandler, Handler interruptionHandler);
  // The proxy handed out lives inside the connection, so the connection stays put.
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // The connection's proxy. `errorHandler` is called instead of any reply when
  // the call cannot be completed.
  HelperProxy& remoteObjectProxy(ErrorHandler errorHandler);

  // Carries the request the proxy issued and hands its outcome to the reply or
  // error handler. False, with nothing handed over, when the deadline came
  // first. A proxy that issued nothing hands over nothing.
  bool deliverBefore(std::chrono::steady_clock::time_point deadline);

  // Ends the connection: nothing more is carried or delivered.
  void invalidate() noexcept;

 private:
  std::string socketPath_;
  Handler invalidationHandler_;
  Handler interruptionHandler_;
  ErrorHandler errorHandler_;
  HelperProxy proxy_;
  bool valid_ = true;
};

// The ticket the manager application handed this process on `fd` (-1: none),
// presented with every request that passes a gate (and only with those). It
// is read when the first such request is made, so a ping or a version never
// waits for the manager to obtain it.
void presentTicketFrom(int fd);

// A new connection to the helper's socket, with the handlers that write
// kInvalidatedText and kInterruptedText to standard error.
HelperConnection makeConnection();

// The monotonic deadline `seconds` from now (now itself for zero, negative or
// NaN; capped far in the future).
std::chrono::steady_clock::time_point deadlineAfter(double seconds);

template <typename Result>
using Completion = std::function<void(Result)>;

template <typename Result>
using ProxyBody = std::function<void(HelperProxy&, const Completion<Result>&)>;

// Makes the one call that `body` issues and returns the value its reply handler
// passed to the completion, or nothing: the call failed ("xpc: " and why, on
// standard error) or no reply came within `timeout` seconds ("xpc: request
// timed out after <timeout>s").
template <typename Result>
std::optional<Result> withProxy(double timeout, const ProxyBody<Result>& body) {
  HelperConnection connection = makeConnection();
  std::optional<Result> result;
  HelperProxy& proxy =
      connection.remoteObjectProxy([](const std::string& description) { stderrLine("xpc: " + description); });
  body(proxy, [&result](Result value) { result = std::move(value); });
  if (!connection.deliverBefore(deadlineAfter(timeout))) {
    stderrLine("xpc: request timed out after " + timeoutText(timeout) + "s");
    result.reset();
  }
  connection.invalidate();
  return result;
}

template <typename Result>
std::optional<Result> withProxy(const ProxyBody<Result>& body) {
  return withProxy(kDefaultTimeoutSeconds, body);
}

}  // namespace zelkakiv::client
