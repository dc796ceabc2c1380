// An item taken out of a plug-in folder into staging is locked down before
// anything else happens to it: its former owner, holding descriptors on any
// directory inside it, can add nothing more, so the staging directory can
// always be removed; a rollback gives every entry its owner and mode back.
#include "helper/staging/entry_lockdown.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "helper/security/file_operations.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"
#include "tests/staging/staging_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

namespace fs = std::filesystem;
using test::Entry;
using test::inspect;

constexpr uid_t kOwner = 65534;
constexpr int kDepth = 40;

// A process of the entry's owner holding descriptors on directories inside it.
// go() makes it try to add an entry through each of them and returns the
// errno of each attempt (0 when the entry was added).
class DescriptorHolder {
 public:
  explicit DescriptorHolder(const std::vector<std::string>& directories) {
    int ready[2];
    int start[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(start, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kOwner) != 0) _exit(254);
      std::vector<int> fds;
      for (const std::string& dir : directories) fds.push_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(start[0], &byte, 1) != 1) _exit(253);
      for (int fd : fds) {
        const unsigned char result = fd < 0                              ? 255
                                     : ::mkdirat(fd, "added", 0777) == 0 ? 0
                                                                         : static_cast<unsigned char>(errno);
        if (::write(ready[1], &result, 1) != 1) _exit(252);
      }
      _exit(0);
    }
    ::close(ready[1]);
    ::close(start[0]);
    ready_ = UniqueFd(ready[0]);
    start_ = UniqueFd(start[1]);
    char byte = 0;
    if (::read(ready_.get(), &byte, 1) != 1) throw std::runtime_error("holder did not start");
    count_ = directories.size();
  }
  ~DescriptorHolder() {
    start_.reset();
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  std::vector<int> go() {
    const char byte = 'g';
    EXPECT_EQ(::write(start_.get(), &byte, 1), 1);
    std::vector<int> results;
    for (std::size_t i = 0; i < count_; ++i) {
      unsigned char result = 0;
      if (::read(ready_.get(), &result, 1) != 1) break;
      results.push_back(result);
    }
    return results;
  }

 private:
  pid_t child_ = -1;
  UniqueFd ready_;
  UniqueFd start_;
  std::size_t count_ = 0;
};

void chownTree(const std::string& root) {
  ASSERT_EQ(::lchown(root.c_str(), kOwner, kOwner), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kOwner, kOwner), 0) << entry.path();
  }
}

// Every entry's owner and permission bits, by path below `root`.
std::map<std::string, std::pair<uid_t, mode_t>> ownersOf(const std::string& root) {
  std::map<std::string, std::pair<uid_t, mode_t>> owners;
  const Entry top = inspect(root);
  owners["."] = {top.uid, top.perms};
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const Entry e = inspect(entry.path());
    owners[entry.path().lexically_relative(root).string()] = {e.uid, e.type == S_IFLNK ? 0 : e.perms};
  }
  return owners;
}

