// Verifying the executable of a running program: whether its signature
// verifies and satisfies a requirement, and what its signature says. Results
// are remembered per (device, inode, ctime, size, requirement): the programs
// judged here are owned by root and writable by nobody else, so only root can
// change them, and a change always moves the ctime. Thread-safe; never throws:
// anything that cannot be verified does not verify.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelkakiv::process {

// `executable`: an open, regular file. An empty requirement asks only for a
// valid signature that chains to this build's anchors.
[[nodiscard]] bool executableSatisfies(int executable, std::string_view requirement) noexcept;

// The embedded Info.plist (XML) of a signed executable: "" when it carries
// none, nullopt when it is not signed or cannot be read.
std::optional<std::string> executableInfoPlist(int executable) noexcept;

}  // namespace zelkakiv::process
