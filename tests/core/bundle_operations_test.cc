// The four bundle operations end to end, through the real
// `zelkakiv-helper --standalone-batch` in the root sandbox, with bundles signed
// by the development PKI. After every outcome no staging directory may be left,
// except one preserved after a failed rollback.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/posix/unique_fd.h"
#include "tests/core/helper_process.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"
#include "tests/support/tree_content.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

// Sends batches of copy, swap, restore and remove records through the helper and compares its exit
// status, its exact output and the resulting plug-in folder with what is expected. A typical test
// builds inputs below kInputs, installs a first bundle through the helper, keeps a snapshot of its
// contents, runs the operation under test and compares. Rollback tests pass a gate that alters the
// folder just before a chosen rename, so that a known step fails. The fixture clears its paths
// around a test and compares the staging directories left at the end with the set the test
// declared.
const std::string kMarker = "KIV_HELPER_SECURITY_REJECTED: ";
const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kName = "ZelKa Reverb.vst3";
const std::string kInstalled = kVst3 + "/" + kName;
// Expands to "ZelKa Reverb.vst3.zelka-backup-1". The backup name starts with the full bundle name,
// and a swap refuses a backup built on another bundle's name even when nothing is installed.
const std::string kBackupName = kName + ".zelka-backup-1";
const std::string kBackup = kVst3 + "/" + kBackupName;
const std::string kInputs = "/private/tmp/core-bundles";
const std::string kSecondVolume = "/Volumes/External";
const std::string kStagingParent = "/private/var/db";

// Builds the exact stderr text of a refused record, newline included: failure(1, "x") gives the
// marker followed by "[op 1] x". The index counts from 0 within the batch.
std::string failure(int index, const std::string& text) {
  return kMarker + "[op " + std::to_string(index) + "] " + text + "\n";
}

// Words the error with this process's own strerror, so a match needs the helper to describe the
// same errno in the same words.
std::string moveFailure(int error) { return std::string("atomic plugin move failed: ") + std::strerror(error); }

std::map<std::string, std::string> contentOf(const std::string& root) { return treeContent(root); }

// A directory that can't be opened yields an empty set because of the error code, so comparing
// with an empty set does not tell a missing folder from an empty one. Tests that care about the
// difference call exists() as well.
std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(directory, ec)) names.insert(entry.path().filename().string());
  return names;
}

// lstat looks at the name itself, so a dangling link counts as existing. A failing lstat, whatever
// its cause, reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The mask keeps setuid, setgid and sticky besides the permission bits, so a stray special bit
// breaks a comparison with 0755. If lstat fails, the test is marked failed and the zeroed struct
// gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets or clears inode flags (immutable, append-only) on a directory.
void setInodeFlags(const std::string& path, int add, int remove) {
  // The flags are read, changed and written back so that unrelated ones survive. A bit present in
  // both add and remove ends up cleared. A failed ASSERT returns from this function, while the
  // calling test goes on.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_TRUE(fd.valid()) << path;
  int flags = 0;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  flags = (flags | add) & ~remove;
  ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
}

