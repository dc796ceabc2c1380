#include "platform/ipc/request_server.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <systemd/sd-event.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ipc/worker_pool.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/process/process_handle.h"
#include "shared/wire_codec.h"

namespace zelkakiv::ipc {
namespace {

// Connections accepted per wake-up, so a flood cannot starve the rest.
constexpr std::size_t kAcceptBurst = 64;
// After the process ran out of descriptors, accepting waits this long instead
// of spinning on a listen queue it cannot drain.
constexpr std::uint64_t kAcceptPauseMicroseconds = 100'000;
// Request bytes are taken at most this many at a time, so the buffer grows
// with what really arrives, not with what a frame header claims.
constexpr std::size_t kReadChunk = 65'536;
constexpr std::uint64_t kTimerAccuracyMicroseconds = 10'000;
// Frames up to this size are read without asking the request budget, so
// pings and small requests never wait behind large batches; the connection
// cap bounds what they hold.
constexpr std::size_t kSmallFrameBytes = kReadChunk;

std::uint64_t microseconds(std::chrono::milliseconds duration) {
  return static_cast<std::uint64_t>(duration.count()) * 1000;
}

// The monotonic clock now plus `duration`, in microseconds. Relative timers of
// sd-event count from the start of the loop iteration, and a connection
// decided late in a long accept pass would get a time already spent.
std::uint64_t fromNow(std::chrono::milliseconds duration) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000 +
         microseconds(duration);
}

std::string framed(std::string_view payload) {
  const auto header = Wire::frameHeader(static_cast<std::uint32_t>(payload.size()));
  std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
  bytes += payload;
  return bytes;
}

// Replies travel from whatever thread produced them to the loop, which alone
// touches sockets and event sources.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::optional<std::string>>> items;
  std::vector<std::function<void()>> onLoop;  // work finished elsewhere, for the loop to settle
  bool stopping = false;
  UniqueFd wakeup;

  void runOnLoop(std::function<void()> task) {
    {
      std::lock_guard lock(mutex);
      onLoop.push_back(std::move(task));
    }
    wake();
  }

  void post(std::uint64_t connection, std::optional<std::string> payload) {
    {
      std::lock_guard lock(mutex);
      items.emplace_back(connection, std::move(payload));
    }
    wake();
  }

  void wake() {
    const std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can go wrong here.
    [[maybe_unused]] const ssize_t written = ::write(wakeup.get(), &one, sizeof one);
  }
};

class ConnectionReply final : public Reply {
 public:
  ConnectionReply(std::shared_ptr<Mailbox> mailbox, std::uint64_t connection)
      : mailbox_(std::move(mailbox)), connection_(connection) {}
  ~ConnectionReply() override {
    if (!sent_.exchange(true)) mailbox_->post(connection_, std::nullopt);
  }
  void send(std::string payload) override {
    if (!sent_.exchange(true)) mailbox_->post(connection_, std::move(payload));
  }

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::uint64_t connection_;
  std::atomic<bool> sent_{false};
};

struct EventSource {
  sd_event_source* source = nullptr;
  EventSource() = default;
  EventSource(const EventSource&) = delete;
  EventSource& operator=(const EventSource&) = delete;
  ~EventSource() { reset(); }
  void reset() { source = sd_event_source_disable_unref(source); }
};

}  // namespace

struct RequestServer::Impl {
  struct Connection {
    Impl* server = nullptr;
    std::uint64_t id = 0;
    UniqueFd socket;
    std::uint64_t writer = 0;  // pidfs inode of the admitted process
    std::shared_ptr<Session> session;  // shared with the worker that hands it the request
    EventSource io;
    EventSource timer;
    enum class State { reading, waiting, writing } state = State::reading;
    std::array<unsigned char, Wire::kFrameHeaderBytes> header{};
    std::size_t headerBytes = 0;
    std::size_t frameLength = 0;
    std::string payload;
    std::string output;
    std::size_t written = 0;
    std::size_t reserved = 0;  // bytes of the request budget this connection holds
    bool parked = false;       // waiting for the request budget
  };

  // What a worker found about a connection: a session admits it.
  struct Decided {
    UniqueFd socket;
    std::uint64_t writer = 0;
    std::unique_ptr<Session> session;
  };

