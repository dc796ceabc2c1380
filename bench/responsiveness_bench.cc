// Responsiveness and memory of the daemon under the loads of
// tests/daemon/responsiveness_test.cc at full size (bench/responsiveness.sh
// runs it as root inside the sandbox): the time a legitimate ping takes end
// to end (starting the signed client included), idle and under each load, with
// the daemon's part of it and the cost of starting any program beside it, and
// the daemon's peak resident memory for one largest batch and for many at once.
// Targets: every ping under load within 1 s; peak memory at most 20 MiB for one
// 4 MiB batch and 64 MiB under 250 at once. Exits 1 when a target is missed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "shared/helper_contract.h"
#include "tests/daemon/attacker.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace zelkakiv;
using namespace zelkakiv::test;
using Clock = std::chrono::steady_clock;


struct Figure {
  double median = 0;
  double worst = 0;
};

Figure figure(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.back()};
}

// The ping end to end, and where its time goes: the daemon's part as the
// client times it (from connecting to the reply) of the same ping, the rest
// (starting the client and its end), and starting a trivial program
// (/bin/true, the same user, the same way) under the same load.
//
// The daemon runs in a session of its own, as the service manager starts it.
// A legitimate ping comes from a session of its own too: the user's, not the
// one of the processes that load the daemon. Where the kernel shares the
// processor by session, a ping started among those processes waits for its
// start with them; that case is measured too, and reported beside.
struct Pings {
  Figure whole, daemon, start;
  double worstsDaemonPart = 0;  // of the slowest whole ping
  bool allAnswered = true;
};

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

enum class From { ownSession, loadsSession };

Launch launchFrom(std::vector<std::string> command, From from) {
  Launch how(std::move(command));
  if (from == From::ownSession) how.beforeExec = [] { ::setsid(); };
  return how;
}

struct Samples {
  std::vector<double> whole, daemon, start;
  Pings result;

  void ping(From from) {
    auto begin = Clock::now();
    const Finished timed = run(launchFrom(peerCommand({"--repeat", "1", "ping"}), from));
    whole.push_back(millisSince(begin));
    long micros = -1;
    if (std::sscanf(timed.out.c_str(), "median %ld us", &micros) != 1) result.allAnswered = false;
    daemon.push_back(static_cast<double>(micros) / 1000.0);
    if (whole.back() >= *std::max_element(whole.begin(), whole.end())) result.worstsDaemonPart = daemon.back();
    begin = Clock::now();
    run(launchFrom({"/bin/true"}, from));
    start.push_back(millisSince(begin));
  }

  Pings figures() {
    result.whole = figure(whole);
    result.daemon = figure(daemon);
    result.start = figure(start);
    return result;
  }
};

Pings pings(int count) {
  Samples own;
  for (int i = 0; i < count; ++i) own.ping(From::ownSession);
  return own.figures();
}

// Pings from a session of their own and from the load's session in turn, so
// that both see the same moments of the load.
std::pair<Pings, Pings> pingsFromBoth(int count) {
  Samples own, loads;
  for (int i = 0; i < count; ++i) {
    own.ping(From::ownSession);
    loads.ping(From::loadsSession);
  }
  return {own.figures(), loads.figures()};
}

long peakKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string largestBatch() {
  OperationBatch large;
  const std::string longName = "/Library/Audio/Plug-Ins/VST3/" + std::string(7'800, 'n') + ".vst3";
  for (std::size_t i = 0; i < kMaxBatchRecords; ++i) large.push_back({{"op", "removeBundle"}, {"path", longName}});
  return userBatchFile("largest.json", large);
}

bool report(const char* load, const Pings& p) {
  const bool ok = p.allAnswered && p.whole.worst <= 1000;
  std::printf("| %-44s | %8.1f | %8.1f | %s | %8.1f | %8.1f | %8.1f | %8.1f | %8.1f |\n", load, p.whole.median,
              p.whole.worst, ok ? "yes" : "NO", p.daemon.median, p.daemon.worst, p.worstsDaemonPart, p.start.median,
              p.start.worst);
  return ok;
}

}  // namespace

int main() {
  if (!sandboxProblem().empty()) {
    std::fprintf(stderr, "%s\n", sandboxProblem().c_str());
    return 2;
  }
  constexpr int kPings = 9;
  bool ok = true;
  std::printf(
      "| load | ping median ms | ping worst ms | within 1 s | connect to reply median ms | worst ms | "
      "of the worst ping ms | /bin/true start median ms | worst ms |\n|---|---:|---:|---|---:|---:|---:|---:|---:|\n");
  {
    Daemon daemon;
    run(peerCommand({"ping"}));  // the first verification of the client is not cached yet
    ok &= report("idle", pings(kPings));
    {
      Attacker flood([](int ready) { holdConnections(ready, 2000); });
      if (!flood.started()) return 2;
      ok &= report("2,000 unsigned connections at once", pings(kPings));
    }
    {
      const std::string stack = "/private/tmp/zk-stack";
      makeDirectory(stack, 0777);
      const std::vector<std::string> peer = peerCommand({"ping"});
      Attacker namespaced([&](int ready) { peersFromDeepMountStack(ready, stack, 12'000, peer, 300); });
      if (!namespaced.started()) return 2;
      ok &= report("peers from a namespace with 12,000 mounts", pings(kPings));
    }
  }
  {
    JournalCapture journal;  // bound and full, never read
    if (journal.fillUp() == 0) return 2;
    Daemon daemon;
    run(peerCommand({"ping"}));
    const std::vector<std::string> refused = peerCommand({"ping"}, "zk-test-peer-unsigned");
    Attacker refusals([&](int ready) { peersOneAfterAnother(ready, refused, 300); });
    if (!refusals.started()) return 2;
    ok &= report("a journal that does not read, peers refused", pings(kPings));
  }
  const std::string batch = largestBatch();
  long single = 0;
  {
    Daemon daemon;
    run(underManager(peerCommand({"runBatch", batch})));
    single = peakKiB(daemon.pid());
  }
  long many = 0;
  {
    Daemon daemon;
    run(peerCommand({"ping"}));
    std::vector<Started> senders;
    for (int i = 0; i < 250; ++i) senders.push_back(launch(underManager(peerCommand({"runBatch", batch}))));
    const auto [own, loads] = pingsFromBoth(kPings);
    ok &= report("250 concurrent 4 MiB batches", own);
    // For information, not a target: there the client's start waits among
    // the senders, which is not the daemon's part.
    report("the same, pinged from the senders' session", loads);
    int answered = 0;
    for (Started& sender : senders) {
      sender.wait(600s);
      if (sender.out().starts_with("replied {")) ++answered;
    }
    many = peakKiB(daemon.pid());
    std::printf("\n250 concurrent 4 MiB batches: %d answered\n", answered);
    ok &= answered == 250;
  }
  std::printf("\n| daemon peak resident memory | KiB | target KiB | met |\n|---|---:|---:|---|\n");
  std::printf("| one 4 MiB batch | %ld | %d | %s |\n", single, 20 * 1024, single <= 20 * 1024 ? "yes" : "NO");
  std::printf("| 250 concurrent 4 MiB batches | %ld | %d | %s |\n", many, 64 * 1024, many <= 64 * 1024 ? "yes" : "NO");
  ok &= single <= 20 * 1024 && many <= 64 * 1024;
  return ok ? 0 : 1;
}
