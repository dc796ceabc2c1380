// Runs the client's commands as a separate program and captures what it
// reports: standard output, standard error, exit status and how long it took.
//
// clientProgram() is the one place that names the program run. Until the
// command driver is merged it is the test driver built beside these tests;
// afterwards it is the real zelkakiv-xpc-client.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zelkakiv::testing {

std::string clientProgram();

struct ClientRun {
  int exitStatus = -1;  // -1 when the program did not exit normally
  std::string out;
  std::string err;
  double seconds = 0;
};

struct ClientOptions {
  std::optional<uid_t> user;                  // run as this uid (and gid), e.g. 65534
  std::vector<std::string> environment;       // the whole environment (KEY=VALUE); empty: a minimal one
  std::function<void()> inChildBeforeUser;    // runs in the child, still as root, before dropping to `user`
};

ClientRun runClient(const std::string& program, const std::vector<std::string>& arguments,
                    const ClientOptions& options = {});

// Copies `program` to <prefix>/bin/zelkakiv-xpc-client and the given unit files
// to <prefix>/lib/zelkakiv/systemd/, every directory root-owned 0755. Returns
// the installed program's path.
std::string installClient(const std::string& program, const std::string& prefix,
                          const std::vector<std::string>& unitFiles);

}  // namespace zelkakiv::testing
