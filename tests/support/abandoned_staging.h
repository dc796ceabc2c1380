// A staging directory as a helper that died mid-operation leaves it: a
// restore that had taken a bundle out of its folder as "removed", and the
// intent record naming where it came from. Used by the recovery tests and the
// recovery benchmark.
#pragma once

#include <string>

namespace zelkakiv::test {

// Writes, durably, the intent record for STAGING/removed having come from
// FOLDER/BUNDLE. The item must already be at STAGING/removed and FOLDER must
// exist; their device and inode go into the record. Throws on any failure.
void recordTakenOut(const std::string& staging, const std::string& folder, const std::string& bundle);

}  // namespace zelkakiv::test