// Shared fixture: wrappers that run one record or install a bundle, checks on a run's result, and
// the bookkeeping for staging directories that are expected to survive. GoogleTest creates a new
// object for each test, so preserved_ starts empty.
class BundleOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox check stands before clean(), which deletes whole trees under /Library. The input
    // area is created last because clean() removes it too.
    ASSERT_SANDBOX();
    clean();
    fs::create_directories(kInputs);
  }

  void TearDown() override {
    // Whatever happened, only an expected preserved staging directory may remain.
    std::set<std::string> left = stagingDirectoriesIn(kStagingParent);
    // With a redirected plug-in folder, staging happens on the second volume, so leftovers are
    // looked for there as well as in the default parent.
    const auto redirected = stagingDirectoriesIn(kSecondVolume + "/VST3");
    left.insert(redirected.begin(), redirected.end());
    // Equality works both ways: an undeclared leftover fails the test, and so does a declared
    // directory that is gone.
    EXPECT_EQ(left, preserved_) << "staging directories left behind";
    // clean() does not cover the default staging parent, so leftovers are deleted here; otherwise
    // they would show up in the next test's comparison.
    for (const std::string& path : left) removeAll(path);
    clean();
  }

  // Deletes the trees the tests write to. Inode flags have to be cleared first, because entries of
  // an immutable or append-only directory can't be unlinked, even by root, and a test that stopped
  // early may have left one behind.
  static void clean() {
    for (const std::string& path : {std::string("/Library/Audio"), std::string("/Library/Application Support"), kInputs,
                                    kSecondVolume + "/VST3"}) {
      std::error_code ec;
      if (fs::exists(path, ec)) {
        for (auto it = fs::recursive_directory_iterator(path, ec); it != fs::recursive_directory_iterator(); ++it) {
          // is_directory() follows links, so the second condition is what keeps a link to a
          // directory from being treated as one. O_NOFOLLOW applies the same rule when the
          // directory is opened.
          if (it->is_directory() && !it->is_symlink()) {
            UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            int flags = 0;
            // A directory that can't be opened, or whose file system does not support these flags,
            // is passed over, since this step only prepares the deletion below.
            if (fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
              flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
              ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
            }
          }
        }
      }
      removeAll(path);
    }
  }

  // A signed (or deliberately not properly signed) bundle in the temporary area.
  static std::string input(const std::string& label, const std::string& marker,
                           std::optional<PkiIdentity> identity = PkiIdentity::maker) {
    // The label becomes the directory name, so two inputs that live at the same time need
    // different labels. Passing std::nullopt as identity leaves the bundle unsigned.
    const std::string path = kInputs + "/" + label;
    makeSampleBundle(path, marker, true);
    if (identity) signBundle(path, *identity);
    return path;
  }

  // These wrappers send a batch of one record, so a refusal is reported with index 0. The gate is
  // called with the number of the coming rename, counted from 1.
  static HelperRun copy(const std::string& source, const std::string& destination = kInstalled,
                        const RenameGate& gate = nullptr) {
    return runBatch({{{"op", "copyBundle"}, {"source", source}, {"destination", destination}}}, gate);
  }

  static HelperRun swap(const std::string& source, const std::string& backup = kBackup,
                        const RenameGate& gate = nullptr) {
    return runBatch({{{"op", "swapBundle"}, {"source", source}, {"destination", kInstalled}, {"backup", backup}}},
                    gate);
  }

  static HelperRun restore(const std::string& backup = kBackup, const RenameGate& gate = nullptr) {
    return runBatch({{{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", backup}}}, gate);
  }

  static HelperRun remove(const std::string& path) { return runBatch({{{"op", "removeBundle"}, {"path", path}}}); }

  // Installs a bundle through the helper itself and returns what it holds.
  static std::map<std::string, std::string> install(const std::string& marker,
                                                    const std::string& destination = kInstalled) {
    // The "install-" prefix keeps this input apart from one the test makes with the same marker. A
    // failed copy marks the test as failed but does not stop it, and the returned snapshot then
    // shows whatever is at the destination.
    const HelperRun run = copy(input("install-" + marker, marker), destination);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return contentOf(destination);
  }

  // Success has to be silent: a warning on either stream fails the test even when the exit status
  // is 0.
  static void expectSuccess(const HelperRun& run) {
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }

  // The whole of stderr is compared, so extra output before or after the refusal also fails.
  // Status 4 is the one expected for refused records and for failed moves alike.
  static void expectFailure(const HelperRun& run, const std::string& err) {
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(run.out, "");
  }

  void expectPreserved(const std::string& path) { preserved_.insert(path); }

  // Full paths of the staging directories this test expects to survive. Tests add to it after a
  // failed rollback, and TearDown compares it with what is found.
  std::set<std::string> preserved_;
};

TEST_F(BundleOperations, CopyPlacesABundleInEachPluginFolder) {
  struct Case {
    std::string folder, name;
  };
  // The names cover several accepted spellings, and the extensions match their folders. The match
  // matters: a .vst3 name in Components is refused further down.
  const Case cases[] = {
      {"/Library/Audio/Plug-Ins/VST3", "ZelKa Reverb.vst3"},
      {"/Library/Audio/Plug-Ins/Components", "Zel Ka Delay.component"},
      {"/Library/Application Support/Avid/Audio/Plug-Ins", "ZELKA-X.aaxplugin"},
      {"/Library/Audio/Plug-Ins/VST3", "Tessaline.vst3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The VST3 folder occurs twice in the table. Without a fresh start the last case would also
    // find the first case's bundle and fail the check for exactly one entry. The input area goes
    // with it and must be created again.
    clean();
    fs::create_directories(kInputs);
    makeDirectory(c.folder, 0755);
    const std::string source = input("copy-" + c.name, c.name);
    const HelperRun run = copy(source, c.folder + "/" + c.name);
    expectSuccess(run);
    EXPECT_EQ(contentOf(c.folder + "/" + c.name), contentOf(source));
    EXPECT_EQ(entriesOf(c.folder), std::set<std::string>{c.name});
    struct stat st {};
    ASSERT_EQ(::lstat((c.folder + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // 022 selects the write bits of group and others, so 0755 passes while 0775 fails.
    EXPECT_EQ(st.st_mode & 022, 0u);
    EXPECT_TRUE(exists(source)) << "the input is copied, never moved";
  }
}

TEST_F(BundleOperations, CopyOverAnInstalledBundleDiscardsTheOldOne) {
  makeDirectory(kVst3, 0755);
  install("first build");
  const std::string second = input("second", "second build");
  expectSuccess(copy(second));
  EXPECT_EQ(contentOf(kInstalled), contentOf(second));
  // A single entry shows that the displaced bundle was discarded; a swap would have left it under
  // its backup name.
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

TEST_F(BundleOperations, CopyCreatesMissingFoldersAndRepairsRestrictedOnes) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  // In the first case the helper has to create the folders, in the second it has to widen existing
  // ones. Both must end at 0755, because other users can't enter a 0700 folder to load a plug-in.
  const Case cases[] = {
      {"nothing below /Library", [] {}},
      {"root-owned 0700 folders",
       [] {
         makeDirectory("/Library/Audio", 0700);
         makeDirectory("/Library/Audio/Plug-Ins", 0700);
         makeDirectory(kVst3, 0700);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean();
    fs::create_directories(kInputs);
    c.prepare();
    expectSuccess(copy(input("new", "new")));
    for (const std::string& dir : {std::string("/Library/Audio"), std::string("/Library/Audio/Plug-Ins"), kVst3}) {
      EXPECT_EQ(modeOf(dir), 0755u) << dir;
    }
    EXPECT_TRUE(exists(kInstalled));
  }
}

TEST_F(BundleOperations, SwapKeepsTheInstalledBundleUnderItsBackupName) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  const std::string second = input("second", "second");
  expectSuccess(swap(second));
  EXPECT_EQ(contentOf(kInstalled), contentOf(second));
  // The backup is compared with the snapshot taken before the swap, which shows that the old
  // bundle moved to the new name unaltered.
  EXPECT_EQ(contentOf(kBackup), first);
  EXPECT_EQ(entriesOf(kVst3), (std::set<std::string>{kName, kBackupName}));
}

TEST_F(BundleOperations, SwapOntoATakenBackupNameChangesNothing) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  makeDirectory(kBackup, 0755);
  writeFile(kBackup + "/older", "older backup");
  const auto olderBackup = contentOf(kBackup);
  // The swap's first rename moves the installed bundle to the backup name. That name is taken, so
  // the move fails with EEXIST before anything has changed and there is nothing to roll back.
  expectFailure(swap(input("second", "second")), failure(0, moveFailure(EEXIST)));
  EXPECT_EQ(contentOf(kInstalled), first);
  EXPECT_EQ(contentOf(kBackup), olderBackup);
  EXPECT_EQ(entriesOf(kVst3), (std::set<std::string>{kName, kBackupName}));
}

TEST_F(BundleOperations, SwapWithNothingInstalledValidatesTheBackupAndMakesNone) {
  const std::string source = input("only", "only");
  // The backup name is checked although nothing is installed that would need one. The same swap
  // with the default backup name then succeeds, creates the folder and leaves no backup entry.
  expectFailure(swap(source, kVst3 + "/ZelKa Other.vst3.zelka-backup-1"),
                failure(0, "backup does not belong to this exact plugin destination"));
  EXPECT_FALSE(exists(kVst3)) << "refused before any folder was opened";
  expectSuccess(swap(source));
  EXPECT_EQ(contentOf(kInstalled), contentOf(source));
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

TEST_F(BundleOperations, RestorePutsTheBackupBackAndConsumesIt) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  expectSuccess(swap(input("second", "second")));
  expectSuccess(restore());
  EXPECT_EQ(contentOf(kInstalled), first);
  // One remaining entry means that the backup name is free again and that the second build, which
  // the restore displaced, is gone.
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

TEST_F(BundleOperations, RestoreWithoutABackupOrFolder) {
  expectFailure(restore(), failure(0, "plugin directory does not exist"));
  EXPECT_FALSE(exists(kVst3)) << "a restore never creates folders";

  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  // With the folder present but no backup in it, a restore succeeds and leaves the installed
  // bundle alone. A missing folder, as above, is an error.
  expectSuccess(restore());
  EXPECT_EQ(contentOf(kInstalled), first);
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

TEST_F(BundleOperations, RestoreOfABackupThatFailsVerificationPutsItBack) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  for (const std::optional<PkiIdentity> identity :
       {std::optional<PkiIdentity>(), std::optional<PkiIdentity>(PkiIdentity::otherTeam)}) {
    // The previous round's backup was put back under its name, so it has to go before the next one
    // is copied there.
    removeAll(kBackup);
    const std::string forged = input("forged", "forged backup", identity);
    // The backup is planted directly, since the helper would refuse to install such a bundle.
    // copy_symlinks keeps links as links; following them would change the bundle's layout.
    fs::copy(forged, kBackup, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    removeAll(forged);
    const auto backup = contentOf(kBackup);
    expectFailure(restore(), failure(0, "bundle signature is invalid or is not from Zel Ka Audio"));
    EXPECT_EQ(contentOf(kBackup), backup);
    EXPECT_EQ(contentOf(kInstalled), first);
    EXPECT_EQ(entriesOf(kVst3), (std::set<std::string>{kName, kBackupName}));
  }
}

TEST_F(BundleOperations, RemoveTakesBundlesAndArtifactsAndIgnoresWhatIsNotThere) {
  // No plug-in folder at all, then a folder without the name: nothing to do.
  expectSuccess(remove(kInstalled));
  EXPECT_FALSE(exists(kVst3));
  makeDirectory(kVst3, 0755);
  expectSuccess(remove(kInstalled));

  install("first");
  // The backup and stage directories are plain directories without a signature, so their removal
  // shows that a remove goes by the name and asks for no valid bundle.
  makeDirectory(kBackup, 0755);
  writeFile(kBackup + "/file", "x");
  makeDirectory(kVst3 + "/" + kName + ".zelka-stage-A1", 0755);
  makeDirectory(kVst3 + "/ZelKa Other.vst3", 0755);
  for (const std::string& name : {kBackupName, kName + ".zelka-stage-A1", kName}) {
    SCOPED_TRACE(name);
    expectSuccess(remove(kVst3 + "/" + name));
    EXPECT_FALSE(exists(kVst3 + "/" + name));
  }
  // The neighbouring bundle stays, although its name also begins with "ZelKa".
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{"ZelKa Other.vst3"});
}

// A user who owns a bundle in a plug-in folder keeps descriptors on every
// directory inside it and adds files through them as fast as it can
// while the bundle is removed, and again while it is swapped out by a copy. The
// bundle is locked down as soon as it is in staging, so nothing more is added
// and the staging directory is removed whole every time (TearDown checks).
TEST_F(BundleOperations, AnOwnerAddingToABundleBeingRemovedCannotKeepItsStagingAlive) {
  constexpr int kDepth = 30;
  constexpr uid_t kOwner = 65534;
  makeDirectory(kVst3, 0755);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "removeBundle" : "copyBundle over it");
    // Holds the bundle root and the 30 nested directories, 31 paths in all, which the writer opens
    // one by one.
    std::vector<std::string> levels{kInstalled};
    makeDirectory(kInstalled, 0777);
    for (int i = 0; i < kDepth; ++i) {
      levels.push_back(levels.back() + "/d");
      makeDirectory(levels.back(), 0777);
    }
    for (const std::string& level : levels) ASSERT_EQ(::chown(level.c_str(), kOwner, kOwner), 0);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      // Groups are dropped before the user id, because after setuid the process no longer has the
      // privilege to change them. _exit keeps the child from running the test program's own exit
      // handlers.
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kOwner) != 0) _exit(254);
      std::vector<int> fds;
      // A descriptor stays bound to its directory when that directory is renamed, so the writer
      // can still reach the bundle after it has moved into staging, where a lookup by path would
      // no longer find it.
      for (const std::string& level : levels) fds.push_back(::open(level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      const char byte = 'r';
      // Sent once the descriptors are open. From then on the helper may move the bundle without
      // shutting the writer out.
      if (::write(ready[1], &byte, 1) != 1) _exit(253);
      for (unsigned long n = 0;; ++n) {
        const std::string name = "added" + std::to_string(n);
        bool added = false;
        for (int fd : fds) {
          // The rising number gives a new name on each pass, so O_EXCL does not fail on the
          // writer's own earlier files, and a pass that adds nothing means the directories refuse
          // it.
          const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (file >= 0) {
            added = true;
            ::close(file);
          }
        }
        if (!added) ::usleep(1000);  // shut out: wait, and try again
      }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so if the child exits early this read returns 0 and
    // the assertion fails; with that end still open it would wait forever.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    // The writer is stopped after the helper has finished, so it competes with the whole
    // operation, including the deletion of the staging directory.
    const HelperRun run = round == 0 ? remove(kInstalled) : copy(input("replacement", "replacement"));
    ::kill(writer, SIGKILL);
    ::waitpid(writer, nullptr, 0);
    expectSuccess(run);
    // The first round leaves the name free for the second to build on. The second ends with the
    // replacement installed, so the folder is not expected to be empty then.
    if (round == 0) {
      EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{});
    }
    EXPECT_EQ(stagingDirectoriesIn(kStagingParent), std::set<std::string>{});
  }
}

TEST_F(BundleOperations, RemoveOfALinkRemovesOnlyTheLink) {
  makeDirectory(kVst3, 0755);
  makeDirectory("/private/tmp/core-bundles/victim", 0755);
  writeFile("/private/tmp/core-bundles/victim/keep", "keep");
  // Here the bundle name itself is the link. A remove that followed it would delete the victim
  // directory, whose file is checked at the end.
  ASSERT_EQ(::symlink("/private/tmp/core-bundles/victim", kInstalled.c_str()), 0);
  expectSuccess(remove(kInstalled));
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_EQ(readFile("/private/tmp/core-bundles/victim/keep"), "keep");
}

TEST_F(BundleOperations, BadRecordsAreRefusedBeforeAnyFolderIsTouched) {
  // A valid input, so that a case using it is refused for its one bad field and not for its
  // source.
  const std::string source = input("x", "x");
  // A backup name is a valid path for a remove, but the cases below expect it to be refused as the
  // destination of a copy, swap or restore.
  const std::string artifact = kInstalled + ".zelka-backup-1";
  struct Case {
    OperationRecord record;
    std::string text;
  };
  // The path with an embedded NUL is built with an explicit length of 3; from the bare literal the
  // string would end after "a" and test something else.
  const Case cases[] = {
      {{{"op", "copyBundle"}, {"source", ""}, {"destination", kInstalled}}, "missing or invalid source"},
      {{{"op", "copyBundle"}, {"source", source}}, "missing or invalid destination"},
      {{{"op", "swapBundle"}, {"source", source}, {"destination", kInstalled}}, "missing or invalid backup"},
      {{{"op", "removeBundle"}, {"path", std::string("a\0b", 3)}}, "missing or invalid path"},
      {{{"op", "copyBundle"}, {"source", "/etc/passwd"}, {"destination", kInstalled}},
       "source must be inside the user temporary directory"},
      {{{"op", "copyBundle"}, {"source", kInputs + "/missing"}, {"destination", kInstalled}},
       "input does not exist or contains a cyclic link"},
      {{{"op", "copyBundle"}, {"source", source}, {"destination", artifact}},
       "destination is not a Zel Ka plugin or its transaction artifact"},
      {{{"op", "swapBundle"}, {"source", source}, {"destination", artifact}, {"backup", artifact + "-2"}},
       "destination is not a Zel Ka plugin or its transaction artifact"},
      {{{"op", "restoreBundle"}, {"destination", artifact}, {"backup", artifact + "-2"}},
       "destination is not a Zel Ka plugin or its transaction artifact"},
      {{{"op", "copyBundle"}, {"source", source}, {"destination", kVst3 + "/Sub/ZelKa X.vst3"}},
       "destination is not a direct system plugin child"},
      {{{"op", "removeBundle"}, {"path", "/Library/Audio/Plug-Ins/Components/ZelKa X.vst3"}},
       "destination is not a Zel Ka plugin or its transaction artifact"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    expectFailure(runBatch({c.record}), failure(0, c.text));
    // Checking the top folder is enough: had the helper begun to create the plug-in path,
    // /Library/Audio would exist.
    EXPECT_FALSE(exists("/Library/Audio"));
  }
}

TEST_F(BundleOperations, CopyWithBackupKeyBehavesLikeWithout) {
  const std::string source = input("x", "x");
  // A copy ignores the backup key. The value is no path at all, so checking it would make the
  // record fail.
  expectSuccess(runBatch(
      {{{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}, {"backup", "not even a path"}}}));
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

TEST_F(BundleOperations, SealingAndSignatureRefusalsLeaveTheFolderUnchanged) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  struct Case {
    const char* name;
    std::function<void(const std::string& bundle)> spoil;
    std::optional<PkiIdentity> identity;
    std::string text;
  };
  // A link target is resolved from the directory holding the link, so ".." inside Contents is the
  // bundle root, which makes the copy contain itself. The last two cases spoil nothing and differ
  // just in who signed.
  const Case cases[] = {
      {"link escaping the copy",
       [](const std::string& b) { fs::create_symlink("/etc/passwd", b + "/Contents/escape"); }, PkiIdentity::maker,
       "staged input contains an escaping or cyclic symlink"},
      {"link to the copy's root", [](const std::string& b) { fs::create_symlink("..", b + "/Contents/root"); },
       PkiIdentity::maker, "staged input contains an escaping or cyclic symlink"},
      {"dangling link", [](const std::string& b) { fs::create_symlink("nowhere", b + "/Contents/dangling"); },
       PkiIdentity::maker, "input does not exist or contains a cyclic link"},
      {"FIFO", [](const std::string& b) { ASSERT_EQ(::mkfifo((b + "/Contents/pipe").c_str(), 0644), 0); },
       PkiIdentity::maker, "staged input contains a special file or shared hard link"},
      {"unsigned bundle", [](const std::string&) {}, std::nullopt,
       "bundle signature is invalid or is not from Zel Ka Audio"},
      {"another team's bundle", [](const std::string&) {}, PkiIdentity::otherTeam,
       "bundle signature is invalid or is not from Zel Ka Audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bad = input(std::string("bad-") + c.name, c.name, c.identity);
    // The bundle is spoiled after signing. The link and FIFO cases still expect their own message,
    // not the signature one, so those checks have to report first.
    c.spoil(bad);
    expectFailure(copy(bad), failure(0, c.text));
    EXPECT_EQ(contentOf(kInstalled), first);
    EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
  }
}

TEST_F(BundleOperations, ABatchStopsAtItsFirstFailureAndKeepsWhatWasDone) {
  const std::string a = input("a", "a"), c = input("c", "c");
  const HelperRun run = runBatch({
      {{"op", "copyBundle"}, {"source", a}, {"destination", kVst3 + "/ZelKa A.vst3"}},
      {{"op", "copyBundle"}, {"source", a}, {"destination", kVst3 + "/Other.vst3"}},
      {{"op", "copyBundle"}, {"source", c}, {"destination", kVst3 + "/ZelKa C.vst3"}},
  });
  // Index 1 names the second record. The first record's bundle stays because a batch is not undone
  // as a whole, and the third record is not run.
  expectFailure(run, failure(1, "destination is not a Zel Ka plugin or its transaction artifact"));
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{"ZelKa A.vst3"});
}

TEST_F(BundleOperations, BatchesOf512RecordsRunAnd513AreRefused) {
  makeDirectory(kVst3, 0755);
  const std::string source = input("x", "x");
  OperationBatch batch;
  // 255 removes of names that don't exist, then one copy and one swap, make 257 records. 254
  // removes of the backup fill up to 511, and the restore is number 512. The first of those
  // removes deletes the backup, so the later ones and the restore find nothing to do and still
  // succeed.
  for (int i = 0; i < 255; ++i) {
    const std::string name = kVst3 + "/ZelKa N" + std::to_string(i) + ".vst3";
    batch.push_back({{"op", "removeBundle"}, {"path", name}});
  }
  batch.push_back({{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}});
  batch.push_back({{"op", "swapBundle"}, {"source", source}, {"destination", kInstalled}, {"backup", kBackup}});
  while (batch.size() < 511) batch.push_back({{"op", "removeBundle"}, {"path", kBackup}});
  batch.push_back({{"op", "restoreBundle"}, {"destination", kInstalled}, {"backup", kBackup}});
  ASSERT_EQ(batch.size(), 512u);
  expectSuccess(runBatch(batch));
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});

  batch.push_back({{"op", "removeBundle"}, {"path", kInstalled}});
  // The count is checked for the batch as a whole, so the message has no "[op N]" part.
  expectFailure(runBatch(batch), kMarker + "invalid operation count\n");
  EXPECT_TRUE(exists(kInstalled)) << "no record of a refused batch runs";
}

// Rollback paths. The gate holds the helper right before its n-th rename, so a
// name can appear in (or leave) the plug-in folder between two of its steps.
TEST_F(BundleOperations, CopyFailsCleanlyWhenTheNameAppearsBeforeTheMoveIn) {
  makeDirectory(kVst3, 0755);
  const HelperRun run = copy(input("x", "x"), kInstalled, [](int rename) {
    // Nothing is installed, so the first rename is the move in. The intruder is an empty
    // directory, which a plain rename of a directory would silently replace; expecting EEXIST
    // demands a move that refuses an existing target.
    if (rename == 1) makeDirectory(kInstalled, 0755);
  });
  expectFailure(run, failure(0, moveFailure(EEXIST)));
  EXPECT_EQ(run.renames, 1);
  EXPECT_EQ(entriesOf(kInstalled), std::set<std::string>{}) << "the intruder is left as it was";
}

TEST_F(BundleOperations, CopyPreservesTheDisplacedBundleWhenRollbackFails) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  const HelperRun run = copy(input("second", "second"), kInstalled, [](int rename) {
    // Rename 1 moves the old bundle to "previous" in staging, rename 2 fails on the intruder, and
    // rename 3, the way back, fails on it too because nothing removes it.
    if (rename == 2) makeDirectory(kInstalled, 0755);  // after the old bundle was moved aside
  });
  const auto staging = stagingDirectoriesIn(kStagingParent);
  ASSERT_EQ(staging.size(), 1u);
  const std::string previous = *staging.begin() + "/previous";
  expectFailure(run, failure(0, "replacement and rollback failed; original preserved at " + previous));
  EXPECT_EQ(run.renames, 3);
  EXPECT_EQ(contentOf(previous), first);
  EXPECT_TRUE(exists(*staging.begin() + "/" + kName)) << "the new copy is kept as well";
  // Declared so that TearDown accepts this directory and then deletes it.
  expectPreserved(*staging.begin());
}

// Every entry's owner, group and mode (decimal), by path below `root`.
std::map<std::string, std::string> ownershipOf(const std::string& root) {
  std::map<std::string, std::string> owners;
  auto describe = [](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::string("missing");
    const mode_t mode = S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777;  // a link has no mode of its own
    return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(mode);
  };
  // The recursive walk does not yield the root itself, so it is added by hand. Keys are relative
  // to the root, which lets a tree be compared with itself after a move to another path.
  owners["."] = describe(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    owners[entry.path().lexically_relative(root).string()] = describe(entry.path());
  }
  return owners;
}

// A bundle its user owns is locked down as soon as it is displaced into
// staging, before the new bundle moves in; when the move in fails and the
// bundle goes back, every entry gets its owner and mode back.
TEST_F(BundleOperations, ADisplacedBundleIsLockedInStagingAndGetsItsOwnersBackOnRollback) {
  makeDirectory(kVst3, 0755);
  // Built in place instead of through the helper, because a bundle the helper installs belongs to
  // root.
  makeSampleBundle(kInstalled, "the user's own");
  for (const auto& entry : fs::recursive_directory_iterator(kInstalled)) {
    // lchown changes a link itself and not its target. Modes are set after the owner, since a
    // change of owner can clear setuid and setgid bits.
    ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    if (entry.is_directory() && !entry.is_symlink()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 02775), 0);
    }
  }
  ASSERT_EQ(::lchown(kInstalled.c_str(), 65534, 65534), 0);
  // A setuid file writable by its group: both properties must vanish in staging and come back with
  // the rollback.
  ASSERT_EQ(::chmod((kInstalled + "/Contents/Resources/marker.txt").c_str(), 04764), 0);
  const auto before = ownershipOf(kInstalled);
  std::map<std::string, std::string> whileStaged;
  const HelperRun run = copy(input("second", "second"), kInstalled, [&](int rename) {
    // Before rename 2 the old bundle is already in staging, so this is the moment to record its
    // locked state. The intruder then makes the move in fail, and its removal before rename 3 lets
    // the rollback succeed.
    if (rename == 2) {
      const auto staging = stagingDirectoriesIn(kStagingParent);
      if (staging.size() == 1) whileStaged = ownershipOf(*staging.begin() + "/previous");
      makeDirectory(kInstalled, 0755);
    }
    if (rename == 3) removeAll(kInstalled);
  });
  expectFailure(run, failure(0, moveFailure(EEXIST)));
  // If the gate did not find exactly one staging directory, the snapshot is still empty and the
  // test stops here instead of passing on a loop with no entries.
  ASSERT_EQ(whileStaged.size(), before.size());
  for (const auto& [path, owner] : whileStaged) {
    SCOPED_TRACE(path);
    EXPECT_EQ(owner.substr(0, 4), "0:0 ");
    // After the four characters "0:0 " comes the mode in decimal. 07222 covers the special bits
    // and all write bits: marker.txt began as 04764, written 2548, and 04764 & 07222 is 04220, so
    // an unlocked file fails. Links were recorded as 0 and pass.
    EXPECT_EQ(std::stoi(owner.substr(4)) & 07222, 0);
  }
  EXPECT_EQ(ownershipOf(kInstalled), before);
}

TEST_F(BundleOperations, SwapRollsBackWhenTheMoveInFails) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  const HelperRun run = swap(input("second", "second"), kBackup, [](int rename) {
    if (rename == 2) makeDirectory(kInstalled, 0755);
    // The three renames are installed to backup, new copy in, and backup to installed. With the
    // intruder gone, the third one finds its name free.
    if (rename == 3) removeAll(kInstalled);  // gone again before the rollback
  });
  expectFailure(run, failure(0, moveFailure(EEXIST)));
  EXPECT_EQ(run.renames, 3);
  EXPECT_EQ(contentOf(kInstalled), first);
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

TEST_F(BundleOperations, SwapReportsTheBackupWhenRollbackFails) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  const HelperRun run = swap(input("second", "second"), kBackup, [](int rename) {
    if (rename == 2) makeDirectory(kInstalled, 0755);
  });
  // A swap keeps the old bundle under its backup name in the plug-in folder, so the message names
  // that path and not one in staging. The staging directory survives for the new copy.
  expectFailure(run, failure(0, "replacement and rollback failed; original preserved at " + kBackup));
  EXPECT_EQ(contentOf(kBackup), first);
  const auto staging = stagingDirectoriesIn(kStagingParent);
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_TRUE(exists(*staging.begin() + "/" + kName));
  expectPreserved(*staging.begin());
}

