// Runs a built program as a child process for end-to-end tests: standard input
// from a buffer, standard output and error captured apart, optionally as
// another user. Reports how much of the input the program read (the child
// shares the input's file offset) and how long it ran.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelkakiv::test {

struct ProgramRun {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
  off_t inputConsumed = 0;
  std::chrono::steady_clock::duration elapsed{};

  double seconds() const { return std::chrono::duration<double>(elapsed).count(); }
};

struct ProgramOptions {
  std::string input;
  std::optional<uid_t> asUser;              // run as this uid (and the same gid), e.g. 65534
  std::vector<std::string> environment;     // the whole environment (KEY=VALUE); empty: the test's own
  std::function<void()> inChildBeforeUser;  // runs in the child, still as root, before dropping to asUser
};

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const ProgramOptions& options);
ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = "", std::optional<uid_t> asUser = std::nullopt);

// build/bin/zelkakiv-xpc-client
std::string clientPath();

ProgramRun runClient(const std::vector<std::string>& arguments, const std::string& input = "",
                     std::optional<uid_t> asUser = std::nullopt);

// Copies `program` to <prefix>/bin/zelkakiv-xpc-client and the given unit files
// to <prefix>/lib/zelkakiv/systemd/, every directory root-owned 0755, the way
// an installation ships them. Returns the installed program's path.
std::string installClient(const std::string& program, const std::string& prefix,
                          const std::vector<std::string>& unitFiles);

}  // namespace zelkakiv::test
