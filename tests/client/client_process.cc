#include "tests/client/client_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::testing {
namespace {

using Clock = std::chrono::steady_clock;

UniqueFd memoryFile(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) throw std::runtime_error("memfd_create failed");
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) throw std::runtime_error("cannot write the program's input");
    done += static_cast<std::size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
}

// Waits for the child, killing it if it outlives every time-out it has.
int waitWithDeadline(pid_t child) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input, std::optional<uid_t> asUser) {
  UniqueFd in = memoryFile("program-stdin");
  UniqueFd out = memoryFile("program-stdout");
  UniqueFd err = memoryFile("program-stderr");
  writeAll(in.get(), input);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) _exit(126);
    if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) {
      _exit(126);
    }
    ::execv(program.c_str(), argv.data());
    _exit(127);
  }
  const int status = waitWithDeadline(child);

  ProgramRun run;
  run.elapsed = Clock::now() - start;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.inputConsumed = ::lseek(in.get(), 0, SEEK_CUR);
  run.out = readAll(out.get());
  run.err = readAll(err.get());
  return run;
}

std::string clientPath() { return buildDir() + "/bin/zelkakiv-xpc-client"; }

ProgramRun runClient(const std::vector<std::string>& arguments, const std::string& input,
                     std::optional<uid_t> asUser) {
  return runProgram(clientPath(), arguments, input, asUser);
}

}  // namespace zelkakiv::testing
