// Finding the units the application ships, and refusing to hand systemd unit
// files that anyone but root could rewrite (root would run what they say).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/servicemanagement/service_error.h"
#include "platform/servicemanagement/shipped_units.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::servicemanagement {
namespace {

using test::removeAll;
using test::writeFile;

constexpr const char* kPlist = "com.zelkaaudio.kiv.helper.plist";
const std::string kBase = "/opt/units-test";
const std::string kDir = kBase + "/lib/zelkakiv/systemd";

TEST(ShippedUnits, NamesComeFromThePropertyListNameAndTheProgramsLocation) {
  const ShippedUnits units = shippedUnitsFor(kPlist);
  EXPECT_EQ(units.socketName, "com.zelkaaudio.kiv.helper.socket");
  EXPECT_EQ(units.serviceName, "com.zelkaaudio.kiv.helper.service");
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(units.directory, (exe.parent_path().parent_path() / "lib/zelkakiv/systemd").string());

  for (const char* unusable :
       {"com.zelkaaudio.kiv.helper", ".plist", "../x.plist", "a/b.plist", ".hidden.plist", "sp ace.plist", "x.PLIST"}) {
    SCOPED_TRACE(unusable);
    const ShippedUnits none = shippedUnitsIn(kDir, unusable);
    EXPECT_EQ(none.socketName, "");
    EXPECT_EQ(none.serviceName, "");
    EXPECT_FALSE(unitsShipped(none));
  }
}

class ProtectedUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kBase);
    std::filesystem::create_directories(kDir);
    for (const std::string& d : {std::string("/opt"), kBase, kBase + "/lib", kBase + "/lib/zelkakiv", kDir}) {
      ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    }
    writeFile(kDir + "/com.zelkaaudio.kiv.helper.socket", "[Socket]\n", 0644);
    writeFile(kDir + "/com.zelkaaudio.kiv.helper.service", "[Service]\n", 0644);
  }
  void TearDown() override { removeAll(kBase); }

  static ShippedUnits units() { return shippedUnitsIn(kDir, kPlist); }
};

TEST_F(ProtectedUnits, RootOnlyTreeGivesTheResolvedPaths) {
  ASSERT_TRUE(unitsShipped(units()));
  EXPECT_EQ(protectedUnitPaths(units()), (std::vector<std::string>{kDir + "/com.zelkaaudio.kiv.helper.socket",
                                                                   kDir + "/com.zelkaaudio.kiv.helper.service"}));
  // A link to the directory, made by root where only root writes, is resolved.
  ASSERT_EQ(::symlink(kDir.c_str(), (kBase + "/units").c_str()), 0);
  EXPECT_EQ(protectedUnitPaths(shippedUnitsIn(kBase + "/units", kPlist)).front(),
            kDir + "/com.zelkaaudio.kiv.helper.socket");
}

TEST_F(ProtectedUnits, AnythingAUserCouldRewriteIsRefused) {
  const std::string socket = kDir + "/com.zelkaaudio.kiv.helper.socket";
  const std::string service = kDir + "/com.zelkaaudio.kiv.helper.service";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string named;
  };
  const Case cases[] = {
      {"group-writable unit file", [&] { ::chmod(service.c_str(), 0664); }, service},
      {"world-writable unit file", [&] { ::chmod(socket.c_str(), 0666); }, socket},
      {"unit file owned by a user", [&] { ::chown(socket.c_str(), 65534, 65534); }, socket},
      {"unit directory owned by a user", [&] { ::chown(kDir.c_str(), 65534, 65534); }, kDir},
      {"world-writable directory above", [&] { ::chmod((kBase + "/lib").c_str(), 0777); }, kBase + "/lib"},
      {"sticky temporary directory above", [&] { ::chmod(kBase.c_str(), 01777); }, kBase},
      {"unit file is a link",
       [&] {
         ::unlink(service.c_str());
         writeFile(kBase + "/elsewhere.service", "[Service]\n", 0644);
         ::symlink((kBase + "/elsewhere.service").c_str(), service.c_str());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.spoil();
    try {
      (void)protectedUnitPaths(units());
      ADD_FAILURE() << "accepted";
    } catch (const ServiceError& e) {
      // A link in place of a unit file is no shipped unit file at all.
      if (c.named.empty()) continue;
      EXPECT_EQ(std::string(e.what()), "refusing to register " + c.named +
                                           ", which a user other than root can change: Operation not permitted");
      EXPECT_EQ(e.code(), EPERM);
    }
  }
}

TEST_F(ProtectedUnits, AMissingUnitFileIsNotShipped) {
  ASSERT_EQ(::unlink((kDir + "/com.zelkaaudio.kiv.helper.service").c_str()), 0);
  EXPECT_FALSE(unitsShipped(units()));
  try {
    (void)protectedUnitPaths(units());
    ADD_FAILURE() << "accepted";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.domain(), "org.freedesktop.DBus.Error.FileNotFound");
    EXPECT_EQ(e.code(), ENOENT);
  }
  ::mkdir((kDir + "/com.zelkaaudio.kiv.helper.service").c_str(), 0755);
  EXPECT_FALSE(unitsShipped(units())) << "a directory is no unit file";
}

}  // namespace
}  // namespace zelkakiv::servicemanagement
