#include <unistd.h>

#include "helper/core/daemon_mode.h"
#include "helper/core/standalone_batch.h"

namespace zelkakiv {

// This build has no listener yet. Refusing loudly is the only safe answer: a
// helper that pretended to serve would leave its clients waiting.
int runDaemon() {
  StandaloneBatch::writeMessage(STDERR_FILENO,
                                "zelkakiv-helper: daemon mode is not available in this build");
  return 1;
}

}  // namespace zelkakiv
