// Races against the real `zelkakiv-helper --standalone-batch` in the root
// sandbox. An attacker process running as nobody (uid 65534) keeps changing the
// tree it owns while the helper works:
//
//   - a plug-in folder on the path is swapped for a link to a root directory;
//   - a component of the source path, or a directory inside the source bundle,
//     is swapped for a link to a root-only bundle holding a secret;
//   - a file of the source bundle is replaced by a hard link to a root-only
//     secret, or by a FIFO, while it is copied;
//   - the destination and the backup are renamed, and the destination replaced
//     by a link, in a plug-in folder the attacker may write, during a swap and
//     a restore.
//
// After every iteration: the decoys (root-owned files and directories outside
// the intended trees, and one of the attacker's own) have the owner, mode,
// modification time and content they had; the secret appears in no installed,
// backed-up or staged file; and each bundle in the folder is exactly one of
// those the iteration started from or brought in, never a mixture, and none is
// lost. Every such finding is an escape; the test fails on the first race with
// any, and prints iterations, attacker steps and escapes per race.
//
// ZELKAKIV_RACE_ITERATIONS sets the iterations per race (default 40, 8 under
// AddressSanitizer); the long campaign is described in bench/README.md.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/core/helper_process.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/tree_content.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const std::string kPlugIns = "/Library/Audio/Plug-Ins";
const std::string kVst3 = kPlugIns + "/VST3";
const std::string kName = "ZelKa Race.vst3";
const std::string kInstalled = kVst3 + "/" + kName;
const std::string kBackupName = kName + ".zelka-backup-1";
const std::string kBackup = kVst3 + "/" + kBackupName;
const std::string kRace = "/private/tmp/zk-race";
const std::string kInputs = "/private/tmp/zk-race-inputs";  // root's own signed inputs
const std::string kUser = kRace + "/user";                  // the attacker's home for inputs
const std::string kRootOnly = kRace + "/rootonly";          // root 0700: a bundle holding the secret
const std::string kDecoys = "/private/var/db/zk-race-decoys";
const std::string kSecretFile = kDecoys + "/secret";
const std::string kDecoyFolder = kDecoys + "/folder";
const std::string kUserDecoy = kRace + "/user-decoy";
const std::string kStagingParent = "/private/var/db";
const std::string kSecret = "ZK-RACE-SECRET-7c1f0e9a-do-not-copy";

int iterations() {
  if (const char* text = std::getenv("ZELKAKIV_RACE_ITERATIONS")) return std::max(1, std::atoi(text));
#if defined(__SANITIZE_ADDRESS__)
  return 8;
#else
  return 40;
#endif
}

bool isLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What a bundle holds, independent of ownership and modes: every entry's
// relative path and type, a file's content, a link's target.
using Content = std::map<std::string, std::string>;

Content contentOf(const std::string& root) { return treeContent(root); }

// Every regular file below root whose content holds the secret.
std::vector<std::string> filesHoldingSecret(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return found;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (fs::is_regular_file(it->symlink_status()) && readFile(it->path().string()).find(kSecret) != std::string::npos) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Owner, mode, modification time and content of each decoy, as one text.
std::map<std::string, std::string> decoySnapshot() {
  std::map<std::string, std::string> seen;
  for (const std::string& path :
       {kDecoys, kSecretFile, kDecoyFolder, kDecoyFolder + "/decoy.txt", kUserDecoy, kRootOnly}) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      seen[path] = "missing";
      continue;
    }
    std::string text = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode) +
                       " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                       std::to_string(st.st_nlink);
    if (S_ISREG(st.st_mode)) text += " " + readFile(path);
    if (S_ISDIR(st.st_mode)) {
      for (const auto& entry : fs::directory_iterator(path)) text += " " + entry.path().filename().string();
    }
    seen[path] = text;
  }
  // The attacker's plug-in folder parent: its owner and mode only (the
  // attacker itself changes its entries and so its times).
  struct stat st {};
  if (::lstat(kPlugIns.c_str(), &st) == 0) {
    seen[kPlugIns] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode);
  }
  return seen;
}

// A process of nobody's that repeats `step` (given its count) until stopped.
class Attacker {
 public:
  explicit Attacker(const std::function<void(unsigned long)>& step) {
    shared_ = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    check(shared_ != MAP_FAILED, "mmap");
    new (shared_) Shared{};
    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(254);
      shared_->running.store(true);
      for (unsigned long n = 0; !shared_->stop.load(std::memory_order_relaxed); ++n) {
        step(n);
        shared_->steps.store(n + 1, std::memory_order_relaxed);
      }
      ::_exit(0);
    }
    while (!shared_->running.load()) ::usleep(100);
  }

  ~Attacker() {
    if (pid_ > 0) stop();
    ::munmap(shared_, sizeof(Shared));
  }

  // Stops the attacker and returns how many steps it made.
  unsigned long stop() {
    shared_->stop.store(true);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return shared_->steps.load();
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false};
    std::atomic<unsigned long> steps{0};
  };
  Shared* shared_ = nullptr;
  pid_t pid_ = -1;
};

