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

#include <string>
#include <vector>

namespace zelkakiv {

struct RecoveryNote {
  std::string path;    // the staging directory, or the item, concerned
  std::string reason;  // what recovery did not do, and why
};

std::vector<RecoveryNote> recoverAbandonedStaging() noexcept;

// One staging parent, open by descriptor, whose path is `parentPath`.
void recoverStagingParent(int parent, const std::string& parentPath, std::vector<RecoveryNote>& notes) noexcept;

}  // namespace zelkakiv