  sd_event* loop = nullptr;
  UniqueFd listening;
  Admission admit;
  ServerLimits limits;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  EventSource listenSource;
  EventSource resumeTimer;
  EventSource mailboxSource;
  EventSource terminate;
  EventSource interrupt;
  EventSource stopTimer;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::atomic<std::size_t> open{0};
  std::uint64_t nextId = 1;
  bool acceptPaused = false;
  std::size_t deciding = 0;    // accepted connections a worker is judging
  std::size_t heldBytes = 0;   // of the request budget, by connections with large frames
  std::deque<std::uint64_t> parked;
  std::size_t parkedCount = 0;  // connections parked now (`parked` may name closed ones)
  // Last: joined first, before anything their tasks use goes away. Deciding
  // and decoding have threads of their own, so that large requests being
  // decoded never hold up the decision on a new connection.
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<WorkerPool> decoders;
  // Small requests (a ping, a version, one record, a ticket) have a thread
  // per lane, so they never wait behind a large one being decoded, nor
  // behind those of another lane.
  std::vector<std::unique_ptr<WorkerPool>> smallRequests;

  ~Impl() {
    smallRequests.clear();
    decoders.reset();
    workers.reset();
    connections.clear();
    listenSource.reset();
    resumeTimer.reset();
    mailboxSource.reset();
    terminate.reset();
    interrupt.reset();
    stopTimer.reset();
    sd_event_unref(loop);
  }

  // --- accepting ---------------------------------------------------------

  // Connections that count against the cap: a connection waiting its turn
  // for the request budget (an admitted peer's, holding a socket and nothing
  // more) leaves its place to others, so a queue of large batches never
  // keeps a ping out; those are bounded on their own, at four times the cap.
  bool full() const {
    return connections.size() - parkedCount + deciding >= limits.maxConnections ||
           parkedCount >= 4 * limits.maxConnections;
  }

  void updateAccepting() {
    const bool full = this->full();
    sd_event_source_set_enabled(listenSource.source, (full || acceptPaused) ? SD_EVENT_OFF : SD_EVENT_ON);
  }

  static int onListening(sd_event_source*, int, std::uint32_t, void* self) {
    static_cast<Impl*>(self)->acceptSome();
    return 0;
  }

  static int onResume(sd_event_source*, std::uint64_t, void* self) {
    auto* impl = static_cast<Impl*>(self);
    impl->acceptPaused = false;
    impl->updateAccepting();
    return 0;
  }

