#include "tests/client/client_process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "platform/posix/unique_fd.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::testing {
namespace {

UniqueFd memoryFile(const char* name) {
  UniqueFd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd) throw std::runtime_error("memfd_create failed");
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  ::lseek(fd, 0, SEEK_SET);
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::string clientProgram() { return buildDir() + "/tests/zelkakiv-client-command-driver"; }

ClientRun runClient(const std::string& program, const std::vector<std::string>& arguments,
                    const ClientOptions& options) {
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out = memoryFile("client-stdout");
  UniqueFd err = memoryFile("client-stderr");
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStrings = options.environment;
  if (envStrings.empty()) envStrings = {"PATH=/usr/bin:/bin"};
  // The sanitizer build's settings travel to the client too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) envStrings.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv = pointers(argvStrings);
  std::vector<char*> envp = pointers(envStrings);

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::dup2(in.get(), 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) _exit(126);
    if (options.inChildBeforeUser) {
      try {
        options.inChildBeforeUser();
      } catch (...) {
        _exit(125);
      }
    }
    if (options.user && (::setgroups(0, nullptr) != 0 || ::setgid(*options.user) != 0 || ::setuid(*options.user) != 0)) {
      _exit(126);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  const auto deadline = start + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ClientRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = readAll(out.get());
  run.err = readAll(err.get());
  return run;
}

std::string installClient(const std::string& program, const std::string& prefix,
                          const std::vector<std::string>& unitFiles) {
  namespace fs = std::filesystem;
  const fs::path bin = fs::path(prefix) / "bin";
  const fs::path units = fs::path(prefix) / "lib/zelkakiv/systemd";
  fs::create_directories(bin);
  fs::create_directories(units);
  for (fs::path p = units; p != fs::path(prefix).parent_path(); p = p.parent_path()) {
    if (::chmod(p.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + p.string());
  }
  if (::chmod(bin.c_str(), 0755) != 0) throw std::runtime_error("cannot chmod " + bin.string());
  const fs::path installed = bin / "zelkakiv-xpc-client";
  fs::copy_file(program, installed, fs::copy_options::overwrite_existing);
  ::chmod(installed.c_str(), 0755);
  for (const std::string& unit : unitFiles) {
    const fs::path target = units / fs::path(unit).filename();
    fs::copy_file(unit, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0644);
  }
  return installed.string();
}

}  // namespace zelkakiv::testing
