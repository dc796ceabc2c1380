/*
 * Carries one request to the helper and its reply back. A HelperProxy method only encodes its
 * request and stores a closure that decodes the reply; nothing is sent until deliverBefore makes
 * the blocking call and passes the payload to that closure, or a description to the error handler.
 * The order is therefore remoteObjectProxy, one proxy method, deliverBefore, invalidate. The
 * ticket is process-wide state shared by all connections, so its descriptor must be set before the
 * first gated request is issued.
 */
#include "client/helper_connection.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "client/process_values.h"
#include "platform/ipc/helper_channel.h"
#include "platform/ipc/ticket_descriptor.h"

namespace zelkakiv::client {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = ipc::CallOutcome::Kind;

// About 31 years: far beyond any call, and far from overflowing the clock.
constexpr double kLongestTimeoutSeconds = 1e9;

}  // namespace

std::string timeoutText(double seconds) {
  char text[64];
  const auto [end, error] = std::to_chars(std::begin(text), std::end(text), seconds);
  if (error != std::errc()) return "?";  // cannot happen: 64 characters hold every double
  std::string result(text, end);
  if (result.find_first_of(".en") == std::string::npos) result += ".0";  // no fraction, exponent, inf or nan
  return result;
}

Clock::time_point deadlineAfter(double seconds) {
  const Clock::time_point now = Clock::now();
  // Written as a negation so that NaN, for which every comparison is false, also returns here.
  if (!(seconds > 0)) return now;
  // The cap keeps the cast in range: 1e9 s is 1e18 ns, while a signed 64-bit count ends near
  // 9.2e18. Infinity becomes 1e9 too.
  const std::chrono::duration<double> wait(std::min(seconds, kLongestTimeoutSeconds));
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

namespace {

int& ticketDescriptor() {
  static int fd = -1;
  return fd;
}

// Read at most once; the descriptor is closed then.
const std::optional<std::string>& presentedTicket() {
  // The static's initializer runs once, so a descriptor set after the first gated request is never
  // read.
  static const std::optional<std::string> ticket = ipc::readTicket(std::exchange(ticketDescriptor(), -1));
  return ticket;
}

}  // namespace

void presentTicketFrom(int fd) { ticketDescriptor() = fd; }

void HelperProxy::issue(Wire::Request request, Delivery deliver) {
  if (issued_) return;
  issued_ = true;
  // isGated is tested first because presentedTicket() may have to read the descriptor. That read
  // happens while the request is issued, before withProxy computes its deadline, so it does not
  // use up the call's time-out.
  if (Wire::isGated(request.method) && presentedTicket()) request.ticket = *presentedTicket();
  request_ = Wire::encodeRequest(request);
  deliver_ = std::move(deliver);
}

namespace {

Wire::Request requestFor(Wire::Method method) {
  Wire::Request request;
  request.method = method;
  return request;
}

// Ping and version both answer with a text.
HelperProxy::Delivery textDelivery(std::function<void(std::string)> reply) {
  // On a payload that does not decode, the reply handler is not called; the false makes
  // deliverBefore report the failure.
  return [reply = std::move(reply)](std::string_view payload) {
    std::optional<std::string> text = Wire::decodeTextReply(payload);
    if (!text) return false;
    reply(std::move(*text));
    return true;
  };
}

}  // namespace

void HelperProxy::ping(std::function<void(std::string)> reply) {
  issue(requestFor(Wire::Method::ping), textDelivery(std::move(reply)));
}

void HelperProxy::version(std::function<void(std::string)> reply) {
  issue(requestFor(Wire::Method::version), textDelivery(std::move(reply)));
}

void HelperProxy::selfTerminate(std::function<void(bool)> reply) {
  issue(requestFor(Wire::Method::selfTerminate), [reply = std::move(reply)](std::string_view payload) {
    const std::optional<bool> granted = Wire::decodeGrantedReply(payload);
    // Tests that a value was decoded, not that it is true: a refusal is a valid reply and reaches
    // the handler as false.
    if (!granted) return false;
    reply(*granted);
    return true;
  });
}

void HelperProxy::runBatch(OperationBatch ops, std::function<void(std::int32_t, std::string)> reply) {
  Wire::Request request = requestFor(Wire::Method::runBatch);
  request.ops = std::move(ops);  // encoded at once; the records are not kept twice
  issue(std::move(request), [reply = std::move(reply)](std::string_view payload) {
    std::optional<Reply> status = Wire::decodeStatusReply(payload);
    if (!status) return false;
    reply(status->status, std::move(status->message));
    return true;
  });
}

HelperConnection::HelperConnection(std::string_view socketPath, Handler invalidationHandler,
                                   Handler interruptionHandler)
    : socketPath_(socketPath),
      invalidationHandler_(std::move(invalidationHandler)),
      interruptionHandler_(std::move(interruptionHandler)) {}

HelperProxy& HelperConnection::remoteObjectProxy(ErrorHandler errorHandler) {
  errorHandler_ = std::move(errorHandler);
  return proxy_;
}

bool HelperConnection::deliverBefore(Clock::time_point deadline) {
  // With nothing to carry the answer is true, since false would make withProxy report a time-out.
  if (!valid_ || !proxy_.issued_ || !proxy_.deliver_) return true;
  // Taking the closure out first makes the call one-shot: a second deliverBefore stops at the
  // check above and does not send the request again.
  const HelperProxy::Delivery deliver = std::exchange(proxy_.deliver_, nullptr);
  const ipc::CallOutcome outcome = ipc::callHelper(socketPath_, proxy_.request_, deadline);
  const auto fail = [&](const std::string& description) {
    if (errorHandler_) errorHandler_(description);
  };
  switch (outcome.kind) {
    case Kind::replied:
      // A reply of the wrong shape is no reply: the call failed.
      if (!deliver(outcome.payload)) fail("the helper's reply was not understood");
      return true;
    case Kind::timedOut:
      // The error handler stays silent here; withProxy writes the time-out line itself.
      return false;
    case Kind::interrupted:
      // The interruption line comes before the description; for an unreachable or refusing helper
      // the description comes first.
      if (interruptionHandler_) interruptionHandler_();
      fail(outcome.description);
      return true;
    case Kind::unreachable:
    case Kind::refused:
      // The service could not be reached or turned the client away: the
      // connection itself is invalid, not just this call.
      fail(outcome.description);
      if (invalidationHandler_) invalidationHandler_();
      return true;
    case Kind::malformed:
      fail(outcome.description);
      return true;
  }
  // Reached only if kind holds a value outside the cases above; it still counts as a failed call.
  fail(outcome.description);
  return true;
}

void HelperConnection::invalidate() noexcept {
  valid_ = false;
  // Drops the closure along with whatever its reply handler captured, such as withProxy's
  // reference to its local result.
  proxy_.deliver_ = nullptr;
}

HelperConnection makeConnection() {
  // Must stay a directly returned temporary: the class can be neither copied nor moved, so it is
  // built in the caller's object.
  return HelperConnection(
      kHelperSocketPath, [] { stderrText(kInvalidatedText); }, [] { stderrText(kInterruptedText); });
}

}  // namespace zelkakiv::client
