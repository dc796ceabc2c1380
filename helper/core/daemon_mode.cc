#include "helper/core/daemon_mode.h"

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "helper/core/attestation_registry.h"
#include "helper/core/helper_listener_delegate.h"
#include "helper/core/helper_service.h"
#include "helper/core/manager_connection.h"
#include "helper/core/ticket_office.h"
#include "helper/core/serial_queue.h"
#include "helper/core/startup_recovery.h"
#include "platform/codesign/build_identity.h"
#include "platform/ipc/listening_socket.h"
#include "platform/ipc/peer_identity.h"
#include "platform/ipc/request_server.h"
#include "platform/log/rejection_log.h"
#include "platform/log/system_log.h"
#include "platform/posix/thread_priority.h"
#include "platform/process/process_handle.h"
#include "shared/helper_contract.h"
#include "shared/wire_codec.h"

namespace zelkakiv {
namespace {

constexpr std::size_t kMaxConnections = 256;
constexpr rlim_t kWantedDescriptors = 4096;

// Each connection holds one descriptor while it waits and a handful while it
// is decided or its batch runs; the default soft limit of 1024 would run out
// under a burst of clients long before the connection cap does.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted =
      limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(limit.rlim_max, kWantedDescriptors);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int runDaemon() {
  // Daemon mode writes nothing on its standard streams: what it reports, a
  // rejected peer or an item recovery had to leave in place, goes to the
  // system log.
  const SystemLog log(std::string(kZelKaKivHelperMachServiceName), "main");

  // Without the connecting process's pidfd (SO_PEERPIDFD) and the writer's
  // pidfd on every message (SO_PASSPIDFD), peers could only be told apart by
  // pid and start time read at some other moment, which a same-user attacker
  // can fake; so there is no fallback below them.
  // pidfds and /proc reads confirmed by the pidfd's liveness are the floor
  // (Linux 6.5); pidfs and PIDFD_GET_INFO are used where the kernel has them.
  std::string missing;
  if (!process::kernelSupportsProcessIdentity(missing) || !ipc::kernelSupportsPeerPidfds(missing)) {
    log.error("The kernel lacks what identifying peers needs: " + missing);
    return 1;
  }

  raiseDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  // The exec group's number, from the group database as it is at start.
  BuildIdentity::execGroup();

  RejectionLog rejections(std::string(kZelKaKivHelperMachServiceName), "main");
  HelperListenerDelegate delegate(rejections, attestationRegistry(), ticketOffice());
  int status = 1;
  try {
    ipc::ListeningSocket listening = ipc::takeListeningSocket(std::string(Wire::kSocketPath));
    ipc::ServerLimits limits;
    limits.maxConnections = kMaxConnections;
    limits.lanes = kManagerLane + 1;
    ipc::RequestServer server(
        std::move(listening.socket),
        [&delegate](ipc::ConnectingPeer& peer) { return delegate.shouldAcceptNewConnection(peer); }, limits,
        /*stopOnSignals=*/true);
    // Operations are the bulk of the daemon's work, with what they start
    // (recovery and hashing threads, installers), which inherits the priority:
    // the threads that accept, decide and answer small requests come first.
    operationsQueue().async([] { setThisThreadPriority(ThreadPriority::bulk); });
    // Whatever a helper that died left in staging goes back to its folder, or
    // is reported where it stays, as the first task of the operations queue:
    // no batch runs before it has ended, so none ever works in a folder an
    // abandoned record still speaks for, while the daemon already listens and
    // answers what needs no folder (a ping, the version), however long a huge
    // bundle takes to go back. The log outlives the task: the process ends
    // only between two tasks.
    operationsQueue().async([&log] { recoverAtStart(&log); });
    // A granted exit stops the loop after its delay; the end below waits for
    // the work item in progress.
    setExitScheduler([&server](std::chrono::milliseconds delay) { server.stopAfter(delay); });
    status = server.run() < 0 ? 1 : 0;
    setExitScheduler(nullptr);
  } catch (...) {  // must not throw: the exit status says it failed
    return 1;
  }
  rejections.flush();
  // Stopped: end between two work items, never inside an operation. Nothing
  // is left to flush, and static destructors must not race the queue.
  operationsQueue().runBetweenTasks([status] { std::_Exit(status); });
  return status;
}

}  // namespace zelkakiv
