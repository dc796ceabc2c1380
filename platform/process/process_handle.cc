#include "platform/process/process_handle.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/process/kernel_paths.h"
#include "platform/process/pidfd_fallback.h"
#include "platform/process/pidfd_uapi.h"

namespace zelkakiv::process {
namespace {

UniqueFd openProcRoot() {
  UniqueFd root(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throwErrno("cannot open /proc");
  struct statfs fs {};
  if (::fstatfs(root.get(), &fs) != 0) throwErrno("cannot examine /proc");
  if (fs.f_type != uapi::kProcSuperMagic) throwSystemError(ENODEV, "/proc is not procfs");
  // A /proc of another pid namespace would show other processes under the
  // same numbers; "self" naming this process proves it is ours.
  char self[32] = {};
  const ssize_t n = ::readlinkat(root.get(), "self", self, sizeof self - 1);
  if (n <= 0 || std::string(self, static_cast<std::size_t>(n)) != std::to_string(::getpid())) {
    throwSystemError(ENODEV, "/proc does not belong to this pid namespace");
  }
  return root;
}

}  // namespace

int procRoot() {
  static const UniqueFd root = openProcRoot();
  return root.get();
}

namespace {

bool pidfsAndInfoWork() {
  if (kernelPathsForcedOlder()) return false;
  UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) return false;
  struct statfs fs {};
  uapi::PidfdInfo info{};
  info.mask = uapi::kPidfdInfoPid;
  return ::fstatfs(self.get(), &fs) == 0 && fs.f_type == uapi::kPidFsMagic &&
         ::ioctl(self.get(), uapi::kPidfdGetInfo, &info) == 0 && info.pid == static_cast<std::uint32_t>(::getpid());
}

}  // namespace

ProcessInterfaces processInterfaces() noexcept {
  static const ProcessInterfaces decided = pidfsAndInfoWork() ? ProcessInterfaces::pidfs : ProcessInterfaces::proc;
  return decided;
}

PidfdFacts pidfdFacts(int pidfd) {
  if (processInterfaces() == ProcessInterfaces::proc) return pidfdFactsFromProc(pidfd);
  uapi::PidfdInfo info{};
  info.mask = uapi::kPidfdInfoPid | uapi::kPidfdInfoCreds;
  if (::ioctl(pidfd, uapi::kPidfdGetInfo, &info) != 0) throwErrno("cannot read process information");
  const std::uint64_t needed = uapi::kPidfdInfoPid | uapi::kPidfdInfoCreds;
  // A pid of 0 means the process is not visible in this pid namespace; a pid
  // other than its thread group's names a thread, never what a peer is.
  if ((info.mask & needed) != needed || info.pid == 0 || info.pid != info.tgid || info.pid > INT_MAX ||
      info.ppid > INT_MAX) {
    throwSystemError(ESRCH, "cannot read process information");
  }
  PidfdFacts facts;
  facts.pid = static_cast<pid_t>(info.pid);
  facts.parent = static_cast<pid_t>(info.ppid);
  facts.credentials = {info.ruid, info.euid, info.suid, info.fsuid, info.rgid, info.egid, info.sgid, info.fsgid};
  return facts;
}

std::uint64_t pidfdInode(int pidfd) {
  if (processInterfaces() == ProcessInterfaces::proc) return processIdentityFromProc(pidfd);
  struct statfs fs {};
  if (::fstatfs(pidfd, &fs) != 0) throwErrno("cannot examine pidfd");
  // Only pidfs gives every incarnation an inode number of its own that is
  // never reused while the system runs.
  if (fs.f_type != uapi::kPidFsMagic) throwSystemError(EINVAL, "not a pidfs pidfd");
  struct stat st {};
  if (::fstat(pidfd, &st) != 0) throwErrno("cannot examine pidfd");
  return static_cast<std::uint64_t>(st.st_ino);
}

ProcessHandle ProcessHandle::fromPidfd(UniqueFd pidfd) {
  const std::uint64_t inode = pidfdInode(pidfd.get());
  const PidfdFacts before = pidfdFacts(pidfd.get());
  const std::string name = std::to_string(before.pid);
  UniqueFd directory(retryOnInterrupt(
      [&] { return ::openat(procRoot(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!directory) throwErrno("cannot open /proc/" + name);
  // The pid could have been freed and taken over between the two steps above.
  // A pid is freed only once its process is reaped, and after that the pidfd
  // answers ESRCH; so if it still names the same pid now, the directory was
  // opened while that pid belonged to this process, and a /proc directory
  // stays bound to the process it was opened for.
  if (pidfdFacts(pidfd.get()).pid != before.pid) throwSystemError(ESRCH, "process changed while it was opened");
  return ProcessHandle(std::move(pidfd), std::move(directory), before.pid, inode);
}

ProcessHandle ProcessHandle::open(pid_t pid) {
  if (pid <= 0) throwSystemError(ESRCH, "no such process");
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // pidfd_open always sets close-on-exec.
  if (!pidfd) throwErrno("cannot open process " + std::to_string(pid));
  return fromPidfd(std::move(pidfd));
}

PidfdFacts ProcessHandle::facts() const { return pidfdFacts(pidfd_.get()); }

std::string ProcessHandle::read(const std::string& name, std::size_t maxBytes) const {
  return readSmallFileAt(directory_.get(), name, maxBytes);
}

bool kernelSupportsProcessIdentity(std::string& why) noexcept {
  try {
    procRoot();
    ProcessHandle self = ProcessHandle::open(::getpid());
    if (self.facts().pid != ::getpid()) {
      why = "PIDFD_GET_INFO does not report this process";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

}  // namespace zelkakiv::process
