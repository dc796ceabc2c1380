// zelkakiv-helper: without arguments the daemon; with exactly
// "--standalone-batch", run by root, one batch read from standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "helper/core/daemon_mode.h"
#include "helper/core/peer_check.h"
#include "helper/core/standalone_batch.h"
#include "platform/posix/descriptors.h"

int main(int argc, char** argv) {
  using namespace zelkakiv;
  if (!zelkakiv::occupyStandardDescriptors()) _exit(zelkakiv::StandaloneBatch::kExitRefused);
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
