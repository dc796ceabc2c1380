// zelkakiv-helper --check-peer PID: why the helper would or would not serve a
// process, for a user or a supporter. Prints, for the process (as the client)
// and its parent (as the manager application), one line per check of the
// connection and of both gates: "<subject> <check>: ok" or
// "<subject> <check>: refused: <reason>" (escaped to printable ASCII). The
// ticket, which the running helper holds, is not checked. Returns 0 only when
// a batch would be allowed, 1 otherwise, 2 for a pid that names no process.
// Never throws.
#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>

namespace zelkakiv {

int checkPeer(pid_t pid, std::ostream& out) noexcept;

// "--check-peer" and one decimal pid: the pid, or nothing.
std::optional<pid_t> checkPeerArgument(int argc, const char* const* argv) noexcept;

}  // namespace zelkakiv
