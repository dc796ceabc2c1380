// What the mutation gate costs, run as root inside the sandbox
// (bench/gate.sh). The gate is asked before a batch (the full check of the
// client and the manager application behind it) and again before every record
// (the recheck of what an outsider could change). This measures both directly
// against a signed peer under the signed manager, running as another user,
// and then the same 512-record batches through the standalone helper and
// through the daemon, so the recheck can be set against a record's own work,
// and the daemon's peak memory for a batch of 4 MiB of JSON. The copy and
// removal batches run in pairs, standalone then daemon (argument: how many).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "helper/core/client_authorization.h"
#include "shared/helper_contract.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace {

using namespace zelkakiv;
using namespace zelkakiv::test;
using Clock = std::chrono::steady_clock;

template <typename F>
double meanMicros(int rounds, F&& f) {
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / rounds;
}

// Wall time of a standalone batch, helper start included.
double standaloneMillis(const std::string& batchFile) {
  const std::string helper = buildDir() + "/bin/zelkakiv-helper";
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int in = ::open(batchFile.c_str(), O_RDONLY);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in, 0);
    ::dup2(null, 2);
    ::execl(helper.c_str(), helper.c_str(), "--standalone-batch", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "standalone batch failed\n");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The round trip of the batch from the signed peer under the manager.
double daemonMillis(const std::string& batchFile) {
  const Finished run = zelkakiv::test::run(underManager(peerCommand({"--repeat", "1", "runBatch", batchFile})), 300s);
  long micros = -1;
  if (std::sscanf(run.out.c_str(), "median %ld us", &micros) != 1) {
    std::fprintf(stderr, "daemon batch failed: %s%s\n", run.out.c_str(), run.err.c_str());
  }
  return static_cast<double>(micros) / 1000.0;
}

// The peak resident memory of a process so far (VmHWM), in KiB; -1 when unknown.
long peakKiB(pid_t pid) {
  std::FILE* status = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(status);
  return kib;
}

// 4 MiB of batch JSON in 512 records, each with a long key the operation
// ignores (the same batch bench/batch.sh gives the standalone helper).
std::string fourMiBBatch(const std::string& folder) {
  nlohmann::json padded = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) {
    padded.push_back({{"op", "removeBundle"},
                      {"path", folder + "/ZelKa Absent " + std::to_string(i) + ".vst3"},
                      {"padding", std::string(8000, 'p')}});
  }
  std::string text = padded.dump();
  text.resize(4'194'304, ' ');
  return text;
}

