/*
 * Sends one request to the helper over a Unix stream socket and turns each way it can end into a
 * CallOutcome. callHelper connects, checks that the peer is root, reads the greeting, writes the
 * request and reads one reply, in that order. A single absolute deadline is handed to every step,
 * so time spent in one is lost to the next. Reads and writes try without blocking first and poll
 * only when the socket is not ready.
 */
#include "platform/ipc/helper_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/unique_fd.h"
#include "shared/wire_codec.h"

namespace zelkakiv::ipc {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = CallOutcome::Kind;

// A greeting is a few dozen bytes; anything near this is not the helper.
constexpr std::size_t kMaxGreetingBytes = 65'536;

CallOutcome failed(Kind kind, std::string description) { return {kind, {}, std::move(description)}; }

std::string systemText(int err) { return std::strerror(err); }

// Milliseconds left until the deadline, for poll; 0 once it has passed.
int millisecondsLeft(Clock::time_point deadline) {
  // Rounds up: with 0.4 ms left poll waits 1 ms, where truncation would give 0 and report a
  // time-out early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// Waits until fd is ready for `events`; false when the deadline passed first.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    // The remaining time is worked out afresh on each pass, so signals cannot stretch the wait
    // past the deadline.
    const int ready = ::poll(&entry, 1, millisecondsLeft(deadline));
    // Hang-ups and errors also count as ready; the recv or send that follows reports them.
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// closedAtStart means the peer closed before the first byte of this one read, closedInside that it
// closed after some had come.
enum class ReadEnd { complete, closedAtStart, closedInside, timedOut, failed };

// Reads exactly size bytes into data, waiting no later than the deadline.
ReadEnd readExactly(int fd, char* data, std::size_t size, Clock::time_point deadline, int& err) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = retryOnInterrupt([&] { return ::recv(fd, data + done, size - done, MSG_DONTWAIT); });
    if (got > 0) {
      done += static_cast<std::size_t>(got);
      continue;
    }
    if (got == 0) return done == 0 ? ReadEnd::closedAtStart : ReadEnd::closedInside;
    if (errno != EAGAIN) {
      err = errno;
      // A reset is treated as a close, since a Unix socket closed with unread data shows up as
      // ECONNRESET on the other side.
      return errno == ECONNRESET ? (done == 0 ? ReadEnd::closedAtStart : ReadEnd::closedInside) : ReadEnd::failed;
    }
    if (!waitFor(fd, POLLIN, deadline)) return ReadEnd::timedOut;
  }
  return ReadEnd::complete;
}

// The payload is whole only when end is complete and oversized is false; err is set only when end
// is failed.
struct Frame {
  ReadEnd end = ReadEnd::failed;
  bool oversized = false;
  std::string payload;
  int err = 0;
  bool startedAny = false;  // at least one byte of the frame arrived
};

Frame readFrame(int fd, std::size_t maxBytes, Clock::time_point deadline) {
  Frame frame;
  std::array<unsigned char, Wire::kFrameHeaderBytes> header{};
  frame.end = readExactly(fd, reinterpret_cast<char*>(header.data()), header.size(), deadline, frame.err);
  if (frame.end != ReadEnd::complete) return frame;
  frame.startedAny = true;
  const std::uint32_t length = Wire::frameLength(header);
  // Checked before the resize, so an announced length cannot force a huge allocation. The end
  // stays complete here, so callers must test oversized as well.
  if (length > maxBytes) {
    frame.oversized = true;
    return frame;
  }
  frame.payload.resize(length);
  frame.end = readExactly(fd, frame.payload.data(), length, deadline, frame.err);
  // The header has already arrived, so a close before the first payload byte still falls inside
  // the frame.
  if (frame.end == ReadEnd::closedAtStart) frame.end = ReadEnd::closedInside;
  return frame;
}

