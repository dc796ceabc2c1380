// Batch benchmark of the real helper, run as root inside the sandbox
// (bench/batch.sh): a 512-record batch of copyBundle of small signed bundles, a
// 512-record batch of removeBundle of them, and the helper's peak memory for
// batches of 4 MiB of JSON (target: under 20 MiB).
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace {

using namespace zelkakiv::test;

struct Outcome {
  int exitStatus = -1;
  double seconds = 0;
  long peakKiB = 0;
};

// Runs the helper on `input` and reports its status, wall time and peak RSS.
// The input is handed over in a memory file and dropped here before the fork:
// a child's peak RSS counts what it shared with this process before exec.
Outcome runHelper(const std::string& helper, std::string input) {
  const int in = ::memfd_create("batch", MFD_CLOEXEC);
  if (in < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) std::exit(3);
  ::lseek(in, 0, SEEK_SET);
  std::string().swap(input);
  ::malloc_trim(0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in, 0);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(helper.c_str(), helper.c_str(), "--standalone-batch", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Outcome outcome;
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.peakKiB = usage.ru_maxrss;
  ::close(in);
  return outcome;
}

std::string json(const nlohmann::json& value) { return value.dump(); }

void report(const char* what, const Outcome& o, std::size_t records) {
  std::printf("%-44s status %d  %8.2f ms total  %7.3f ms/record  peak %6.1f MiB\n", what, o.exitStatus,
              o.seconds * 1000, o.seconds * 1000 / static_cast<double>(records),
              static_cast<double>(o.peakKiB) / 1024.0);
}

}  // namespace

int main() {
  if (!sandboxProblem().empty()) {
    std::fprintf(stderr, "%s\n", sandboxProblem().c_str());
    return 2;
  }
  const std::string helper = buildDir() + "/bin/zelkakiv-helper";
  const std::string folder = "/Library/Audio/Plug-Ins/VST3";
  const std::string source = "/private/tmp/bench-batch/ZelKa Bench.vst3";
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories("/private/tmp/bench-batch");
  makeSampleBundle(source, "bench");
  signBundle(source, PkiIdentity::maker);

  nlohmann::json copies = nlohmann::json::array(), removals = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) {
    const std::string destination = folder + "/ZelKa Bench " + std::to_string(i) + ".vst3";
    copies.push_back({{"op", "copyBundle"}, {"source", source}, {"destination", destination}});
    removals.push_back({{"op", "removeBundle"}, {"path", destination}});
  }
  bool ok = true;
  const Outcome copied = runHelper(helper, json(copies));
  report("512 x copyBundle (small signed bundle)", copied, 512);
  const Outcome removed = runHelper(helper, json(removals));
  report("512 x removeBundle", removed, 512);
  ok = ok && copied.exitStatus == 0 && removed.exitStatus == 0;

  report("baseline: an empty batch", runHelper(helper, "[]"), 1);

  // 4 MiB of JSON in 512 records: each carries a long key the operation ignores.
  nlohmann::json padded = nlohmann::json::array();
  for (int i = 0; i < 512; ++i) {
    padded.push_back({{"op", "removeBundle"},
                      {"path", folder + "/ZelKa Absent " + std::to_string(i) + ".vst3"},
                      {"padding", std::string(8000, 'p')}});
  }
  std::string big = json(padded);
  padded = nullptr;
  if (big.size() > 4'194'304) return 3;
  big.resize(4'194'304, ' ');
  const Outcome large = runHelper(helper, std::move(big));
  report("4 MiB batch, 512 records", large, 512);

  // 4 MiB of the smallest possible records: the most objects a batch can hold.
  std::string many = "[{}";
  while (many.size() + 4 < 4'194'304) many += ",{}";
  many += "]";
  const Outcome crowded = runHelper(helper, std::move(many));
  report("4 MiB batch, ~1.4 million empty records", crowded, 1);

  const long limitKiB = 20 * 1024;
  std::printf("peak memory target < 20 MiB: %s\n",
              large.peakKiB < limitKiB && crowded.peakKiB < limitKiB ? "met" : "MISSED");
  ok = ok && large.exitStatus == 0 && crowded.exitStatus == 4;
  return ok ? 0 : 1;
}
