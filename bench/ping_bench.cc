// Ping benchmark of the daemon, run as root inside the sandbox (bench/ping.sh).
// The target figure: the round trip of one ping through the real helper
// (connect, the check at connection, greeting, request, reply), made by a
// running signed peer as another user, against that same process starting and
// reaping /bin/true, in pairs, one after the other (A B A B ...). Target: the
// median of the pairs' ratios at most 1.0; exits 1 when it is more.
// Printed beside it, for information only: the whole wait a user sees, the
// manager application (the signed stand-in, attested) starting the signed
// client with "ping" and waiting for its end (the client's start, the ticket's
// issue, the round trip, the client's exit), against the same manager starting
// /bin/true the way an application starts any program, in alternating rounds.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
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

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The median time for this process to start and reap /bin/true, kRounds
// times; -1 when a start failed.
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
  return median(micros);
}

struct Pairs {
  std::vector<double> ping, spawn, ratios;
};

// kRounds pairs inside one running signed peer: a ping, then /bin/true.
Pairs pingAgainstTrue() {
  const Finished run =
      zelkakiv::test::run(peerCommand({"--repeat", std::to_string(kRounds), "--paired", "/bin/true", "ping"}), 120s);
  Pairs pairs;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    double ping = 0;
    double spawn = 0;
    if (std::sscanf(line.c_str(), "pair %lf %lf", &ping, &spawn) != 2 || spawn <= 0) continue;
    pairs.ping.push_back(ping);
    pairs.spawn.push_back(spawn);
    pairs.ratios.push_back(ping / spawn);
  }
  if (run.status != 0 || pairs.ratios.size() != static_cast<std::size_t>(kRounds)) {
    std::fprintf(stderr, "ping failed: %s%s\n", run.out.c_str(), run.err.c_str());
    pairs.ratios.clear();
  }
  return pairs;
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

}  // namespace

int main() {
  if (!sandboxProblem().empty()) {
    std::fprintf(stderr, "%s\n", sandboxProblem().c_str());
    return 2;
  }
  Daemon daemon;
  run(peerCommand({"ping"}));  // the first verification of the peer's executable is not cached yet
  const Pairs pairs = pingAgainstTrue();
  if (pairs.ratios.empty()) return 2;
  const double ratio = median(pairs.ratios);
  const double rootTrue = medianTrueMicros();
  if (rootTrue < 0) return 2;

  const std::vector<std::string> client = {setGroupCopy(buildDir() + "/bin/zelkakiv-xpc-client"), "ping"};
  const std::vector<std::string> trueProgram = {"/bin/true"};
  managerRunMicros(client, true);  // once unmeasured, as above
  std::vector<double> clientMicros, trueMicros, waitRatios;
  for (int pair = 0; pair < kPairs; ++pair) {
    const double a = managerRunMicros(client, true);
    const double b = managerRunMicros(trueProgram, false);
    if (a < 0 || b < 0) return 2;
    clientMicros.push_back(a);
    trueMicros.push_back(b);
    waitRatios.push_back(a / b);
  }
  const double waitRatio = median(waitRatios);

  std::printf("Target: the ping through the daemon against spawning /bin/true, in one signed peer, %d pairs:\n",
              kRounds);
  std::printf("  the round trip (connect, check, greeting, request, reply):  %8.0f us (median)\n", median(pairs.ping));
  std::printf("  starting and reaping /bin/true:                              %8.0f us (median)\n",
              median(pairs.spawn));
  std::printf("  ratio: %.2f (median of the pairs' ratios; target: at most 1.00, %s)\n", ratio,
              ratio <= 1.0 ? "met" : "not met");
  std::printf("  for comparison, /bin/true started by this benchmark (root):  %8.0f us (median of %d)\n", rootTrue,
              kRounds);
  std::printf("Informational, the whole wait a user sees, %d alternating rounds of %d:\n", kPairs, kRunsPerRound);
  std::printf("  the manager starts the signed client, which pings:          %8.0f us (median)\n",
              median(clientMicros));
  std::printf("  the manager starts /bin/true:                               %8.0f us (median)\n", median(trueMicros));
  std::printf("  ratio: %.2f (median of the rounds' ratios, %.2f to %.2f)\n", waitRatio,
              *std::min_element(waitRatios.begin(), waitRatios.end()),
              *std::max_element(waitRatios.begin(), waitRatios.end()));
  return ratio <= 1.0 ? 0 : 1;
}
