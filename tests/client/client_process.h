// Runs a built program as a child process for end-to-end tests: standard input
// from a buffer, standard output and error captured apart, optionally as
// another user. Reports how much of the input the program read (the child
// shares the input's file offset) and how long it ran.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zelkakiv::testing {

struct ProgramRun {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
  off_t inputConsumed = 0;
  std::chrono::steady_clock::duration elapsed{};
};

ProgramRun runProgram(const std::string& program, const std::vector<std::string>& arguments,
                      const std::string& input = "", std::optional<uid_t> asUser = std::nullopt);

// build/bin/zelkakiv-xpc-client
std::string clientPath();

ProgramRun runClient(const std::vector<std::string>& arguments, const std::string& input = "",
                     std::optional<uid_t> asUser = std::nullopt);

}  // namespace zelkakiv::testing
