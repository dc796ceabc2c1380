// The recovery pass that runs before the helper serves anything: staging
// directories abandoned by a helper that died are examined and what they hold
// is put back (helper/staging/staging_recovery.h). Every item it leaves in
// place is reported, with where it is and why: in daemon mode as one journal
// entry each, in standalone mode as one line each on standard error. Never throws.
// The daemon runs it as the first task of its operations queue, once it
// listens; the standalone batch before its first record.
#pragma once

#include "platform/log/system_log.h"

namespace zelkakiv {

inline constexpr const char* kRecoveryLogMessage = "Staging recovery left an item in place";
// A staging parent recovery could not look into names no item: it is one
// journal entry of its own in daemon mode, and nothing in standalone mode,
// where a line before the batch's reply would be read for the reply (an
// operation that needs the parent says what is wrong with it in its reply).
inline constexpr const char* kRecoveryParentLogMessage = "Staging recovery could not examine a staging folder";

// log: the daemon's log; none in standalone mode.
void recoverAtStart(const SystemLog* log) noexcept;

}  // namespace zelkakiv