// The lines of /proc/<pid>/smaps_rollup and status that say where resident
// memory lies, for the --memory-only report.
void printResidency(pid_t pid, const char* when) {
  std::printf("daemon %s:", when);
  for (const char* file : {"status", "smaps_rollup"}) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/" + file).c_str(), "r");
    if (f == nullptr) continue;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      long kib = 0;
      char name[64];
      if (std::sscanf(line, "%63[A-Za-z_]: %ld", name, &kib) != 2) continue;
      const std::string key = name;
      if (key == "RssAnon" || key == "RssFile" || key == "VmHWM" || key == "Threads") {
        std::printf(" %s %ld", name, kib);
      }
    }
    std::fclose(f);
  }
  std::printf("\n");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // --gate-only: the two checks alone, without the batches (seconds, not minutes).
  const bool gateOnly = argc > 1 && std::string(argv[1]) == "--gate-only";
  // --memory-only: the daemon's peak memory for one 4 MiB batch alone.
  const bool memoryOnly = argc > 1 && std::string(argv[1]) == "--memory-only";
  const int pairs = !gateOnly && !memoryOnly && argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!sandboxProblem().empty()) {
    std::fprintf(stderr, "%s\n", sandboxProblem().c_str());
    return 2;
  }
  if (memoryOnly) {
    const std::string folder = "/Library/Audio/Plug-Ins/VST3";
    const std::string bigFile = "/private/tmp/bench-gate/four-mib.json";
    Daemon daemon;
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories("/private/tmp/bench-gate");
    writeFile(bigFile, fourMiBBatch(folder), 0644);
    zelkakiv::test::run(peerCommand({"ping"}));  // the first verification of the client is not cached yet
    printResidency(daemon.pid(), "idle ");
    // The mappings that hold the most of it.
    {
      std::ifstream smaps("/proc/" + std::to_string(daemon.pid()) + "/smaps");
      std::string line, header;
      while (std::getline(smaps, line)) {
        long kib = 0;
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) header = line;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kib) == 1 && kib >= 256) std::printf("  %6ld KiB  %s\n", kib, header.c_str());
      }
    }
    daemonMillis(bigFile);
    printResidency(daemon.pid(), "after");
    std::printf("4 MiB batch through the daemon: peak resident %6.1f MiB\n",
                static_cast<double>(peakKiB(daemon.pid())) / 1024.0);
    return 0;
  }

  // The gate itself, against a live peer and manager.
  Launch idlePeer(underManager(peerCommand({"idle"}), "zk-manager-app", /*stay=*/true));
  Started manager = launch(idlePeer);
  const pid_t peer = std::stoi(manager.waitForLine("idle ").substr(5));
  const auto token = ClientAuthorization::processToken(peer);
  const auto managerToken = ClientAuthorization::processToken(manager.pid());
  if (!token || !managerToken) {
    std::fprintf(stderr, "the peer or the manager cannot be examined\n");
    return 1;
  }
  // What the daemon holds once the manager attested and the peer presented
  // its ticket (no daemon runs yet: both are made here).
  AttestationRegistry registry("/private/tmp/bench-gate-attested");
  registry.record(*managerToken);
  ClientAuthorization::Presented presented;
  presented.ticket = Ticket{*managerToken, token->pidfsInode(), std::chrono::steady_clock::now()};
  auto grant = ClientAuthorization::grantMutation(*token, peer, kHelperVersion, presented, registry).grant;
  if (!grant) {
    std::fprintf(stderr, "the peer under the manager is not granted\n");
    return 1;
  }
  const double full = meanMicros(
      200, [&] { (void)ClientAuthorization::grantMutation(*token, peer, kHelperVersion, presented, registry); });
  const double recheck = meanMicros(5000, [&] { (void)ClientAuthorization::grantStillHolds(*grant); });
  manager.signal(SIGUSR1);
  killAnnouncedChildren(manager);
  if (gateOnly) {
    std::printf("full check before a batch (client and manager):  %8.1f us\n", full);
    std::printf("recheck before each record:                      %8.1f us\n", recheck);
    return 0;
  }

  // A record's own work: the same batches standalone and through the daemon.
  const std::string folder = "/Library/Audio/Plug-Ins/VST3";
  const std::string inputs = "/private/tmp/bench-gate";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(inputs);
  const std::string source = userBundle("ZelKa Gate.vst3", "gate");
  nlohmann::json copies = nlohmann::json::array(), removals = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) {
    const std::string destination = folder + "/ZelKa Gate " + std::to_string(i) + ".vst3";
    copies.push_back({{"op", "copyBundle"}, {"source", source}, {"destination", destination}});
    removals.push_back({{"op", "removeBundle"}, {"path", destination}});
  }
  const std::string copyFile = inputs + "/copies.json", removeFile = inputs + "/removals.json";
  writeFile(copyFile, copies.dump(), 0644);
  writeFile(removeFile, removals.dump(), 0644);

  Daemon daemon;
  daemonMillis(removeFile);  // warm the verification cache and the plug-in folder
  // Pairs in turn (standalone, daemon, standalone, ...), each figure the median
  // of its side, and the daemon's cost against the standalone one the median
  // of the pairs' ratios, which holds when the machine's speed drifts.
  std::vector<double> copyAlones, removeAlones, copyDaemons, removeDaemons, copyRatios;
  for (int pair = 0; pair < pairs; ++pair) {
    copyAlones.push_back(standaloneMillis(copyFile));
    removeAlones.push_back(standaloneMillis(removeFile));
    copyDaemons.push_back(daemonMillis(copyFile));
    removeDaemons.push_back(daemonMillis(removeFile));
    copyRatios.push_back(copyDaemons.back() / copyAlones.back());
  }
  const double copyAlone = median(copyAlones), removeAlone = median(removeAlones);
  const double copyDaemon = median(copyDaemons), removeDaemon = median(removeDaemons);

  // The daemon's peak memory for a 4 MiB batch: its high-water mark before and after.
  const std::string bigFile = inputs + "/four-mib.json";
  writeFile(bigFile, fourMiBBatch(folder), 0644);
  const long peakBefore = peakKiB(daemon.pid());
  daemonMillis(bigFile);
  const long peakAfter = peakKiB(daemon.pid());

  std::printf("full check before a batch (client and manager):  %8.1f us\n", full);
  std::printf("recheck before each record:                      %8.1f us\n", recheck);
  std::printf("512 x copyBundle:   standalone %8.1f ms (%6.1f us/record), daemon %8.1f ms (%6.1f us/record)\n",
              copyAlone, copyAlone * 1000 / 512, copyDaemon, copyDaemon * 1000 / 512);
  std::printf("daemon / standalone, copyBundle: %.2f (median of %d pairs; %.2f to %.2f)\n", median(copyRatios), pairs,
              *std::min_element(copyRatios.begin(), copyRatios.end()),
              *std::max_element(copyRatios.begin(), copyRatios.end()));
  std::printf("512 x removeBundle: standalone %8.1f ms (%6.1f us/record), daemon %8.1f ms (%6.1f us/record)\n",
              removeAlone, removeAlone * 1000 / 512, removeDaemon, removeDaemon * 1000 / 512);
  std::printf("the recheck is %.0f%% of a copyBundle record's own work and %.0f%% of a removeBundle record's\n",
              100 * recheck / (copyAlone * 1000 / 512), 100 * recheck / (removeAlone * 1000 / 512));
  std::printf("4 MiB batch through the daemon: peak resident %6.1f MiB (%6.1f MiB before it)\n",
              static_cast<double>(peakAfter) / 1024.0, static_cast<double>(peakBefore) / 1024.0);
  return 0;
}
