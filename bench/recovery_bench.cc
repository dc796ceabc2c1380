// The start-up cost of recovery, run as root inside the sandbox
// (bench/recovery.sh): one pass over the staging parents with no staging
// directory, with a few abandoned ones without a record, and with a few whose
// record gives a bundle back to its folder. The daemon runs this pass before
// it serves its first connection, and it starts on demand.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "helper/staging/staging_recovery.h"
#include "platform/posix/unique_fd.h"
#include "tests/support/abandoned_staging.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace {

using namespace zelkakiv;

const std::string kFolder = "/Library/Audio/Plug-Ins/VST3";

std::string staging(int i) { return "/private/var/db/.zelkakiv-helper.bench00" + std::to_string(i); }

// A bundle taken out into an abandoned staging directory, with its record.
void abandoned(int i, bool withRecord) {
  const std::string dir = staging(i);
  test::makeDirectory(dir, 0700);
  const std::string bundle = "ZelKa Bench" + std::to_string(i) + ".vst3";
  test::makeDirectory(dir + "/removed/Contents", 0755);
  test::writeFile(dir + "/removed/Contents/binary", "code");
  if (!withRecord) return;
  test::recordTakenOut(dir, kFolder, bundle);
}

void measure(const char* what, int count, const std::function<void()>& prepare) {
  constexpr int kRounds = 200;
  double total = 0;
  for (int round = 0; round < kRounds; ++round) {
    prepare();
    const auto start = std::chrono::steady_clock::now();
    const auto notes = recoverAbandonedStaging();
    total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (!notes.empty())
      std::fprintf(stderr, "unexpected note: %s: %s\n", notes[0].path.c_str(), notes[0].reason.c_str());
    std::filesystem::remove_all("/Library/Audio");
    test::makeDirectory(kFolder, 0755);
  }
  std::printf("%-40s %3d dirs %9.1f us per pass\n", what, count, total / kRounds);
}

}  // namespace

int main() {
  if (const std::string problem = test::sandboxProblem(); !problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 2;
  }
  test::makeDirectory(kFolder, 0755);
  measure("nothing to do", 0, [] {});
  measure("abandoned without a record", 5, [] {
    for (int i = 0; i < 5; ++i) abandoned(i, false);
  });
  measure("abandoned, a bundle to give back", 5, [] {
    for (int i = 0; i < 5; ++i) abandoned(i, true);
  });
  std::filesystem::remove_all("/Library/Audio");
  return 0;
}