// Writes the whole frame; false with err set when the connection broke.
enum class WriteEnd { complete, broken, timedOut };
WriteEnd writeFrame(int fd, std::string_view payload, Clock::time_point deadline, int& err) {
  const auto header = Wire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  // Header and payload share one buffer, so a partial send resumes from a single offset.
  std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
  bytes += payload;
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL: a helper that went away is an outcome, not a SIGPIPE.
    const ssize_t sent = retryOnInterrupt(
        [&] { return ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (sent > 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EAGAIN) {
      if (!waitFor(fd, POLLOUT, deadline)) return WriteEnd::timedOut;
      continue;
    }
    // A send that returns 0 sets no errno, so EPIPE is reported for it.
    err = sent < 0 ? errno : EPIPE;
    return WriteEnd::broken;
  }
  return WriteEnd::complete;
}

CallOutcome timedOut() { return failed(Kind::timedOut, "the helper did not answer in time"); }

}  // namespace

CallOutcome callHelper(std::string_view socketPath, std::string_view request, Clock::time_point deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Leaves room for at least one zero byte after the path, which the zeroed address supplies.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    return failed(Kind::unreachable, "invalid socket path");
  }
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  const std::string where(socketPath);

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return failed(Kind::unreachable, "cannot create a socket: " + systemText(errno));

  // A blocking connect waits while the helper's backlog is full; the send
  // time-out bounds that wait by the deadline.
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // Must come before the time-out is set: a timeval of zero means no limit, and connect could then
  // block forever.
  if (left.count() <= 0) return timedOut();
  // Splits microseconds into two fields: 2,500,000 becomes 2 s and 500,000 µs.
  timeval limit{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (retryOnInterrupt(
          [&] { return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); }) != 0) {
    // When SO_SNDTIMEO runs out, connect reports EAGAIN rather than ETIMEDOUT.
    if (errno == EAGAIN || errno == EINPROGRESS) return timedOut();
    return failed(Kind::unreachable, "cannot connect to " + where + ": " + systemText(errno));
  }

  // Only root can serve the helper; a socket of anyone else's is an impostor.
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 || peer.uid != 0) {
    return failed(Kind::unreachable, where + " is not served by root");
  }

  // The helper speaks first, so a close at this point counts as a refusal: no request has been
  // sent yet.
  Frame greeting = readFrame(socket.get(), kMaxGreetingBytes, deadline);
  switch (greeting.end) {
    case ReadEnd::complete:
      break;
    case ReadEnd::timedOut:
      return timedOut();
    case ReadEnd::closedAtStart:
    case ReadEnd::closedInside:
      return failed(Kind::refused, "the helper refused the connection");
    case ReadEnd::failed:
      return failed(Kind::refused, "the connection failed: " + systemText(greeting.err));
  }
  if (greeting.oversized || !Wire::isGreeting(greeting.payload)) {
    return failed(Kind::malformed, "the helper's greeting was not understood");
  }

  int err = 0;
  switch (writeFrame(socket.get(), request, deadline, err)) {
    case WriteEnd::complete:
      break;
    case WriteEnd::timedOut:
      return timedOut();
    case WriteEnd::broken:
      // Part of the request may already have gone out, hence interrupted and not refused.
      return failed(Kind::interrupted, "the helper closed the connection: " + systemText(err));
  }

  Frame reply = readFrame(socket.get(), Wire::kMaxReplyFrameBytes, deadline);
  // Tested before the switch, because an oversized frame has end complete and an empty payload and
  // would pass for an empty reply.
  if (reply.oversized) return failed(Kind::malformed, "the helper's reply is larger than a reply may be");
  switch (reply.end) {
    case ReadEnd::complete:
      return {Kind::replied, std::move(reply.payload), {}};
    case ReadEnd::timedOut:
      return timedOut();
    case ReadEnd::closedAtStart:
    case ReadEnd::closedInside:
      return failed(Kind::interrupted, "the helper closed the connection before it replied");
    case ReadEnd::failed:
      break;
  }
  return failed(Kind::interrupted, "the connection failed: " + systemText(reply.err));
}

}  // namespace zelkakiv::ipc
