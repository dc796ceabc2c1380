// The running applications with a given bundle identifier (the processes whose
// executable carries an embedded Info.plist with that CFBundleIdentifier), or
// whose executable has one of the given file names. Never raises except on allocation failure: a process that cannot be examined
// (another user's, one that has exited, a kernel thread) is left out.
#pragma once

#include <sys/types.h>

#include <string_view>
#include <vector>

namespace zelkakiv::windows {

// Ascending process identifiers; possibly none.
std::vector<pid_t> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier);
std::vector<pid_t> runningProcessesOfExecutables(const std::vector<std::string_view>& fileNames);

}  // namespace zelkakiv::windows
