#include "platform/process/pidfd_fallback.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <string>
#include <string_view>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"

namespace zelkakiv::process {
namespace {

constexpr std::size_t kMaxSmallBytes = 16384;

template <typename T>
bool parseNumber(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// The value of "Name:\t..." in a status-like text.
std::string_view field(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      return first == std::string_view::npos ? std::string_view() : value.substr(first);
    }
    at = end + 1;
  }
  return {};
}

// "a\tb\tc\td" as four numbers.
bool fourIds(std::string_view text, unsigned (&ids)[4]) {
  for (unsigned& id : ids) {
    const std::size_t end = text.find_first_of(" \t");
    if (!parseNumber(text.substr(0, end), id)) return false;
    text = end == std::string_view::npos ? std::string_view() : text.substr(text.find_first_not_of(" \t", end));
  }
  return text.empty();
}

// Whether the process is still there, zombie or not: not yet reaped, so its
// pid has not been given to anyone else.
void confirmAlive(int pidfd, pid_t pid) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0 && errno != EPERM) {
    throwSystemError(ESRCH, "the process is gone");
  }
  if (pidOfPidfd(pidfd) != pid) throwSystemError(ESRCH, "the process is gone");
}

}  // namespace

pid_t pidOfPidfd(int pidfd) {
  const std::string name = "self/fdinfo/" + std::to_string(pidfd);
  const std::string info = readSmallFileAt(procRoot(), name, kMaxSmallBytes);
  long pid = 0;
  // "Pid:" is -1 once the process has been reaped, 0 when it is not visible
  // in this pid namespace.
  if (!parseNumber(field(info, "Pid"), pid)) throwSystemError(EINVAL, "not a pidfd");
  if (pid <= 0 || pid > INT_MAX) throwSystemError(ESRCH, "the process is gone");
  return static_cast<pid_t>(pid);
}

UniqueFd procDirectoryOfPidfd(int pidfd, pid_t& pid) {
  pid = pidOfPidfd(pidfd);
  const std::string name = std::to_string(pid);
  UniqueFd directory(retryOnInterrupt(
      [&] { return ::openat(procRoot(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!directory) throwErrno("cannot open /proc/" + name);
  confirmAlive(pidfd, pid);
  return directory;
}

PidfdFacts pidfdFactsFromProc(int pidfd) {
  pid_t pid = 0;
  const UniqueFd directory = procDirectoryOfPidfd(pidfd, pid);
  const std::string status = readSmallFileAt(directory.get(), "status", kMaxSmallBytes);
  long tgid = 0;
  long parent = 0;
  unsigned uids[4];
  unsigned gids[4];
  if (!parseNumber(field(status, "Tgid"), tgid) || !parseNumber(field(status, "PPid"), parent) ||
      !fourIds(field(status, "Uid"), uids) || !fourIds(field(status, "Gid"), gids) || parent < 0 ||
      parent > INT_MAX) {
    throwSystemError(ESRCH, "cannot read process information");
  }
  // A pid other than its thread group's names a thread, never what a peer is.
  if (tgid != pid) throwSystemError(ESRCH, "cannot read process information");
  PidfdFacts facts;
  facts.pid = pid;
  facts.parent = static_cast<pid_t>(parent);
  facts.credentials = {uids[0], uids[1], uids[2], uids[3], gids[0], gids[1], gids[2], gids[3]};
  return facts;
}

std::uint64_t processIdentityFromProc(int pidfd) {
  pid_t pid = 0;
  const UniqueFd directory = procDirectoryOfPidfd(pidfd, pid);
  const std::string stat = readSmallFileAt(directory.get(), "stat", kMaxSmallBytes);
  // The command name may hold anything, parentheses included; the fields
  // after its last ")" are the kernel's. The start time is field 22, the
  // 20th after the name.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) throwSystemError(ESRCH, "cannot read process information");
  std::string_view rest = std::string_view(stat).substr(close + 1);
  std::string_view start;
  for (int i = 0; i < 20; ++i) {
    const std::size_t from = rest.find_first_not_of(' ');
    if (from == std::string_view::npos) throwSystemError(ESRCH, "cannot read process information");
    rest.remove_prefix(from);
    const std::size_t end = rest.find(' ');
    start = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::uint64_t ticks = 0;
  if (!parseNumber(start, ticks) || ticks >= (1ull << 41)) throwSystemError(ESRCH, "cannot read process information");
  return (1ull << 63) | (ticks << 22) | static_cast<std::uint64_t>(pid & 0x3fffff);
}

}  // namespace zelkakiv::process