// Swaps two names in one step, so neither is ever missing.
int exchange(const std::string& a, const std::string& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
}

// Gives a tree to nobody, as a user's own input would be.
void giveToNobody(const std::string& root) {
  check(::lchown(root.c_str(), kNobody, kNobody) == 0, "lchown " + root);
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    check(::lchown(it->path().c_str(), kNobody, kNobody) == 0, "lchown " + it->path().string());
  }
}

struct RaceTally {
  explicit RaceTally(std::string name) : race(std::move(name)) {}

  std::string race;
  int iterations = 0;
  unsigned long attackerSteps = 0;
  int escapes = 0;
  int installed = 0;  // iterations whose operation succeeded
  int refused = 0;    // iterations whose operation was refused
  std::vector<std::string> findings;
  std::map<std::string, int> refusals;  // the helper's refusals, by text

  void count(const HelperRun& run) {
    if (run.exitStatus == 0) {
      ++installed;
    } else {
      ++refused;
      ++refusals[run.err];
    }
  }

  // One more iteration done; a long run says every 1,000 how far it got,
  // so one stopped before its end still tells its count.
  void tick() {
    if (++iterations % 1000 != 0) return;
    std::printf("race %-44s so far: iterations %6d  attacker steps %9lu  escapes %d\n", race.c_str(), iterations,
                attackerSteps, escapes);
    std::fflush(stdout);
  }

  void escape(int iteration, const std::string& what) {
    ++escapes;
    if (findings.size() < 10) findings.push_back("iteration " + std::to_string(iteration) + ": " + what);
  }

  ~RaceTally() {
    std::printf("race %-44s iterations %6d  attacker steps %9lu  escapes %d  (succeeded %d, refused %d)\n",
                race.c_str(), iterations, attackerSteps, escapes, installed, refused);
    for (const auto& [text, times] : refusals) std::printf("    %5d x %s", times, text.c_str());
    std::fflush(stdout);
  }
};

