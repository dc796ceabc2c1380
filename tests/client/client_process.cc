/*
 * Runs a program with its standard streams on files held by the test, and lays out an installed
 * copy of the client. The full runProgram prepares arguments and environment, forks, waits under a
 * deadline and only then reads the output back, so a program that writes a lot never blocks on a
 * full pipe. The shorter overload and runClient both end up there. A child that fails before its
 * program starts reports it through exit status 125, 126 or 127.
 */
#include "tests/client/client_process.h"

#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "tests/support/memory_file.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the child, killing it if it outlives every time-out it has.
int waitWithDeadline(pid_t child) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    if (Clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // A killed child has not exited normally, so runProgram reports a hang as exit status -1.
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ProgramOptions& options) {
  const std::string& input = options.input;
  const std::optional<uid_t>& asUser = options.asUser;
  UniqueFd in = memoryFile("program-stdin");
  UniqueFd out = memoryFile("program-stdout");
  UniqueFd err = memoryFile("program-stderr");
  // The child reads on from the offset this leaves, and inputConsumed is that offset after the
  // run, so both count on it being zero here.
  writeAll(in.get(), input);

  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = options.environment;
  if (!envStrings.empty()) {
    // The sanitizer build's settings travel to the program too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) envStrings.push_back(std::string(name) + "=" + value);
    }
  }
  std::vector<char*> envp;
  // Taken only after the last push_back, as a growing vector would move the strings and leave
  // these pointers dangling.
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // The child leaves through _exit, never by returning, so the test's exit handlers and buffered
    // output are not run a second time in the copy.
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) _exit(126);
    if (options.inChildBeforeUser) {
      try {
        options.inChildBeforeUser();
      } catch (...) {
        // An exception must not unwind further, or the child would carry on as a second test
        // process.
        _exit(125);
      }
    }
    // Groups and gid go first: after setuid the process no longer has the privilege to change
    // them.
    if (asUser && (::setgroups(0, nullptr) != 0 || ::setgid(*asUser) != 0 || ::setuid(*asUser) != 0)) {
      _exit(126);
    }
    if (envStrings.empty()) {
      ::execv(program.c_str(), argv.data());
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
    }
    // Reached only when exec has failed.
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

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                      std::optional<uid_t> asUser) {
  return runProgram(program, arguments, ProgramOptions{input, asUser, {}, nullptr});
}

std::string clientPath() { return buildDir() + "/bin/zelkakiv-xpc-client"; }

ProgramRun runClient(const std::vector<std::string>& arguments, const std::string& input, std::optional<uid_t> asUser) {
  return runProgram(clientPath(), arguments, input, asUser);
}

std::string installClient(const std::string& program, const std::string& prefix,
                          const std::vector<std::string>& unitFiles) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(prefix) / "bin";
  const fs::path units = fs::path(prefix) / "lib/zelkakiv/systemd";
  fs::create_directories(bin);
  fs::create_directories(units);
  // Climbs from the unit directory up to and including the prefix, setting modes explicitly
  // because the umask may have narrowed them. Give the prefix without a trailing slash: with one,
  // parent_path() is the prefix itself and the loop stops before it.
  for (fs::path p = units; p != fs::path(prefix).parent_path(); p = p.parent_path()) {
    if (::chmod(p.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + p.string());
  }
  if (::chmod(bin.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + bin.string());
  const fs::path installed = bin / "zelkakiv-xpc-client";
  fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
  ::chmod(installed.c_str(), 0755);
  for (const std::string& unit : unitFiles) {
    // Only the file name is kept, so of two units with the same name the later one stays.
    const fs::path target = units / fs::path(unit).filename();
    fs::copy_file(unit, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0644);
  }
  return installed.string();
}

}  // namespace zelkakiv::test
