// The cost of the intent record per bundle operation, on the file system of a
// directory given on the command line (a real disk, where fsync costs what it
// costs; the sandbox's staging parents are tmpfs). Each round creates a
// staging-like directory, writes the record as an operation does (durable
// before a move out of the folder, plain for the owners and the finished
// mark) and removes the directory again; the same round without the record
// is the baseline. Usage: zelkakiv-intent-bench DIRECTORY [ROUNDS]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "helper/staging/intent_record.h"
#include "platform/posix/unique_fd.h"

namespace {

using namespace zelkakiv;

struct Pattern {
  const char* name;
  int durable;  // writes made durable before a move out of the folder
  int plain;    // refinements: owners, the finished mark
};

IntentRecord sampleRecord() {
  IntentRecord record;
  record.operation = "copyBundle";
  record.folderPath = "/Library/Audio/Plug-Ins/VST3";
  IntentMove out;
  out.fromName = "ZelKa Reverb.vst3";
  out.toName = "previous";
  for (int i = 0; i < 40; ++i) out.owners.entries.push_back({1, static_cast<ino_t>(i), 0, 0, 0100644});
  record.moves.push_back(out);
  IntentMove in;
  in.from = IntentPlace::staging;
  in.fromName = "ZelKa Reverb.vst3";
  in.to = IntentPlace::folder;
  in.toName = "ZelKa Reverb.vst3";
  in.completes = true;
  record.moves.push_back(in);
  return record;
}

double run(const std::string& parent, int rounds, const Pattern& pattern) {
  const IntentRecord record = sampleRecord();
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    const std::string path = parent + "/.zelkakiv-helper.bench" + std::to_string(round % 10);
    if (::mkdir(path.c_str(), 0700) != 0) std::exit(2);
    {
      const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      for (int i = 0; i < pattern.durable; ++i) writeIntentRecord(fd.get(), record, true);
      for (int i = 0; i < pattern.plain; ++i) writeIntentRecord(fd.get(), record, false);
    }
    std::filesystem::remove_all(path);
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY [ROUNDS]\n", argv[0]);
    return 2;
  }
  const std::string parent = std::string(argv[1]) + "/intent-bench";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 512;
  std::filesystem::remove_all(parent);
  std::filesystem::create_directories(parent);
  const Pattern patterns[] = {
      {"no record (baseline)", 0, 0}, {"copyBundle/swapBundle", 1, 2}, {"restoreBundle", 2, 3}, {"removeBundle", 1, 1}};
  run(parent, rounds / 4 + 1, patterns[1]);  // warm up
  const double baseline = run(parent, rounds, patterns[0]);
  std::printf("%d rounds in %s\n", rounds, argv[1]);
  std::printf("%-24s %9.1f us per round\n", patterns[0].name, baseline);
  for (const Pattern& pattern : patterns) {
    if (pattern.durable == 0 && pattern.plain == 0) continue;
    const double perRound = run(parent, rounds, pattern);
    std::printf("%-24s %9.1f us per round (+%.1f us for the record)\n", pattern.name, perRound, perRound - baseline);
  }
  std::filesystem::remove_all(parent);
  return 0;
}
