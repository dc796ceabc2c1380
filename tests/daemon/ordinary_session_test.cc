// What an ordinary desktop session brings along is admitted: an accessibility
// module variable, the allocator's tuning, a library path set for CUDA or
// conda, a toolkit that refuses saved IDs, a JIT its maker declares. What can
// change the code and is not judged elsewhere stays refused. The real helper
// runs as root in the sandbox; everything else as uid 65534.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"
#include "tests/windows/x_test_support.h"

namespace zelkakiv::test {
namespace {

const std::string kInstalled = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";
const std::string kSucceeded = "replied " + Wire::encodeStatusReply({0, ""}) + "\n";
const std::string kMutationRefused =
    "replied " +
    Wire::encodeStatusReply({-1, "KIV_HELPER_SECURITY_REJECTED: mutation requires the signed current Kiv main process"}) +
    "\n";
const std::string kPing = "replied " + Wire::encodeTextReply("ZelKaKivHelper alive") + "\n";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string installBatch(const std::string& label) {
  const std::string bundle = userBundle(label + ".vst3", label);
  return userBatchFile(label + ".json", {{{"op", "copyBundle"}, {"source", bundle}, {"destination", kInstalled}}});
}

struct Session {
  std::string name;
  std::string variable;
};

class OrdinarySessions : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
    makeDirectory("/private/tmp/zk-conda-lib", 0755);
  }
  void TearDown() override { removeAll(kInstalled); }
};

// Set on the manager application, the variable reaches the client too.
TEST_P(OrdinarySessions, AreAdmittedOnTheManagerAndTheClient) {
  JournalCapture journal;
  Daemon daemon;
  Launch alone(peerCommand({"ping"}));
  alone.environment = {GetParam().variable};
  EXPECT_EQ(run(alone).out, kPing);
  Launch underApp(underManager(peerCommand({"runBatch", installBatch(caseName(GetParam().name))})));
  underApp.environment = {GetParam().variable};
  const Finished installed = run(underApp);
  EXPECT_EQ(installed.out, kSucceeded) << installed.err;
  EXPECT_TRUE(exists(kInstalled));
  EXPECT_THAT(journal.messages(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Variables, OrdinarySessions,
                         ::testing::Values(Session{"accessibility modules", "GTK_MODULES=gail:atk-bridge"},
                                           Session{"allocator tuning", "MALLOC_ARENA_MAX=2"},
                                           Session{"library path", "LD_LIBRARY_PATH=/private/tmp/zk-conda-lib"},
                                           // Ignored by the loader in a set-group-ID start.
                                           Session{"preloaded library in a secure start",
                                                   "LD_PRELOAD=/private/tmp/zk-conda-lib/libnothing.so"}),
                         [](const auto& test) { return caseName(test.param.name); });

class Jit : public OrdinarySessions {};

TEST_F(Jit, AManagerWhoseSignedInfoPlistDeclaresItIsAdmitted) {
  Daemon daemon;
  const Finished installed =
      run(underManager(peerCommand({"runBatch", installBatch("jit")}), "zk-manager-app-jit --jit"));
  EXPECT_EQ(installed.out, kSucceeded) << installed.err;
  EXPECT_TRUE(exists(kInstalled));
}

TEST_F(Jit, AnUndeclaredOneIsRefusedWithItsReason) {
  JournalCapture journal;
  Daemon daemon;
  const Finished refused = run(underManager(peerCommand({"runBatch", installBatch("undeclared")}), "zk-manager-app --jit"));
  EXPECT_EQ(refused.out, kMutationRefused) << refused.err;
  EXPECT_FALSE(exists(kInstalled));
  bool named = false;
  for (const auto& record : journal.records()) {
    const auto reason = record.find("ZELKAKIV_REASON");
    named = named || (reason != record.end() && reason->second.find("anonymous executable memory") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

// GTK refuses to start while any saved ID differs from the real one; the
// manager gives its start group up once it has attested, and then runs its
// client like any other.
class Toolkit : public OrdinarySessions {};

TEST_F(Toolkit, AManagerBuiltOnGtkStartsItsToolkitAndItsClientIsServed) {
  Daemon daemon;
  XvfbServer x;
  Launch manager({fixturePath("zk-gtk-manager-app"), fixturePath("zk-test-peer"), "runBatch", installBatch("gtk")});
  // No accessibility bus in the sandbox: without this GTK would try to start one.
  manager.environment = {"DISPLAY=" + x.display(), "NO_AT_BRIDGE=1", "HOME=/private/tmp"};
  const Finished finished = run(manager);
  EXPECT_THAT(finished.err, ::testing::HasSubstr("gtk: initialised"));
  EXPECT_EQ(finished.out, kSucceeded) << finished.err;
  EXPECT_TRUE(exists(kInstalled));
}

}  // namespace
}  // namespace zelkakiv::test
