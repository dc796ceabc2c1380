// The exec group's number from root's group file: found only when the files
// are root's alone and nobody can hold the group but a clean start.
#include "platform/codesign/exec_group.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zelkakiv::BuildIdentity {
namespace {

// Neither user here has 998 as primary group, so this default never disqualifies the exec group; a
// case that wants a holder appends its own line.
const std::string kPasswd = "root:x:0:0:root:/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n";

class ExecGroupDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Giving a file to uid 1000 in the owner case needs root, and a fatal failure in SetUp keeps
    // the test body from running.
    ASSERT_EQ(::geteuid(), 0u) << "this test needs root, to own the files as the system does";
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char pattern[] = "/tmp/zk-exec-group-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The defaults give the acceptable layout, so a case departs from it only in what it passes; the
  // passwd file is root's with mode 0644 throughout.
  std::optional<gid_t> lookUp(const std::string& groups, const std::string& users = kPasswd, mode_t mode = 0644,
                              uid_t owner = 0) {
    write("group", groups, mode, owner);
    write("passwd", users, 0644, 0);
    return execGroupFromDatabase("zelkakiv-exec", dir_ + "/group", dir_ + "/passwd");
  }

 private:
  void write(const std::string& name, const std::string& content, mode_t mode, uid_t owner) {
    const std::string path = dir_ + "/" + name;
    std::filesystem::remove(path);
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the lookup reads it.
    std::ofstream(path) << content;
    // Set explicitly because the umask would otherwise strip bits such as the group write bit of
    // 0664.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
  }
  std::string dir_;
};

TEST_F(ExecGroupDatabase, TheGroupsNumberWhenNobodyCanHoldIt) {
  EXPECT_EQ(lookUp("root:x:0:\nzelkakiv-exec:x:998:\nusers:x:100:alice\n"), 998u);
  EXPECT_EQ(lookUp("zelkakiv-exec:x:998:\nzelkakiv-exec:x:998:\n"), 998u) << "named twice, one number";
}

TEST_F(ExecGroupDatabase, NoneWhenTheGroupCouldBeHeldOtherwiseOrTheFilesAreNotRootsAlone) {
  // Each row breaks one condition. The alias row leaves the group's own member list empty, yet
  // alice holds 998 through the other name; bob holds it through passwd alone. 4294967295 is
  // (gid_t)-1, which calls such as chown take as "leave unchanged".
  const struct {
    const char* what;
    std::string groups;
    std::string users;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"absent", "root:x:0:\nusers:x:100:\n", kPasswd, 0644, 0},
      {"with a member", "zelkakiv-exec:x:998:alice\n", kPasswd, 0644, 0},
      {"an alias of its number with a member", "zelkakiv-exec:x:998:\nalias:x:998:alice\n", kPasswd, 0644, 0},
      {"a user's primary group", "zelkakiv-exec:x:998:\n", kPasswd + "bob:x:1001:998::/home/bob:/bin/sh\n", 0644,
       0},
      {"named under two numbers", "zelkakiv-exec:x:998:\nzelkakiv-exec:x:997:\n", kPasswd, 0644, 0},
      {"group file writable by its group", "zelkakiv-exec:x:998:\n", kPasswd, 0664, 0},
      {"group file another user's", "zelkakiv-exec:x:998:\n", kPasswd, 0644, 1000},
      {"the number no process can hold", "zelkakiv-exec:x:4294967295:\n", kPasswd, 0644, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(lookUp(c.groups, c.users, c.mode, c.owner), std::nullopt);
  }
  EXPECT_EQ(execGroupFromDatabase("zelkakiv-exec", "/nonexistent/group", "/etc/passwd"), std::nullopt);
}

}  // namespace
}  // namespace zelkakiv::BuildIdentity