TEST_F(BundleOperations, RestoreRollsEverythingBackWhenTheMoveInFails) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  expectSuccess(swap(input("second", "second")));
  const auto second = contentOf(kInstalled);
  // Renames: backup out, installed out, copy in (fails), then the two moves back.
  const HelperRun run = restore(kBackup, [](int rename) {
    if (rename == 3) makeDirectory(kInstalled, 0755);
    // Removed before the first of the two moves back, so both find their names free and the run
    // reaches five renames.
    if (rename == 4) removeAll(kInstalled);
  });
  expectFailure(run, failure(0, moveFailure(EEXIST)));
  EXPECT_EQ(run.renames, 5);
  EXPECT_EQ(contentOf(kInstalled), second);
  EXPECT_EQ(contentOf(kBackup), first);
}

TEST_F(BundleOperations, RestoreKeepsWhatCannotGoBackInThePreservedStaging) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  expectSuccess(swap(input("second", "second")));
  const auto second = contentOf(kInstalled);
  const HelperRun run = restore(kBackup, [](int rename) {
    // The intruder stays, so the displaced bundle can't return to its name, while the backup's
    // name is free and its move back succeeds.
    if (rename == 3) makeDirectory(kInstalled, 0755);
  });
  // The text is that of the failed move, with no mention of the preserved directory, unlike a copy
  // or swap whose rollback fails.
  expectFailure(run, failure(0, moveFailure(EEXIST)));
  EXPECT_EQ(contentOf(kBackup), first) << "the backup went back under its own name";
  const auto staging = stagingDirectoriesIn(kStagingParent);
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(contentOf(*staging.begin() + "/previous"), second);
  expectPreserved(*staging.begin());
}