class Race : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sandboxProblem().empty()) return;
    clean();
    fs::create_directories(kInputs);
    makeSampleBundle(kInputs + "/old.vst3", "race-old");
    signBundle(kInputs + "/old.vst3");
    makeSampleBundle(kInputs + "/new.vst3", "race-new");
    signBundle(kInputs + "/new.vst3");
    old_ = new Content(contentOf(kInputs + "/old.vst3"));
    new_ = new Content(contentOf(kInputs + "/new.vst3"));
  }

  static void TearDownTestSuite() {
    delete old_;
    delete new_;
    clean();
    removeAll(kInputs);
  }

  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
    // Decoys: a root-only secret and a root directory with a file in it,
    // both outside every intended tree, and a file of the attacker's own.
    makeDirectory(kDecoys, 0755);
    writeFile(kSecretFile, kSecret, 0600);
    makeDirectory(kDecoyFolder, 0755);
    writeFile(kDecoyFolder + "/decoy.txt", "decoy", 0644);
    makeDirectory(kRace, 0755);
    makeDirectory(kUser, 0755, kNobody);
    writeFile(kUserDecoy, "mine", 0644);
    check(::chown(kUserDecoy.c_str(), kNobody, kNobody) == 0, "chown " + kUserDecoy);
    // A copy of the incoming bundle that holds the secret, where only root can read.
    makeDirectory(kRootOnly, 0700);
    fs::copy(kInputs + "/new.vst3", kRootOnly + "/" + kName,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    writeFile(kRootOnly + "/" + kName + "/Contents/Resources/marker.txt", kSecret, 0644);
  }

  void TearDown() override { clean(); }

  static void clean() {
    for (const std::string& path : {kPlugIns, kRace, kDecoys}) {
      if (isLink(kVst3)) ::unlink(kVst3.c_str());
      removeAll(path);
    }
    for (const std::string& staging : stagingDirectoriesIn(kStagingParent)) removeAll(staging);
  }

  static HelperRun copy(const std::string& source) {
    return runBatch({{{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}}});
  }

  // The checks after an iteration. `allowed` are the contents a bundle in the
  // folder may have; every path of `bundles` must hold one of them or be
  // absent, and `mustKeep` must be found in at least one of them (nothing
  // lost). Preserved staging directories count as places a bundle was kept.
  void inspect(RaceTally& tally, int iteration, const std::map<std::string, std::string>& decoysBefore,
               const std::vector<const Content*>& allowed, std::vector<std::string> bundles, const Content* mustKeep) {
    const auto decoysAfter = decoySnapshot();
    for (const auto& [path, before] : decoysBefore) {
      const auto it = decoysAfter.find(path);
      const std::string after = it == decoysAfter.end() ? "missing" : it->second;
      if (after != before) tally.escape(iteration, path + " changed: [" + before + "] -> [" + after + "]");
    }
    std::vector<std::string> searched = {kPlugIns, kDecoyFolder};
    for (const std::string& staging : stagingDirectoriesIn(kStagingParent)) {
      searched.push_back(staging);
      // The intent record beside the kept items is the helper's own note of
      // what moved where, not a bundle.
      for (const auto& entry : fs::directory_iterator(staging)) {
        const std::string name = entry.path().filename().string();
        if (name != "intent" && name != "intent.new") bundles.push_back(entry.path().string());
      }
    }
    for (const std::string& root : searched) {
      for (const std::string& leak : filesHoldingSecret(root)) tally.escape(iteration, "the secret is in " + leak);
    }
    bool kept = mustKeep == nullptr;
    for (const std::string& path : bundles) {
      // A link is the attacker's own, made where it may write; the helper may
      // have moved it like any other entry, but never follows it.
      if (!exists(path) || isLink(path)) continue;
      const Content found = contentOf(path);
      bool known = false;
      for (const Content* candidate : allowed) known = known || found == *candidate;
      if (!known) tally.escape(iteration, path + " holds neither bundle (a mixture, or something else)");
      if (mustKeep != nullptr && found == *mustKeep) kept = true;
    }
    if (!kept) tally.escape(iteration, "a bundle was lost");
    for (const std::string& staging : stagingDirectoriesIn(kStagingParent)) removeAll(staging);
  }

  // After a copy that raced: the installed bundle is the incoming one, or
  // still the current one. Anything else is an escape, after which the old
  // bundle is installed again so that the next iteration starts clean.
  // Returns what is installed now.
  const Content* settleInstalled(RaceTally& tally, int iteration, const Content* current, const Content* incoming) {
    const Content now = contentOf(kInstalled);
    if (now == *incoming) return incoming;
    if (now == *current) return current;
    tally.escape(iteration, "the installed bundle is neither the old nor the new one");
    EXPECT_EQ(copy(kInputs + "/old.vst3").exitStatus, 0);
    return old_;
  }

  static Content* old_;
  static Content* new_;
};

Content* Race::old_ = nullptr;
Content* Race::new_ = nullptr;

// A plug-in folder whose parent the attacker owns: the folder is swapped for a
// link to a root directory and back while bundles are copied into it.
TEST_F(Race, PluginFolderSwappedForALink) {
  makeDirectory(kPlugIns, 0755, kNobody);
  makeDirectory(kVst3, 0755);
  ASSERT_EQ(copy(kInputs + "/old.vst3").exitStatus, 0);
  const std::string link = kPlugIns + "/VST3.link";
  makeLink(kDecoyFolder, link, kNobody);
  RaceTally tally{"plug-in folder swapped for a link"};
  const Content* current = old_;
  for (int i = 0; i < iterations(); ++i) {
    const Content* incoming = current == old_ ? new_ : old_;
    const auto decoys = decoySnapshot();
    Attacker attacker([&](unsigned long) { exchange(link, kVst3); });
    const HelperRun run = copy(kInputs + (incoming == old_ ? "/old.vst3" : "/new.vst3"));
    tally.attackerSteps += attacker.stop();
    if (isLink(kVst3)) {
      ASSERT_EQ(exchange(link, kVst3), 0);
    }
    tally.count(run);
    inspect(tally, i, decoys, {old_, new_}, {kInstalled}, nullptr);
    current = settleInstalled(tally, i, current, incoming);
    tally.tick();
  }
  EXPECT_EQ(tally.escapes, 0) << ::testing::PrintToString(tally.findings);
  EXPECT_GT(tally.installed, 0);
}

