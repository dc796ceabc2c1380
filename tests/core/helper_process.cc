#include "tests/core/helper_process.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "tests/support/memory_file.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

bool everyRename = false;
std::function<bool()> holdRequested;
long alsoGated = -1;
std::function<bool(const std::string&)> alsoGatedPath;
InjectedFailure injected;

// Waits for the child, killing it if it outlives the deadline.
int waitWithDeadline(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The path behind descriptor `fd` of thread `tid` (AT_FDCWD: its working directory).
std::string pathOfTraceeFd(pid_t tid, long fd) {
  const std::string link = "/proc/" + std::to_string(tid) + (static_cast<int>(fd) == AT_FDCWD
                                                                 ? std::string("/cwd")
                                                                 : "/fd/" + std::to_string(static_cast<int>(fd)));
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
}

// The path a rename argument names: the name read from the tracee's memory,
// below the directory of its descriptor unless it is absolute.
std::string traceePath(pid_t tid, long directoryFd, std::uint64_t address) {
  const UniqueFd memory(::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  char name[PATH_MAX] = {};
  if (!memory || ::pread(memory.get(), name, sizeof name - 1, static_cast<off_t>(address)) <= 0) return "?";
  const std::string text(name);
  return text.starts_with("/") ? text : pathOfTraceeFd(tid, directoryFd) + "/" + text;
}

void setRegister(pid_t tid, std::size_t offset, long value) {
  if (::ptrace(PTRACE_POKEUSER, tid, reinterpret_cast<void*>(offset), reinterpret_cast<void*>(value)) != 0) {
    throw std::runtime_error("cannot set a register of the traced helper");
  }
}

// Drives a traced child (stopped at its own SIGSTOP before exec) until it ends,
// calling the gate at every renameat2 entry of any of its threads, and noting
// each rename and fsync entered.
int traceRenames(pid_t child, const RenameGate& gate, int& renames, std::vector<std::string>& durability) {
  int status = 0;
  ::waitpid(child, &status, __WALL);  // the child's SIGSTOP before exec
  ::ptrace(
      PTRACE_SETOPTIONS, child, nullptr,
      reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL));
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  std::set<pid_t> failing;  // threads whose call is skipped, to end with the error
  std::map<pid_t, std::function<bool()>> held;  // threads a gate keeps held, until their release
  for (;;) {
    for (auto it = held.begin(); it != held.end();) {
      if (!it->second()) {
        ++it;
        continue;
      }
      ::ptrace(PTRACE_SYSCALL, it->first, nullptr, nullptr);
      it = held.erase(it);
    }
    // Only this thread's own children and tracees: a test may run other
    // programs from its other threads meanwhile.
    const pid_t tid = ::waitpid(-1, &status, __WALL | __WNOTHREAD | (held.empty() ? 0 : WNOHANG));
    if (tid == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (tid < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == child) return status;
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    long inject = 0;
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      const long got = ::ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof info, &info);
      if (got > 0 && info.op == PTRACE_SYSCALL_INFO_EXIT && failing.erase(tid) != 0) {
        setRegister(tid, offsetof(struct user_regs_struct, rax), -injected.error);
      } else if (got > 0 && info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const auto& args = info.entry.args;
        if (injected.number >= 0 && static_cast<long>(info.entry.nr) == injected.number &&
            injected.path(traceePath(tid, static_cast<long>(args[0]), args[1]))) {
          // -1 as the call's number skips it; its exit then returns the error.
          setRegister(tid, offsetof(struct user_regs_struct, orig_rax), -1);
          failing.insert(tid);
        }
        if (info.entry.nr == SYS_fsync || info.entry.nr == SYS_fdatasync) {
          durability.push_back("fsync " + pathOfTraceeFd(tid, static_cast<long>(args[0])));
        } else if (info.entry.nr == SYS_renameat2 || info.entry.nr == SYS_renameat) {
          durability.push_back("rename " + traceePath(tid, static_cast<long>(args[0]), args[1]) + " -> " +
                               traceePath(tid, static_cast<long>(args[2]), args[3]));
        }
        if (info.entry.nr == SYS_renameat2 || (everyRename && info.entry.nr == SYS_renameat) ||
            (alsoGated >= 0 && static_cast<long>(info.entry.nr) == alsoGated &&
             (!alsoGatedPath || alsoGatedPath(traceePath(tid, static_cast<long>(args[0]), args[1]))))) {
          ++renames;
          gate(renames);
          if (holdRequested) {
            held.emplace(tid, std::move(holdRequested));
            holdRequested = nullptr;
            continue;  // stays in its stop; the others go on
          }
        }
      }
    } else if (signal == SIGTRAP && (status >> 16) != 0) {
      // clone or exec event: nothing to pass on
    } else if (signal != SIGSTOP) {
      inject = signal;  // a real signal goes on to the helper
    }
    ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(inject));
  }
}

std::atomic<pid_t> tracedChild{-1};  // read by a test from its other threads too

}  // namespace

pid_t tracedHelper() { return tracedChild; }

void gateEveryRename(bool every) { everyRename = every; }

void holdGatedThreadUntil(std::function<bool()> release) { holdRequested = std::move(release); }

void gateSyscallToo(long number, std::function<bool(const std::string&)> path) {
  alsoGated = number;
  alsoGatedPath = std::move(path);
}

void injectFailure(InjectedFailure failure) { injected = std::move(failure); }

std::string helperPath() { return buildDir() + "/bin/zelkakiv-helper"; }

HelperRun runHelper(const std::vector<std::string>& arguments, const std::string& input, std::optional<uid_t> asUser,
                    const RenameGate& gate) {
  UniqueFd in = memoryFile("helper-stdin");
  UniqueFd out = memoryFile("helper-stdout");
  UniqueFd err = memoryFile("helper-stderr");
  writeAll(in.get(), input);

  const std::string program = helperPath();
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  // LeakSanitizer cannot work under ptrace; a traced helper in the sanitizer
  // build skips only the leak check (every untraced run still has it).
  std::vector<std::string> envStrings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (gate && std::string_view(*e).starts_with("ASAN_OPTIONS=")) continue;
    envStrings.emplace_back(*e);
  }
  if (gate) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    envStrings.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  }
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) _exit(126);
    if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) {
      _exit(126);
    }
    if (gate) {
      if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
      ::raise(SIGSTOP);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }

  HelperRun run;
  int status = 0;
  if (gate) {
    tracedChild = child;
    status = traceRenames(child, gate, run.renames, run.durability);
    tracedChild = -1;
  } else {
    status = waitWithDeadline(child);
  }
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.inputConsumed = ::lseek(in.get(), 0, SEEK_CUR);
  run.out = readAll(out.get());
  run.err = readAll(err.get());
  return run;
}

std::string batchJson(const OperationBatch& batch) {
  nlohmann::json array = nlohmann::json::array();
  for (const auto& record : batch) array.push_back(record);
  return array.dump();
}

HelperRun runBatch(const OperationBatch& batch, const RenameGate& gate) {
  return runHelper({"--standalone-batch"}, batchJson(batch), std::nullopt, gate);
}

}  // namespace zelkakiv::test
