// The sandbox gives tests the system's fixed paths with the ownership and modes
// the helper's trust rules expect, plus a second volume.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

struct Expected {
  const char* path;
  mode_t type;
  mode_t perms;
};

TEST(SandboxLayout, HasTheSystemShape) {
  ASSERT_SANDBOX();
  for (const Expected& e :
       {Expected{"/", S_IFDIR, 0755}, Expected{"/Library", S_IFDIR, 0755}, Expected{"/private/tmp", S_IFDIR, 01777},
        Expected{"/private/var/db", S_IFDIR, 0755}, Expected{"/private/var/folders", S_IFDIR, 0755},
        Expected{"/tmp", S_IFLNK, 0}, Expected{"/var", S_IFLNK, 0}, Expected{"/Volumes/External", S_IFDIR, 0755}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path, &st), 0) << e.path;
    EXPECT_EQ(st.st_mode & S_IFMT, e.type) << e.path;
    EXPECT_EQ(st.st_uid, 0u) << e.path;
    if (e.type == S_IFDIR) {
      EXPECT_EQ(st.st_mode & 07777, e.perms) << e.path;
    }
  }
}

TEST(SandboxLayout, SecondVolumeIsAnotherDevice) {
  ASSERT_SANDBOX();
  struct stat db {
  }, ext{};
  ASSERT_EQ(::stat("/private/var/db", &db), 0);
  ASSERT_EQ(::stat("/Volumes/External", &ext), 0);
  EXPECT_NE(db.st_dev, ext.st_dev);
}

TEST(SandboxLayout, ToolDirectoryIsWritableAndNobodyIsAvailable) {
  ASSERT_SANDBOX();
  test::writeFile("/usr/sbin/zelkakiv-probe", "#!/bin/sh\nexit 7\n", 0755);
  EXPECT_EQ(test::runAs([] { return ::geteuid() == 65534 ? 0 : 1; }), 0);
  ::unlink("/usr/sbin/zelkakiv-probe");
}

}  // namespace
}  // namespace zelkakiv
