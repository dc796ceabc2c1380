// FileAccessScope: inside it, the calling thread opens and looks up files with
// exactly another user's rights (uid, gid, groups, no capability); other
// threads keep theirs, and the thread's own come back however the scope ends.
#include "platform/credentials/file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace zelkakiv
