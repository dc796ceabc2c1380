// Ping benchmark of the daemon, run as root inside the sandbox (bench/ping.sh).
// What a user waits for: the manager application (the signed stand-in,
// attested, as another user) starts the signed client with "ping" and waits
// for it to end: the client's start, its connection, the daemon's check, the
// reply and the client's exit, the ticket's issue included. Side by side, in
// alternating rounds, the same manager starts /bin/true the way an
// application starts any program. Target: the ping at most 1.0 times that;
// exits 1 when it is more. Also printed: the round trip alone, inside a
// running signed peer (connect, check, greeting, request, reply), which leaves
// out the client's start.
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
constexpr int kPairs = 9;
constexpr int kRunsPerRound = 25;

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

// The median of `runs` starts of `command` by the manager stand-in, each from
// its start to its end as the manager sees it; -1 when a run failed.
double managerRunMicros(const std::vector<std::string>& command, bool withTicket) {
  std::string manager = "zk-manager-app --repeat " + std::to_string(kRunsPerRound);
  if (!withTicket) manager += " --without-ticket";
  const Finished run = zelkakiv::test::run(underManager(command, manager), 120s);
  // The children's own output comes first, on the same stream.
  const std::size_t line = run.out.rfind("median ");
  long median = -1;
  if (run.status != 0 || line == std::string::npos ||
      std::sscanf(run.out.c_str() + line, "median %ld us", &median) != 1) {
    std::fprintf(stderr, "manager run failed: %s%s\n", run.out.c_str(), run.err.c_str());
    return -1;
  }
  return static_cast<double>(median);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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

  const std::vector<std::string> client = {setGroupCopy(buildDir() + "/bin/zelkakiv-xpc-client"), "ping"};
  const std::vector<std::string> trueProgram = {"/bin/true"};
  managerRunMicros(client, true);  // once unmeasured, as above
  std::vector<double> clientMicros, trueMicros, ratios;
  for (int pair = 0; pair < kPairs; ++pair) {
    const double a = managerRunMicros(client, true);
    const double b = managerRunMicros(trueProgram, false);
    if (a < 0 || b < 0) return 2;
    clientMicros.push_back(a);
    trueMicros.push_back(b);
    ratios.push_back(a / b);
  }
  const double ratio = median(ratios);
  std::printf("the manager starts the signed client, which pings:  %8.0f us (median of %d rounds of %d)\n",
              median(clientMicros), kPairs, kRunsPerRound);
  std::printf("the manager starts /bin/true:                       %8.0f us (median of %d rounds of %d)\n",
              median(trueMicros), kPairs, kRunsPerRound);
  std::printf("ratio: %.2f (median of the rounds' ratios, %.2f to %.2f; target: at most 1.00)\n", ratio,
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  std::printf("the round trip alone, inside a running signed peer:  %8.0f us (median of %d)\n", ping, kRounds);
  std::printf("spawning /bin/true from this benchmark (root):       %8.0f us (median of %d)\n", spawn, kRounds);
  return ratio <= 1.0 ? 0 : 1;
}
