/*
 * Accepts clients on a Unix stream socket in one thread and hands each connection to the script in
 * a further thread. The script's steps read and write frames made of a length header and a
 * payload, and complete requests are kept under a mutex for the test's own thread to read. The
 * waiting loops poll in short slices so that they notice the stop flag, which the destructor sets
 * before it joins the threads.
 */
#include "tests/client/helper_standin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "shared/wire_codec.h"

namespace zelkakiv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Limits one whole call of receive, not each chunk; a request's header and its payload are read by
// separate calls with ten seconds each.
constexpr auto kPatience = std::chrono::seconds(10);
constexpr int kPollMilliseconds = 20;

// Reads exactly size bytes, unless the peer closes or the deadline passes.
bool receive(int fd, char* data, std::size_t size, const std::atomic<bool>& stopping) {
  const auto deadline = Clock::now() + kPatience;
  std::size_t done = 0;
  while (done < size) {
    if (stopping || Clock::now() > deadline) return false;
    pollfd entry{fd, POLLIN, 0};
    // A poll that times out or fails goes back to the loop's head, where the stop flag and the
    // deadline are checked again.
    if (::poll(&entry, 1, kPollMilliseconds) <= 0) continue;
    const ssize_t got = ::recv(fd, data + done, size - done, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

HelperStandIn::HelperStandIn(Script script) : script_(std::move(script)) {
  const std::string path(Wire::kSocketPath);
  // Everything before the last slash. Only this one directory level is made, so its parent must
  // exist already.
  const std::string directory = path.substr(0, path.rfind('/'));
  if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot make " + directory);
  }
  ::unlink(path.c_str());
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_.get(), 16) != 0) {
    throw std::runtime_error("cannot serve at " + path + ": " + std::strerror(errno));
  }
  // Started last, because serve uses the listener at once and a client may connect as soon as the
  // constructor returns.
  server_ = std::thread([this] { serve(); });
}

HelperStandIn::~HelperStandIn() {
  stopping_ = true;
  // The server thread is the one that appends to scripts_, so once it has ended the vector can be
  // walked without a lock.
  server_.join();
  for (std::thread& script : scripts_) script.join();
  ::unlink(std::string(Wire::kSocketPath).c_str());
}

void HelperStandIn::serve() {
  while (!stopping_) {
    pollfd entry{listener_.get(), POLLIN, 0};
    if (::poll(&entry, 1, kPollMilliseconds) <= 0) continue;
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) continue;
    {
      std::lock_guard lock(mutex_);
      ++connections_;
    }
    // The closure owns the descriptor, so the connection closes when the script returns; a script
    // hangs up simply by ending.
    scripts_.emplace_back(
        [this, fd = std::make_shared<UniqueFd>(std::move(connection))] { script_(*this, fd->get()); });
  }
}

void HelperStandIn::greet(int connection) { send(connection, Wire::encodeGreeting()); }

void HelperStandIn::send(int connection, std::string_view payload) {
  // An empty payload still yields a frame: a header with length 0 and nothing after it.
  const auto header = Wire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
  bytes += payload;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the client went away; its outcome is what the test checks
    done += static_cast<std::size_t>(sent);
  }
}

std::optional<std::string> HelperStandIn::readRequest(int connection) {
  std::array<unsigned char, Wire::kFrameHeaderBytes> header{};
  if (!receive(connection, reinterpret_cast<char*>(header.data()), header.size(), stopping_)) {
    return std::nullopt;
  }
  const std::uint32_t length = Wire::frameLength(header);
  // Checked before the string is allocated, so a bad length cannot ask for a huge buffer.
  if (length > Wire::kMaxRequestFrameBytes) return std::nullopt;
  std::string payload(length, '\0');
  if (!receive(connection, payload.data(), payload.size(), stopping_)) return std::nullopt;
  // Only a request that arrived whole is recorded; the early returns above leave the list
  // untouched.
  std::lock_guard lock(mutex_);
  requests_.push_back(payload);
  return payload;
}

void HelperStandIn::waitForHangUp(int connection) {
  while (!stopping_) {
    pollfd entry{connection, POLLIN | POLLRDHUP, 0};
    // The system reports POLLHUP and POLLERR without being asked, so they are tested here though
    // the requested events do not name them.
    if (::poll(&entry, 1, kPollMilliseconds) > 0 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

int HelperStandIn::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

std::vector<std::string> HelperStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

HelperStandIn::Script HelperStandIn::replying(std::string payload) {
  return [payload = std::move(payload)](HelperStandIn& standIn, int connection) {
    standIn.greet(connection);
    // Without a complete request nothing is sent, and the client just sees the connection close.
    if (standIn.readRequest(connection)) standIn.send(connection, payload);
  };
}

HelperStandIn::Script HelperStandIn::silent() {
  return [](HelperStandIn& standIn, int connection) {
    standIn.greet(connection);
    standIn.readRequest(connection);
    standIn.waitForHangUp(connection);
  };
}

}  // namespace zelkakiv::test