TEST(EntryLockdown, NothingCanBeAddedThroughKeptDescriptorsAndRollbackRestoresOwners) {
  ASSERT_SANDBOX();
  test::ScratchDirectory input;
  test::ScratchDirectory staging("/private/var/db");
  ASSERT_EQ(::chmod(input.path().c_str(), 0755), 0);
  const std::string item = input / "ZelKa Reverb.vst3";
  test::makeDirectory(item, 0755);
  test::makeDirectory(item + "/Contents", 0777);
  const std::string deepest = test::makeChain(item + "/Contents", kDepth, "d");
  test::writeFile(item + "/Contents/plain", "plain", 0664);
  test::writeFile(item + "/Contents/program", "#!/bin/sh\n", 04755);
  test::makeLink("plain", item + "/Contents/link");
  test::writeFile(input / "elsewhere", "outside the item", 0664);
  ASSERT_EQ(::link((input / "elsewhere").c_str(), (item + "/Contents/shared").c_str()), 0);
  chownTree(item);
  ASSERT_EQ(::chmod((item + "/Contents/program").c_str(), 04755), 0);  // chown cleared it
  const auto before = ownersOf(item);

  DescriptorHolder holder({item, item + "/Contents", deepest});
  UniqueFd stagingFd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd inputFd(::open(input.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  OperationSecurity::move("ZelKa Reverb.vst3", inputFd.get(), stagingFd.get(), "removed");

  EntryOwners owners;
  lockDownEntry(stagingFd.get(), "removed", owners);
  EXPECT_EQ(holder.go(), (std::vector<int>{EACCES, EACCES, EACCES}));

  const std::string locked = staging / "removed";
  for (const auto& [path, owner] : ownersOf(locked)) {
    SCOPED_TRACE(path);
    if (path == "Contents/shared") {
      EXPECT_EQ(owner, (std::pair<uid_t, mode_t>{kOwner, 0664})) << "a file with another name was changed";
      continue;
    }
    EXPECT_EQ(owner.first, 0u);
    EXPECT_EQ(owner.second & 07222, 0u);
  }

  // Put back where it came from, it is its owner's again, exactly as before.
  OperationSecurity::move("removed", stagingFd.get(), inputFd.get(), "ZelKa Reverb.vst3");
  restoreEntryOwners(inputFd.get(), "ZelKa Reverb.vst3", owners);
  EXPECT_EQ(ownersOf(item), before);

  // Locked again, the tree is removed whole while its owner still holds
  // descriptors inside it.
  OperationSecurity::move("ZelKa Reverb.vst3", inputFd.get(), stagingFd.get(), "removed");
  EntryOwners again;
  lockDownEntry(stagingFd.get(), "removed", again);
  EXPECT_NO_THROW(OperationSecurity::removeTree("removed", stagingFd.get()));
  EXPECT_FALSE(inspect(locked).exists);
}

// A process of the entry's owner that, once started, keeps adding directories
// through descriptors it holds on directories inside the entry, as fast as it
// can, until none of them takes one any more.
class RacingHolder {
 public:
  explicit RacingHolder(const std::vector<std::string>& directories) {
    int ready[2];
    int start[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(start, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    child_ = ::fork();
    if (child_ == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOwner) != 0 || ::setuid(kOwner) != 0) _exit(254);
      std::vector<int> fds;
      for (const std::string& dir : directories) {
        fds.push_back(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fds.back() < 0) _exit(251);
      }
      char byte = 'r';
      if (::write(ready[1], &byte, 1) != 1 || ::read(start[0], &byte, 1) != 1) _exit(253);
      for (int round = 0; round < 100000; ++round) {
        bool added = false;
        for (int fd : fds) added = ::mkdirat(fd, ("added" + std::to_string(round)).c_str(), 0777) == 0 || added;
        if (round == 0 && ::write(ready[1], &byte, 1) != 1) _exit(252);
        if (!added) _exit(0);
      }
      _exit(1);  // never shut out
    }
    ::close(ready[1]);
    ::close(start[0]);
    ready_ = UniqueFd(ready[0]);
    start_ = UniqueFd(start[1]);
    char byte = 0;
    if (::read(ready_.get(), &byte, 1) != 1) throw std::runtime_error("holder did not start");
  }
  // Returns once the holder is adding entries.
  void go() {
    char byte = 'g';
    EXPECT_EQ(::write(start_.get(), &byte, 1), 1);
    EXPECT_EQ(::read(ready_.get(), &byte, 1), 1);
  }
  // The holder's exit status once it is shut out.
  int wait() {
    start_.reset();
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  ~RacingHolder() {
    if (child_ > 0) wait();
  }

 private:
  pid_t child_ = -1;
  UniqueFd ready_;
  UniqueFd start_;
};

// Lock-down races an owner who adds entries through kept descriptors all the
// while: whatever they manage to add before a directory is locked is listed
// and locked with it, so the tree ends wholly root's, and can be removed.
TEST(EntryLockdown, EntriesAddedWhileItRunsAreLockedDownToo) {
  ASSERT_SANDBOX();
  test::ScratchDirectory input;
  test::ScratchDirectory staging("/private/var/db");
  ASSERT_EQ(::chmod(input.path().c_str(), 0755), 0);
  const UniqueFd inputFd(::open(input.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const UniqueFd stagingFd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string item = input / "ZelKa Reverb.vst3";
    const std::vector<std::string> directories = {item, item + "/Contents", item + "/Contents/MacOS",
                                                  item + "/Contents/Resources", item + "/Contents/Resources/en.lproj"};
    for (const std::string& dir : directories) test::makeDirectory(dir, 0755, kOwner);
    // Enough entries that locking the tree takes a while.
    for (const std::string& dir : {directories[2], directories[4]}) {
      for (int i = 0; i < 1000; ++i) test::writeFile(dir + "/file" + std::to_string(i), "", 0644);
    }
    RacingHolder holder(directories);
    OperationSecurity::move("ZelKa Reverb.vst3", inputFd.get(), stagingFd.get(), "removed");
    EntryOwners owners;
    holder.go();
    ASSERT_NO_THROW(lockDownEntry(stagingFd.get(), "removed", owners));
    EXPECT_EQ(holder.wait(), 0) << "the owner could still add entries";
    std::vector<std::string> unlocked;
    for (const auto& [path, owner] : ownersOf(staging / "removed")) {
      if (owner.first != 0 || (owner.second & 07222) != 0) unlocked.push_back(path);
    }
    EXPECT_EQ(unlocked.size(), 0u) << "for instance " << (unlocked.empty() ? "" : unlocked.front());
    ASSERT_NO_THROW(OperationSecurity::removeTree("removed", stagingFd.get()));
    if (HasFailure()) return;
  }
}

// The owners record stays small however large the tree: a tree of one owner
// and one mode per kind records no entry of its own, and one with more
// differing entries than can be recorded is refused: by the count before it
// moves, and by lock-down (for a tree grown since) with everything changed so
// far still given back.
TEST(EntryLockdown, TheOwnersRecordStaysBoundedWhateverTheTree) {
  ASSERT_SANDBOX();
  test::ScratchDirectory input;
  test::ScratchDirectory staging("/private/var/db");
  ASSERT_EQ(::chmod(input.path().c_str(), 0755), 0);
  UniqueFd stagingFd(::open(staging.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd inputFd(::open(input.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct TreeCase {
    const char* name;
    std::size_t files;
    bool differing;  // every file an owner of its own
  };
  for (const TreeCase& c : {TreeCase{"uniform", 20000, false}, TreeCase{"differing", kMaxOwnerExceptions + 2, true}}) {
    SCOPED_TRACE(c.name);
    const std::string item = input / c.name;
    test::makeDirectory(item, 0755);
    test::makeDirectory(item + "/Contents", 0755);
    for (std::size_t i = 0; i < c.files; ++i) {
      const std::string path = item + "/Contents/f" + std::to_string(i);
      const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(file);
      ASSERT_EQ(::fchmod(file.get(), 0644), 0);
    }
    chownTree(item);
    for (std::size_t i = 0; c.differing && i < c.files; ++i) {
      const std::string path = item + "/Contents/f" + std::to_string(i);
      ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(100000 + i), kOwner), 0);
    }
    const auto before = ownersOf(item);
    // Counted first where it is, read-only: refused there when too many.
    if (c.differing) {
      EXPECT_THROW(requireRecordableOwners(inputFd.get(), c.name), HelperFailure);
    } else {
      EXPECT_NO_THROW(requireRecordableOwners(inputFd.get(), c.name));
    }
    EXPECT_EQ(ownersOf(item), before);
    OperationSecurity::move(c.name, inputFd.get(), stagingFd.get(), "previous");
    EntryOwners owners;
    if (c.differing) {
      try {
        lockDownEntry(stagingFd.get(), "previous", owners);
        ADD_FAILURE() << "a tree with too many differing entries was recorded";
      } catch (const HelperFailure& failure) {
        EXPECT_STREQ(failure.what(), "staged item has too many entries with an owner or mode of their own to record");
      }
      EXPECT_EQ(owners.entries.size(), kMaxOwnerExceptions);
    } else {
      lockDownEntry(stagingFd.get(), "previous", owners);
      EXPECT_TRUE(owners.entries.empty());
    }
    OperationSecurity::move("previous", stagingFd.get(), inputFd.get(), c.name);
    restoreEntryOwners(inputFd.get(), c.name, owners);
    EXPECT_EQ(ownersOf(item), before);
  }
}

}  // namespace
}  // namespace zelkakiv
