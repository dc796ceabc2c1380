// Ping benchmark of the daemon, run as root inside the sandbox (bench/ping.sh):
// the round trip of one ping through the real helper (connect, the peer check
// at connection, greeting, request, reply), measured by the signed test peer
// running as another user, side by side with starting and reaping /bin/true.
// Target: a ping costs at most twice a process start. Exits 1 when it does not.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"

extern char** environ;

namespace {

using namespace zelkakiv::test;

constexpr int kRounds = 400;

double medianTrueMicros() {
  std::vector<double> micros;
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (int i = 0; i < kRounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    pid_t child = -1;
    if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    ::waitpid(child, &status, 0);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

double medianPingMicros() {
  const Finished run = zelkakiv::test::run(peerCommand({"--repeat", std::to_string(kRounds), "ping"}), 120s);
  long median = -1;
  if (std::sscanf(run.out.c_str(), "median %ld us", &median) != 1) {
    std::fprintf(stderr, "ping failed: %s%s\n", run.out.c_str(), run.err.c_str());
    return -1;
  }
  return static_cast<double>(median);
}

}  // namespace

int main() {
  if (!sandboxProblem().empty()) {
    std::fprintf(stderr, "%s\n", sandboxProblem().c_str());
    return 2;
  }
  Daemon daemon;
  run(peerCommand({"ping"}));  // the first verification of the peer's executable is not cached yet
  const double ping = medianPingMicros();
  const double spawn = medianTrueMicros();
  if (ping < 0 || spawn < 0) return 2;
  const double ratio = ping / spawn;
  std::printf("ping through the daemon:   %8.0f us (median of %d)\n", ping, kRounds);
  std::printf("spawning /bin/true:        %8.0f us (median of %d)\n", spawn, kRounds);
  std::printf("ratio: %.2f (target: at most 2.00)\n", ratio);
  return ratio <= 2.0 ? 0 : 1;
}
