// What a pidfd names, read where the kernel has neither pidfs nor
// PIDFD_GET_INFO (Linux 6.5 to 6.12): the pid from the pidfd's own fdinfo,
// everything else from the /proc/<pid> directory of that pid, believed only
// once the pidfd is confirmed to name a live process after the directory was
// opened. A pid is freed only when its process is reaped, and a reaped
// process's pidfd no longer names a pid, so the directory is that process's.
//
// Each function raises std::system_error (ESRCH when the process is gone).
#pragma once

#include <cstdint>

#include "platform/posix/unique_fd.h"
#include "platform/process/process_handle.h"

namespace zelkakiv::process {

// The pid a pidfd names now; ESRCH once its process has been reaped.
pid_t pidOfPidfd(int pidfd);

// /proc/<pid> of the process `pidfd` names, confirmed as above.
UniqueFd procDirectoryOfPidfd(int pidfd, pid_t& pid);

// PIDFD_GET_INFO's answer, from /proc/<pid>/status.
PidfdFacts pidfdFactsFromProc(int pidfd);

// An identity of the process that no other process has while the system
// runs: the top bit set (a pidfs inode never has it), then its start time in
// clock ticks and its pid. Two processes could share it only if a pid were
// reused within one clock tick.
std::uint64_t processIdentityFromProc(int pidfd);

}  // namespace zelkakiv::process
