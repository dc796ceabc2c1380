// The older kernels' way of examining a pidfd's process, checked against the
// newer one on a kernel that has both: the same facts, an identity of its own
// for each process, and nothing believed once the process is reaped.
#include "platform/process/pidfd_fallback.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <system_error>

#include "platform/process/process_handle.h"

namespace zelkakiv::process {
namespace {

UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A child that waits until killed.
pid_t sleeper() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    _exit(0);
  }
  return child;
}

TEST(PidfdFallback, ReadsWhatPidfdGetInfoReports) {
  ASSERT_EQ(processInterfaces(), ProcessInterfaces::pidfs) << "this kernel has PIDFD_GET_INFO";
  const pid_t child = sleeper();
  for (const pid_t pid : {::getpid(), child}) {
    const UniqueFd pidfd = pidfdOf(pid);
    ASSERT_TRUE(pidfd);
    EXPECT_EQ(pidfdFactsFromProc(pidfd.get()), pidfdFacts(pidfd.get()));
    EXPECT_EQ(pidOfPidfd(pidfd.get()), pid);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(PidfdFallback, GivesEachProcessItsOwnIdentityAndNothingOnceReaped) {
  const pid_t child = sleeper();
  const UniqueFd self = pidfdOf(::getpid());
  const UniqueFd other = pidfdOf(child);
  const std::uint64_t identity = processIdentityFromProc(other.get());
  EXPECT_EQ(processIdentityFromProc(other.get()), identity);
  EXPECT_NE(processIdentityFromProc(self.get()), identity);
  EXPECT_NE(identity & (1ull << 63), 0u);  // never a pidfs inode

  ::kill(child, SIGKILL);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  // A zombie keeps its pid; facts are still its own.
  EXPECT_EQ(pidOfPidfd(other.get()), child);
  ::waitpid(child, nullptr, 0);
  // Reaped: its pid may be anyone's now, and nothing is read through it.
  for (const auto& read : {+[](int fd) { pidfdFactsFromProc(fd); }, +[](int fd) { processIdentityFromProc(fd); }}) {
    try {
      read(other.get());
      ADD_FAILURE() << "a reaped process was examined";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ESRCH);
    }
  }
}

}  // namespace
}  // namespace zelkakiv::process