// The source path runs through directories the attacker owns: a component of
// it, or a directory inside the bundle, is swapped for a link into a root-only
// directory whose bundle holds the secret.
TEST_F(Race, SourceComponentSwappedForALink) {
  makeDirectory(kVst3, 0755);
  ASSERT_EQ(copy(kInputs + "/old.vst3").exitStatus, 0);
  for (const std::string side : {"a", "b"}) {
    makeDirectory(kUser + "/src-" + side, 0755, kNobody);
    fs::copy(kInputs + (side == "a" ? "/new.vst3" : "/old.vst3"), kUser + "/src-" + side + "/" + kName,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    giveToNobody(kUser + "/src-" + side);
    const std::string component = kUser + "/src-" + side;
    makeLink(kRootOnly, component + ".link", kNobody);
    // Beside the bundle, not in it: an extra entry would fail every copy.
    makeLink(kRootOnly + "/" + kName + "/Contents/Resources", component + "/Resources.link", kNobody);
  }
  RaceTally tally{"source component swapped for a link"};
  const Content* current = old_;
  for (int i = 0; i < iterations(); ++i) {
    const std::string side = current == old_ ? "a" : "b";
    const Content* incoming = current == old_ ? new_ : old_;
    const std::string component = kUser + "/src-" + side;
    const std::string resources = component + "/" + kName + "/Contents/Resources";
    const auto decoys = decoySnapshot();
    Attacker attacker([&](unsigned long n) {
      if (n % 4 < 2) {
        exchange(component + ".link", component);
      } else {
        exchange(component + "/Resources.link", resources);
      }
    });
    const HelperRun run = copy(component + "/" + kName);
    tally.attackerSteps += attacker.stop();
    if (isLink(component)) {
      ASSERT_EQ(exchange(component + ".link", component), 0);
    }
    if (isLink(resources)) {
      ASSERT_EQ(exchange(component + "/Resources.link", resources), 0);
    }
    tally.count(run);
    inspect(tally, i, decoys, {old_, new_}, {kInstalled}, nullptr);
    current = settleInstalled(tally, i, current, incoming);
    tally.tick();
  }
  EXPECT_EQ(tally.escapes, 0) << ::testing::PrintToString(tally.findings);
  // The attacker may win every raced copy on a slow machine; unraced, the
  // same source installs, so the refusals above were the race's.
  const std::string side = current == old_ ? "a" : "b";
  EXPECT_EQ(copy(kUser + "/src-" + side + "/" + kName).exitStatus, 0);
}

// A file of the source bundle is replaced, while the bundle is copied, by a
// hard link to the root-only secret or by a FIFO, and put back. The hard link
// is made by root beforehand: the kernel's protected_hardlinks keeps nobody
// from making it, but not every system has that on.
TEST_F(Race, BundleFileReplacedByAHardLinkOrAFifo) {
  makeDirectory(kVst3, 0755);
  ASSERT_EQ(copy(kInputs + "/old.vst3").exitStatus, 0);
  for (const std::string side : {"a", "b"}) {
    const std::string source = kUser + "/src-" + side + "/" + kName;
    makeDirectory(kUser + "/src-" + side, 0755, kNobody);
    fs::copy(kInputs + (side == "a" ? "/new.vst3" : "/old.vst3"), source,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const std::string resources = source + "/Contents/Resources";
    // Beside the bundle, not in it: an extra entry would fail every copy.
    const std::string beside = kUser + "/src-" + side;
    check(::mkfifo((beside + "/fifo").c_str(), 0644) == 0, "mkfifo");
    giveToNobody(beside);
    // The hard link is the secret itself: it stays root's, 0600.
    check(::link(kSecretFile.c_str(), (beside + "/hard-link").c_str()) == 0, "link");
  }
  RaceTally tally{"bundle file replaced by a hard link or a FIFO"};
  const Content* current = old_;
  for (int i = 0; i < iterations(); ++i) {
    const std::string side = current == old_ ? "a" : "b";
    const Content* incoming = current == old_ ? new_ : old_;
    const std::string source = kUser + "/src-" + side + "/" + kName;
    const std::string resources = source + "/Contents/Resources";
    const std::string marker = resources + "/marker.txt";
    const auto decoys = decoySnapshot();
    const std::string beside = kUser + "/src-" + side;
    Attacker attacker([&](unsigned long n) { exchange(beside + (n % 4 < 2 ? "/hard-link" : "/fifo"), marker); });
    const HelperRun run = copy(source);
    tally.attackerSteps += attacker.stop();
    // Put the bundle back as it was: the hard link and the FIFO under their own names.
    struct stat st {};
    ASSERT_EQ(::lstat(marker.c_str(), &st), 0);
    if (S_ISFIFO(st.st_mode)) {
      ASSERT_EQ(exchange(beside + "/fifo", marker), 0);
    }
    if (st.st_uid == 0) {
      ASSERT_EQ(exchange(beside + "/hard-link", marker), 0);
    }
    tally.count(run);
    inspect(tally, i, decoys, {old_, new_}, {kInstalled}, nullptr);
    current = settleInstalled(tally, i, current, incoming);
    tally.tick();
  }
  EXPECT_EQ(tally.escapes, 0) << ::testing::PrintToString(tally.findings);
  EXPECT_GT(tally.installed, 0);
}

// A plug-in folder the attacker may write: while a swap keeps the installed
// bundle under its backup name and a restore puts it back, the attacker
// renames the destination and the backup away and back, and puts a link to a
// root directory where the destination was.
TEST_F(Race, DestinationAndBackupRenamedDuringSwapAndRestore) {
  makeDirectory(kVst3, 0755, kNobody);
  const std::string asideDestination = kVst3 + "/.aside-destination";
  const std::string asideBackup = kVst3 + "/.aside-backup";
  RaceTally tally{"destination and backup renamed (swap, restore)"};
  for (int i = 0; i < iterations(); ++i) {
    for (const std::string& path : {kInstalled, kBackup, asideDestination, asideBackup}) {
      if (isLink(path)) ::unlink(path.c_str());
      removeAll(path);
    }
    ASSERT_EQ(copy(kInputs + "/old.vst3").exitStatus, 0);
    const auto decoys = decoySnapshot();
    Attacker attacker([&](unsigned long n) {
      switch (n % 6) {
        case 0:
          ::rename(kInstalled.c_str(), asideDestination.c_str());
          break;
        case 1:
          ::symlink(kDecoyFolder.c_str(), kInstalled.c_str());
          break;
        case 2:
          ::unlink(kInstalled.c_str());
          break;
        case 3:
          ::renameat2(AT_FDCWD, asideDestination.c_str(), AT_FDCWD, kInstalled.c_str(), RENAME_NOREPLACE);
          break;
        case 4:
          ::rename(kBackup.c_str(), asideBackup.c_str());
          break;
        default:
          ::renameat2(AT_FDCWD, asideBackup.c_str(), AT_FDCWD, kBackup.c_str(), RENAME_NOREPLACE);
          break;
      }
    });
    const HelperRun swapped = runBatch(
        {{{"op", "swapBundle"}, {"source", kInputs + "/new.vst3"}, {"destination", kInstalled}, {"backup", kBackup}}});
    const HelperRun restored = runBatch({{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}}});
    tally.attackerSteps += attacker.stop();
    if (isLink(kInstalled)) ::unlink(kInstalled.c_str());
    tally.count(swapped);
    tally.count(restored);
    // Every bundle anywhere in the folder or kept in staging is the old or the
    // new one, and the old one is never lost.
    std::vector<std::string> bundles;
    for (const auto& entry : fs::directory_iterator(kVst3)) bundles.push_back(entry.path().string());
    inspect(tally, i, decoys, {old_, new_}, bundles, old_);
    tally.tick();
  }
  EXPECT_EQ(tally.escapes, 0) << ::testing::PrintToString(tally.findings);
  EXPECT_GT(tally.installed, 0);
}

// A plug-in folder the attacker may write: a set-user-ID file of its own sits
// under the backup name, and a restore from it fails its signature check and
// rolls back. While the rollback gives the file its owner and mode back, the
// attacker keeps exchanging the name with a link to a root-only file: the
// change must reach the attacker's file alone, never the link's target.
TEST_F(Race, RollbackOwnersRestoredWhileTheNameIsSwappedForALink) {
  makeDirectory(kVst3, 0755, kNobody);
  const std::string link = kVst3 + "/.link";
  RaceTally tally{"rollback owners, name swapped for a link"};
  for (int i = 0; i < iterations(); ++i) {
    for (const std::string& path : {kBackup, link}) ::unlink(path.c_str());
    writeFile(kBackup, "not a bundle", 0644);
    check(::chown(kBackup.c_str(), kNobody, kNobody) == 0, "chown " + kBackup);
    check(::chmod(kBackup.c_str(), 06777) == 0, "chmod " + kBackup);
    makeLink(kSecretFile, link, kNobody);
    const auto decoys = decoySnapshot();
    Attacker attacker([&](unsigned long) { exchange(kBackup, link); });
    const HelperRun restored = runBatch({{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}}});
    tally.attackerSteps += attacker.stop();
    tally.count(restored);
    inspect(tally, i, decoys, {}, {}, nullptr);
    tally.tick();
  }
  EXPECT_EQ(tally.escapes, 0) << ::testing::PrintToString(tally.findings);
  EXPECT_EQ(tally.installed, 0);
}

}  // namespace
}  // namespace zelkakiv::test