TEST_F(BundleOperations, AnImmutableFolderRefusesTheMoveAsideAndStaysUnchanged) {
  makeDirectory(kVst3, 0755);
  const auto first = install("first");
  // An immutable directory refuses to have entries renamed out of it, even for root. Staging lies
  // elsewhere, so the copy gets as far as its first rename and fails there with EPERM.
  setInodeFlags(kVst3, FS_IMMUTABLE_FL, 0);
  expectFailure(copy(input("second", "second")), failure(0, moveFailure(EPERM)));
  setInodeFlags(kVst3, 0, FS_IMMUTABLE_FL);
  EXPECT_EQ(contentOf(kInstalled), first);
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{kName});
}

// A plug-in folder that is a trusted link to another volume: staging happens in
// the redirected folder itself, so every move stays on one volume.
TEST_F(BundleOperations, RedirectedFolderOnASecondVolumeStagesThere) {
  const std::string target = kSecondVolume + "/VST3";
  makeDirectory(target, 0755);
  makeDirectory("/Library/Audio/Plug-Ins", 0755);
  // The link is the plug-in folder, not a bundle in it, so the operations follow it and the
  // bundles end up in the target.
  ASSERT_EQ(::symlink(target.c_str(), kVst3.c_str()), 0);
  const auto first = install("first");
  EXPECT_EQ(contentOf(target + "/" + kName), first);

  std::set<std::string> stagedIn, stagedInDefault;
  const std::string second = input("second", "second");
  const HelperRun run = copy(second, kInstalled, [&](int rename) {
    // The staging directory is gone once the helper ends, so its place can be seen only while the
    // helper is held. A rename can't cross file systems, which is why staging has to share the
    // target's volume.
    if (rename == 1) {
      stagedIn = stagingDirectoriesIn(target);
      stagedInDefault = stagingDirectoriesIn(kStagingParent);
    }
  });
  expectSuccess(run);
  EXPECT_EQ(stagedIn.size(), 1u);
  EXPECT_TRUE(stagedInDefault.empty());
  EXPECT_EQ(contentOf(target + "/" + kName), contentOf(second));
  EXPECT_EQ(entriesOf(target), std::set<std::string>{kName});

  // The folder link is followed for a remove too, in contrast to a link at the bundle's own name,
  // which is itself removed.
  expectSuccess(remove(kInstalled));
  EXPECT_EQ(entriesOf(target), std::set<std::string>{});
}

