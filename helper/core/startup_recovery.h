// The recovery pass that runs before the helper serves anything: staging
// directories abandoned by a helper that died are examined and what they hold
// is put back (helper/staging/staging_recovery.h). Every item it leaves in
// place is reported, with where it is and why: in daemon mode as one journal
// entry each, in standalone mode as one line each on standard error. Never throws.
#pragma once

#include "platform/log/system_log.h"

namespace zelkakiv {

inline constexpr const char* kRecoveryLogMessage = "Staging recovery left an item in place";

// log: the daemon's log; none in standalone mode.
void recoverAtStart(const SystemLog* log) noexcept;

}  // namespace zelkakiv
