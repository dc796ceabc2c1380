// FileAccessScope: inside it, the calling thread opens and looks up files with
// exactly another user's rights (uid, gid, groups, no capability); other
// threads keep theirs, and the thread's own come back however the scope ends.
#include "platform/credentials/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

const std::string kDir = "/private/tmp/zk-file-access";
const PeerCredentials kNobody{65534, 65534, {}};
constexpr gid_t kGroup = 4242;

// 0 when `path` opens for reading, else the errno.
int openError(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? 0 : errno;
}

class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    test::removeAll(kDir);
    ASSERT_EQ(::mkdir(kDir.c_str(), 0755), 0);
    test::writeFile(kDir + "/secret", "root only", 0600);
    test::writeFile(kDir + "/public", "anyone", 0644);
    test::writeFile(kDir + "/group", "group 4242", 0640);
    ASSERT_EQ(::chown((kDir + "/group").c_str(), 0, kGroup), 0);
    ASSERT_EQ(::mkdir((kDir + "/closed").c_str(), 0700), 0);
    test::writeFile(kDir + "/closed/inner", "behind a closed door", 0644);
  }
  void TearDown() override { test::removeAll(kDir); }
};

TEST_F(FileAccess, TheThreadHasExactlyTheUsersRights) {
  withFileAccessOf(kNobody, [&] {
    EXPECT_EQ(openError(kDir + "/secret"), EACCES);
    EXPECT_EQ(openError(kDir + "/public"), 0);
    EXPECT_EQ(openError(kDir + "/group"), EACCES);
    struct stat st {};
    EXPECT_NE(::stat((kDir + "/closed/inner").c_str(), &st), 0);
    EXPECT_EQ(errno, EACCES);
    // No capability is left in force either: not even the file's owner bits
    // could be changed.
    EXPECT_NE(::chmod((kDir + "/public").c_str(), 0600), 0);
  });
  withFileAccessOf(PeerCredentials{65534, 65534, {kGroup}}, [&] { EXPECT_EQ(openError(kDir + "/group"), 0); });
}

TEST_F(FileAccess, OtherThreadsAndTheThreadAfterwardsKeepTheirOwnRights) {
  std::promise<void> go;
  std::future<int> other = std::async(std::launch::async, [&, ready = go.get_future()]() mutable {
    ready.wait();
    return openError(kDir + "/secret");
  });
  withFileAccessOf(kNobody, [&] {
    go.set_value();
    EXPECT_EQ(other.get(), 0) << "another thread lost its rights";
  });
  EXPECT_EQ(openError(kDir + "/secret"), 0);
  EXPECT_THROW(withFileAccessOf(kNobody, [] { throw std::runtime_error("failed inside"); }), std::runtime_error);
  EXPECT_EQ(openError(kDir + "/closed/inner"), 0);
  EXPECT_EQ(::chmod((kDir + "/public").c_str(), 0640), 0);
}

// The calling thread's own supplementary groups and file-system group.
std::vector<gid_t> threadGroups() {
  std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<std::size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  return groups;
}
gid_t threadFsgid() { return static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

// One field of /proc/thread-self/status ("CapEff", "Groups", ...), as text.
std::string threadStatus(const std::string& field) {
  std::ifstream status("/proc/thread-self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "(no " + field + ")";
}

// Runs fn on a fresh thread, so groups given to it for the test stay there.
template <class Fn>
void onOwnThread(Fn fn) {
  std::thread(fn).join();
}

TEST_F(FileAccess, NothingOfRootsOwnRightsIsLeftInForce) {
  onOwnThread([&] {
    // Groups root happens to hold must not follow it into a user with none:
    // the switch sets the groups even when the list is empty.
    const gid_t held[] = {kGroup};
    ASSERT_EQ(::syscall(SYS_setgroups, 1, held), 0);
    withFileAccessOf(kNobody, [&] {
      EXPECT_EQ(openError(kDir + "/group"), EACCES);
      // Every capability is out of force, not only those the file-system uid
      // takes along: CAP_SYS_PTRACE alone would still resolve another
      // process's /proc/<pid>/root and fd links.
      EXPECT_EQ(threadStatus("CapEff"), "0000000000000000");
    });
  });
}

TEST_F(FileAccess, AHalfDoneSwitchIsUndone) {
  onOwnThread([&] {
    const std::vector<gid_t> groups = threadGroups();
    const gid_t fsgid = threadFsgid();
    // No thread can take on uid -1: the groups and group are changed by then.
    EXPECT_THROW(withFileAccessOf(PeerCredentials{static_cast<uid_t>(-1), 65534, {kGroup}}, [] {}), std::system_error);
    EXPECT_EQ(threadGroups(), groups);
    EXPECT_EQ(threadFsgid(), fsgid);
    EXPECT_EQ(openError(kDir + "/secret"), 0);
  });
}

}  // namespace
}  // namespace zelkakiv