  void acceptSome() {
    for (std::size_t i = 0; i < kAcceptBurst && !full(); ++i) {
      UniqueFd socket(
          retryOnInterrupt([&] { return ::accept4(listening.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
      if (!socket) {
        if (errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pauseAccepting();
        break;
      }
      startDeciding(std::move(socket));
    }
    updateAccepting();
  }

  // Judging a process reads its files and may verify a signature; on a worker
  // it holds up no other connection, and the loop goes on accepting.
  void startDeciding(UniqueFd socket) {
    ++deciding;
    auto box = std::make_shared<Decided>();
    box->socket = std::move(socket);
    workers->submit([this, box] {
      decide(*box);
      mailbox->runOnLoop([this, box] {
        --deciding;
        admitDecided(std::move(*box));
        updateAccepting();
      });
    });
  }

  void pauseAccepting() {
    acceptPaused = true;
    sd_event_source_set_time_relative(resumeTimer.source, kAcceptPauseMicroseconds);
    sd_event_source_set_enabled(resumeTimer.source, SD_EVENT_ONESHOT);
  }

  // Everything about the peer is settled before a byte of the connection is
  // read. Bytes that are already queued when it is decided are refused:
  // a process could write its request first and only then execute a program
  // that passes the check. On a worker; touches nothing of the loop's.
  void decide(Decided& box) const {
    try {
      const int socket = box.socket.get();
      requireWriterPidfds(socket);
      ConnectingPeer peer = connectingPeer(socket);
      box.writer = process::pidfdInode(peer.pidfd.get());
      if (queuedBytes(socket) != 0) return;
      box.session = admit(peer);
      if (box.session && queuedBytes(socket) != 0) box.session.reset();
    } catch (...) {
      box.session.reset();  // a connection that cannot be decided is refused
    }
  }

  void admitDecided(Decided box) {
    if (!box.session) return;  // refused: the socket closes here
    auto connection = std::make_unique<Connection>();
    connection->server = this;
    connection->id = nextId++;
    connection->socket = std::move(box.socket);
    connection->writer = box.writer;
    connection->session = std::move(box.session);
    Connection& c = *connection;
    if (sd_event_add_io(loop, &c.io.source, c.socket.get(), EPOLLIN, onConnectionIo, &c) < 0 ||
        sd_event_add_time(loop, &c.timer.source, CLOCK_MONOTONIC, fromNow(limits.requestTime),
                          kTimerAccuracyMicroseconds, onConnectionTimer, &c) < 0) {
      return;
    }
    // The greeting is a few dozen bytes on an empty socket buffer: it goes out
    // whole or the connection is of no use.
    const std::string greeting = framed(Wire::encodeGreeting());
    if (::send(c.socket.get(), greeting.data(), greeting.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
        static_cast<ssize_t>(greeting.size())) {
      return;
    }
    connections.emplace(c.id, std::move(connection));
    open = connections.size();
  }

  // --- the request budget ------------------------------------------------

  // A large frame is read only once its whole length fits in the budget
  // (or nothing else holds any), and the reservation lasts until the
  // connection ends: its decoded request lives that long. So however many
  // signed clients send large batches at once, the daemon holds a bounded
  // number of them; the rest wait their turn in order, their request time
  // stopped, since the wait is the daemon's and not theirs.
  bool reserve(Connection& c) {
    const std::size_t budget = limits.maxHeldRequestBytes;
    if (heldBytes != 0 && heldBytes + c.frameLength > budget) return false;
    heldBytes += c.frameLength;
    c.reserved = c.frameLength;
    return true;
  }

  void park(Connection& c) {
    c.parked = true;
    ++parkedCount;
    sd_event_source_set_enabled(c.io.source, SD_EVENT_OFF);
    sd_event_source_set_enabled(c.timer.source, SD_EVENT_OFF);
    parked.push_back(c.id);
    updateAccepting();
  }

  void release(Connection& c) {
    if (c.reserved == 0) return;
    heldBytes -= c.reserved;
    c.reserved = 0;
    while (!parked.empty()) {
      const auto found = connections.find(parked.front());
      if (found == connections.end()) {
        parked.pop_front();
        continue;
      }
      Connection& next = *found->second;
      if (!reserve(next)) break;
      parked.pop_front();
      next.parked = false;
      --parkedCount;
      sd_event_source_set_time(next.timer.source, fromNow(limits.requestTime));
      sd_event_source_set_enabled(next.timer.source, SD_EVENT_ONESHOT);
      // Level-triggered: what the peer already sent is read at the next turn.
      sd_event_source_set_enabled(next.io.source, SD_EVENT_ON);
    }
  }

  void close(Connection& c) {
    if (c.parked) --parkedCount;
    c.parked = false;
    release(c);
    // Freeing the io source inside its own callback is allowed: sd-event
    // detaches it at once and frees it after the dispatch.
    connections.erase(c.id);
    open = connections.size();
    updateAccepting();
  }

  // --- reading the request ---------------------------------------------

  static int onConnectionIo(sd_event_source*, int, std::uint32_t events, void* self) {
    auto& c = *static_cast<Connection*>(self);
    Impl& impl = *c.server;
    if (c.state == Connection::State::reading) {
      impl.readRequest(c);
    } else if (c.state == Connection::State::writing && (events & EPOLLOUT) != 0) {
      impl.writeReply(c);
    } else if ((events & (EPOLLHUP | EPOLLERR)) != 0) {
      // The peer went away while its request was being served; the work goes
      // on, and its reply will find no connection.
      impl.close(c);
    }
    return 0;
  }

  static int onConnectionTimer(sd_event_source*, std::uint64_t, void* self) {
    auto& c = *static_cast<Connection*>(self);
    c.server->close(c);
    return 0;
  }

  std::size_t requestCap() const {
    return limits.maxRequestBytes != 0 ? limits.maxRequestBytes : Wire::kMaxRequestFrameBytes;
  }

  void readRequest(Connection& c) {
    for (;;) {
      char* target = nullptr;
      std::size_t want = 0;
      if (c.headerBytes < c.header.size()) {
        target = reinterpret_cast<char*>(c.header.data()) + c.headerBytes;
        want = c.header.size() - c.headerBytes;
      } else {
        const std::size_t have = c.payload.size();
        want = std::min(kReadChunk, c.frameLength - have);
        c.payload.resize(have + want);
        target = c.payload.data() + have;
      }
      const Received received = receiveFrom(c.socket.get(), c.writer, target, want);
      if (c.headerBytes == c.header.size()) {
        c.payload.resize(c.payload.size() - want + (received.end == ReceiveEnd::data ? received.bytes : 0));
      }
      switch (received.end) {
        case ReceiveEnd::data:
          break;
        case ReceiveEnd::wouldBlock:
          return;
        case ReceiveEnd::closed:
        case ReceiveEnd::foreignWriter:
        case ReceiveEnd::failed:
          close(c);
          return;
      }
      if (c.headerBytes < c.header.size()) {
        c.headerBytes += received.bytes;
        if (c.headerBytes < c.header.size()) continue;
        c.frameLength = Wire::frameLength(c.header);
        if (c.frameLength > requestCap()) {
          close(c);
          return;
        }
        if (c.frameLength > kSmallFrameBytes && (!parked.empty() || !reserve(c))) {
          park(c);
          return;
        }
      }
      if (c.headerBytes == c.header.size() && c.payload.size() == c.frameLength) {
        dispatch(c);
        return;
      }
    }
  }

  void dispatch(Connection& c) {
    // One request per connection: nothing more is read. Only a hang-up is
    // still watched for, to let go of a peer that left.
    c.state = Connection::State::waiting;
    sd_event_source_set_io_events(c.io.source, 0);
    sd_event_source_set_enabled(c.timer.source, SD_EVENT_OFF);
    auto payload = std::make_shared<std::string>(std::move(c.payload));
    c.payload = std::string();
    // Decoding a large request takes time and memory: a worker does it, and
    // the budget above bounds how many are held at once.
    WorkerPool& pool = c.frameLength > kSmallFrameBytes
                           ? *decoders
                           : *smallRequests[std::min(c.session->lane(), smallRequests.size() - 1)];
    pool.submit([session = c.session, payload, reply = std::make_shared<ConnectionReply>(mailbox, c.id)] {
      session->request(std::move(*payload), reply);
    });
  }

  // --- writing the reply -------------------------------------------------

  static int onMailbox(sd_event_source*, int fd, std::uint32_t, void* self) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(fd, &count, sizeof count);
    auto& impl = *static_cast<Impl*>(self);
    std::vector<std::pair<std::uint64_t, std::optional<std::string>>> items;
    std::vector<std::function<void()>> settled;
    bool stopping = false;
    {
      std::lock_guard lock(impl.mailbox->mutex);
      items.swap(impl.mailbox->items);
      settled.swap(impl.mailbox->onLoop);
      stopping = impl.mailbox->stopping;
    }
    for (auto& task : settled) task();
    for (auto& [id, payload] : items) {
      const auto found = impl.connections.find(id);
      if (found == impl.connections.end()) continue;  // the peer already left
      Connection& c = *found->second;
      if (!payload || c.state != Connection::State::waiting) {
        impl.close(c);
        continue;
      }
      impl.startReply(c, *payload);
    }
    if (stopping) sd_event_exit(impl.loop, 0);
    return 0;
  }

  void startReply(Connection& c, std::string_view payload) {
    if (payload.size() > Wire::kMaxReplyFrameBytes) {
      close(c);
      return;
    }
    c.state = Connection::State::writing;
    c.output = framed(payload);
    c.written = 0;
    sd_event_source_set_time(c.timer.source, fromNow(limits.replyTime));
    sd_event_source_set_enabled(c.timer.source, SD_EVENT_ONESHOT);
    writeReply(c);
  }

  void writeReply(Connection& c) {
    while (c.written < c.output.size()) {
      const ssize_t sent = retryOnInterrupt([&] {
        return ::send(c.socket.get(), c.output.data() + c.written, c.output.size() - c.written,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
      });
      if (sent > 0) {
        c.written += static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sd_event_source_set_io_events(c.io.source, EPOLLOUT);
        return;
      }
      break;  // the peer is gone: the reply is dropped
    }
    close(c);
  }

  // On the loop: arms the stopping timer, or brings it forward.
  void armStop(std::chrono::milliseconds delay) {
    const std::uint64_t due = fromNow(delay);
    if (stopTimer.source != nullptr) {
      std::uint64_t armed = 0;
      if (sd_event_source_get_time(stopTimer.source, &armed) >= 0 && armed <= due) return;
      if (sd_event_source_set_time(stopTimer.source, due) >= 0 &&
          sd_event_source_set_enabled(stopTimer.source, SD_EVENT_ONESHOT) >= 0) {
        return;
      }
    } else if (sd_event_add_time(loop, &stopTimer.source, CLOCK_MONOTONIC, due, kTimerAccuracyMicroseconds, onStopTimer,
                                 this) >= 0) {
      return;
    }
    // Without a timer the stop comes now rather than never.
    sd_event_exit(loop, 0);
  }

  static int onStopTimer(sd_event_source*, std::uint64_t, void* self) {
    sd_event_exit(static_cast<Impl*>(self)->loop, 0);
    return 0;
  }

  static int onSignal(sd_event_source*, const signalfd_siginfo*, void* self) {
    sd_event_exit(static_cast<Impl*>(self)->loop, 0);
    return 0;
  }
};

RequestServer::RequestServer(UniqueFd listening, Admission admit, ServerLimits limits, bool stopOnSignals)
    : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.listening = std::move(listening);
  impl.admit = std::move(admit);
  impl.limits = limits;
  if (impl.limits.maxConnections == 0) impl.limits.maxConnections = 1;
  impl.mailbox->wakeup.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl.mailbox->wakeup) throwErrno("cannot create the reply channel");
  if (const int r = sd_event_new(&impl.loop); r < 0) throwSystemError(-r, "cannot create the event loop");
  const auto check = [](int r, const char* what) {
    if (r < 0) throwSystemError(-r, what);
  };
  check(sd_event_add_io(impl.loop, &impl.listenSource.source, impl.listening.get(), EPOLLIN, Impl::onListening, &impl),
        "cannot watch the listening socket");
  check(sd_event_add_time_relative(impl.loop, &impl.resumeTimer.source, CLOCK_MONOTONIC, kAcceptPauseMicroseconds,
                                   kTimerAccuracyMicroseconds, Impl::onResume, &impl),
        "cannot create a timer");
  sd_event_source_set_enabled(impl.resumeTimer.source, SD_EVENT_OFF);
  check(sd_event_add_io(impl.loop, &impl.mailboxSource.source, impl.mailbox->wakeup.get(), EPOLLIN, Impl::onMailbox,
                        &impl),
        "cannot watch the reply channel");
  if (stopOnSignals) {
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    check(-pthread_sigmask(SIG_BLOCK, &stopping, nullptr), "cannot block the stopping signals");
    check(sd_event_add_signal(impl.loop, &impl.terminate.source, SIGTERM, Impl::onSignal, &impl),
          "cannot watch SIGTERM");
    check(sd_event_add_signal(impl.loop, &impl.interrupt.source, SIGINT, Impl::onSignal, &impl), "cannot watch SIGINT");
  }
  // Only now: the threads inherit the blocked stopping signals, which must
  // reach the loop's signal sources and nobody else.
  impl.workers = std::make_unique<WorkerPool>(impl.limits.workers == 0 ? 1 : impl.limits.workers);
  impl.decoders =
      std::make_unique<WorkerPool>(impl.limits.decoders == 0 ? 1 : impl.limits.decoders, ThreadPriority::bulk);
  for (std::size_t lane = 0; lane < std::max<std::size_t>(impl.limits.lanes, 1); ++lane) {
    impl.smallRequests.push_back(std::make_unique<WorkerPool>(1));
  }
}

RequestServer::~RequestServer() = default;

int RequestServer::run() { return sd_event_loop(impl_->loop); }

void RequestServer::stop() {
  {
    std::lock_guard lock(impl_->mailbox->mutex);
    impl_->mailbox->stopping = true;
  }
  impl_->mailbox->wake();
}

void RequestServer::stopAfter(std::chrono::milliseconds delay) {
  impl_->mailbox->runOnLoop([impl = impl_.get(), delay] { impl->armStop(delay); });
}

std::size_t RequestServer::openConnections() const { return impl_->open.load(); }

}  // namespace zelkakiv::ipc
