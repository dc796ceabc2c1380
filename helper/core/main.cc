// zelkakiv-helper: without arguments the daemon; with exactly
// "--standalone-batch", run by root, one batch read from standard input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "helper/core/daemon_mode.h"
#include "helper/core/peer_check.h"
#include "helper/core/standalone_batch.h"

namespace {

// A root process started with 0, 1 or 2 closed would hand those numbers to the
// next files it opens, and a later diagnostic would land inside one of them.
void occupyStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) _exit(zelkakiv::StandaloneBatch::kExitRefused);
    if (null != fd) {
      ::dup2(null, fd);  // dup2 clears close-on-exec on the duplicate
      ::close(null);
    } else {
      ::fcntl(fd, F_SETFD, 0);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zelkakiv;
  occupyStandardDescriptors();
  // Whoever started the helper chose its umask; nothing it creates, and no
  // tool it runs, inherits that choice.
  ::umask(022);
  if (argc < 2) return runDaemon();
  // Why a process would or would not be served: for root only, since it
  // reads other users' processes as the helper does.
  if (const std::optional<pid_t> pid = checkPeerArgument(argc, argv); pid && ::geteuid() == 0) {
    return checkPeer(*pid, std::cout);
  }
  // The argument test comes first, the root test second; both refusals read alike.
  if (!StandaloneBatch::isStandaloneCommand(argc, argv) || ::geteuid() != 0) {
    StandaloneBatch::writeMessage(STDERR_FILENO, StandaloneBatch::kCommandRefused);
    return StandaloneBatch::kExitRefused;
  }
  StandaloneBatch::run();
}
