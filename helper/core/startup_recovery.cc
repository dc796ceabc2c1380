/*
 * Routes what staging recovery reports to the log when the caller has one, otherwise to standard
 * error without the parent-only notes.
 */
#include "helper/core/startup_recovery.h"

#include <unistd.h>

#include <string>

#include "helper/core/standalone_batch.h"
#include "helper/staging/staging_recovery.h"

namespace zelkakiv {

void recoverAtStart(const SystemLog* log) noexcept {
  for (const RecoveryNote& note : recoverAbandonedStaging()) {
    if (log != nullptr) {
      log->warning(note.parentOnly ? kRecoveryParentLogMessage : kRecoveryLogMessage,
                   {{"ZELKAKIV_PATH", note.path}, {"ZELKAKIV_REASON", note.reason}});
    } else if (!note.parentOnly) {
      // Building the line can throw inside a noexcept function, so a failed allocation costs this
      // line, not the process.
      try {
        StandaloneBatch::writeMessage(STDERR_FILENO,
                                      std::string(kRecoveryLogMessage) + ": " + note.path + ": " + note.reason);
      } catch (const std::exception&) {
      }
    }
  }
}

}  // namespace zelkakiv