// Staging takes only what an input really holds, and refuses before copying an
// input whose copy would leave its volume less than the reserve: a sparse file
// of 100 GiB is staged in no space at all, while one file under twenty hard-link
// names (each name is copied on its own) does not fit a 64 MiB volume.
TEST_F(BundleOperations, StagingTakesOnlyWhatTheInputHoldsAndRefusesWhatDoesNotFit) {
  const TmpfsVolume library("/Library", 64ull << 20);  // the plug-in folders, and so their staging
  makeDirectory(kVst3, 0755);

  // Left unsigned on purpose: a signature refusal proves that the copy passed the space check and
  // was staged in full.
  const std::string sparse = input("sparse", "sparse", std::nullopt);
  {
    UniqueFd file(
        ::open((sparse + "/Contents/Resources/huge.bin").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    // ftruncate sets a size of 100 GiB without allocating data. The write at size minus 3 puts
    // real bytes at the very end, so a copy has to carry both a huge hole and the data after it.
    ASSERT_EQ(::ftruncate(file.get(), 100ll << 30), 0);
    ASSERT_EQ(::pwrite(file.get(), "end", 3, (100ll << 30) - 3), 3);
  }
  // Copied whole (holes as holes), then refused for what it is: unsigned.
  expectFailure(copy(sparse), failure(0, "bundle signature is invalid or is not from Zel Ka Audio"));

  const std::string linked = input("linked", "linked", std::nullopt);
  writeFile(linked + "/Contents/Resources/data0", std::string(4u << 20, 'x'));
  // With data0 this makes 20 names for one 4 MiB file. The input occupies 4 MiB, but its copy
  // would need 80 MiB, more than the 64 MiB volume holds.
  for (int i = 1; i < 20; ++i) {
    ASSERT_EQ(::link((linked + "/Contents/Resources/data0").c_str(),
                     (linked + "/Contents/Resources/data" + std::to_string(i)).c_str()),
              0);
  }
  const HelperRun run = copy(linked);
  EXPECT_EQ(run.exitStatus, 4);
  // rfind with position 0 tests for a prefix, because the amounts that follow depend on the file
  // system. This bundle is unsigned as well, so the space refusal has to come before the signature
  // check.
  EXPECT_EQ(run.err.rfind(kMarker + "[op 0] not enough space to stage input: needs ", 0), 0u) << run.err;
  EXPECT_EQ(entriesOf(kVst3), std::set<std::string>{}) << "staging or a copy was left behind";
}

}  // namespace
}  // namespace zelkakiv::test
