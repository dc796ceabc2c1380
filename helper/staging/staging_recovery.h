// Recovery of staging directories left behind by a helper that died during an
// operation (killed, out of memory, power cut). Each abandoned directory under
// "/private/var/db" and under each trusted plug-in folder on another volume is
// examined: a finished operation's teardown is completed; an unfinished one's
// items go back to their folder under their own names; what cannot go back
// stays, with the directory, and a note says where and why.
//
// A directory is acted on only when it is proven to be a staging directory of
// this helper: the generated name, reached by descriptor from a trusted parent
// without following a link, root-owned with mode 0700, and abandoned (its lock
// can be taken, so no live helper works in it). Never throws.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace zelkakiv {

struct RecoveryNote {
  std::string path;    // the staging directory, or the item, concerned
  std::string reason;  // what recovery did not do, and why
  // A staging parent that recovery could not look into at all: nothing is
  // known to be left in it, so it names no item.
  bool parentOnly = false;
};

// Removals at start take at most about kRecoveryBudget, so the first batch
// waits for no more than what has to go back. Items go back first, never cut
// short; the removal of what is left (a finished operation's discarded items,
// of any size) stops when the budget is spent, is reported, and goes on at the
// next start.
inline constexpr std::chrono::seconds kRecoveryBudget{10};

// Each staging directory is recovered on a thread of its own. One whose
// recovery makes no step (no change, no entry of a long walk) for
// kRecoveryStallBudget, stuck in a call that does not return (a file system
// whose server stopped answering), is given up: left in place, still locked,
// reported once, and changed no more at this start even if that call returns
// later; recovery goes on with the next directory.
inline constexpr std::chrono::seconds kRecoveryStallBudget{60};

std::vector<RecoveryNote> recoverAbandonedStaging() noexcept;

// One staging parent, open by descriptor, whose path is `parentPath`; work
// that would run past `deadline` is left for the next start.
void recoverStagingParent(int parent, const std::string& parentPath, std::vector<RecoveryNote>& notes,
                          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) noexcept;

}  // namespace zelkakiv
