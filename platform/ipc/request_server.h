// The helper's side of the request channel (docs/wire.md). One event loop
// accepts connections, has each one decided (on a worker, so a slow decision
// holds up nobody else) before a byte of it is read,
// greets an admitted peer, reads its one request frame (bounded in size and in
// time, and only what the admitted process itself wrote), hands the request
// to the connection's session and writes the one reply, from whichever thread
// it comes. A connection that breaks a rule is closed without an answer;
// nobody else waits for it.
//
// The constructor raises std::system_error; nothing else throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/ipc/peer_identity.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::ipc {

struct ServerLimits {
  // Connections served at once; more wait in the listen backlog. Those
  // waiting for the request budget are not counted, up to four times as many.
  std::size_t maxConnections = 256;
  // From the greeting until the whole request has arrived.
  std::chrono::milliseconds requestTime{5'000};
  // From the moment a reply is ready until it has been written.
  std::chrono::milliseconds replyTime{10'000};
  std::size_t maxRequestBytes = 0;  // 0: the wire format's request frame cap
  // Bytes of large request frames held at once, from their header until the
  // connection ends; one frame is always let in, whatever its size.
  std::size_t maxHeldRequestBytes = 8 << 20;
  // Threads that decide connections.
  std::size_t workers = 4;
  // Threads that hand large requests to their sessions (which decode them).
  std::size_t decoders = 2;
  // Small requests are handed on by one thread per lane (see Session::lane).
  std::size_t lanes = 1;
};

// The one answer to one request. send may be called from any thread, once;
// later calls do nothing. Releasing the last reference without sending closes
// the connection without a reply.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void send(std::string payload) = 0;
};

// One admitted connection.
class Session {
 public:
  virtual ~Session() = default;
  // The lane its small requests take: each lane's are handed on in order by a
  // thread of that lane's own, so one kind of peer's requests never wait
  // behind another kind's. A lane beyond ServerLimits::lanes is the last one.
  virtual std::size_t lane() const noexcept { return 0; }
  // The payload of the connection's one request frame, on a worker thread.
  virtual void request(std::string payload, std::shared_ptr<Reply> reply) = 0;
};

// Decides a connection before any byte of it is read: a session admits it,
// nullptr refuses it. Runs on a worker thread, several at once.
using Admission = std::function<std::unique_ptr<Session>(ConnectingPeer& peer)>;

class RequestServer {
 public:
  // With stopOnSignals, SIGTERM and SIGINT end run() with 0; the caller must
  // construct the server before it starts any other thread, since the two
  // signals are blocked in the calling thread and every thread it creates.
  RequestServer(UniqueFd listening, Admission admit, ServerLimits limits = {}, bool stopOnSignals = false);
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Serves until stop() or a stopping signal (0), or until the loop fails (a
  // negative errno).
  int run();

  // Thread-safe.
  void stop();

  // Thread-safe: ends run() with 0 once delay has passed, on a timer of the
  // loop's own; the earliest of several such requests wins.
  void stopAfter(std::chrono::milliseconds delay);

  // Connections open now (admitted and being served), for tests and benchmarks.
  std::size_t openConnections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelkakiv::ipc
