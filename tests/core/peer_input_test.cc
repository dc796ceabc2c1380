// A peer's inputs are resolved and read with the peer's own rights: whatever
// uid 65534 cannot reach (a link under /private/tmp into a directory closed to
// it, a file of another user that it may list but not read) is refused, and the
// reply reads the same whether or not the path behind the closed directory
// exists. Its own inputs still work. A service without a peer (the standalone
// batch, run by root) keeps reading with root's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "helper/core/helper_service.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kPeer = 65534;
constexpr uid_t kOtherUser = 4321;
const std::string kMarker = "KIV_HELPER_SECURITY_REJECTED: ";
const std::string kVst3 = "/Library/Audio/Plug-Ins/VST3";
const std::string kInstalled = kVst3 + "/ZelKa Reverb.vst3";
const std::string kArea = "/private/tmp/peer-input";
const std::string kClosed = kArea + "/closed";                // root's, 0700
const std::string kOutsideClosed = "/private/var/zk-closed";  // root's, 0700, outside the input areas

std::string failureText(const std::string& text) { return kMarker + "[op 0] " + text; }

void chownTree(const std::string& path, uid_t uid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
  if (!fs::is_directory(fs::symlink_status(path))) return;
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
  }
}

std::string signedBundle(const std::string& path, const std::string& marker) {
  makeSampleBundle(path, marker);
  signBundle(path);
  return path;
}

class PeerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    clean();
    fs::create_directories(kVst3);
    fs::create_directories(kArea);
    fs::create_directories(kClosed);
    fs::create_directories(kOutsideClosed);
    ASSERT_EQ(::chmod(kClosed.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(kOutsideClosed.c_str(), 0700), 0);
  }
  void TearDown() override {
    clean();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/private/var/db", ec)) {
      EXPECT_NE(entry.path().filename().string().rfind(".zelkakiv-helper.", 0), 0u) << "staging left behind";
    }
  }
  static void clean() {
    for (const std::string& path : {std::string("/Library/Audio"), kArea, kOutsideClosed}) removeAll(path);
  }

  // Runs one record through a HelperService acting for `peer` (none: root).
  static Reply run(const OperationRecord& record, std::optional<uid_t> peer) {
    OperationContext context;
    if (peer) context.peer = PeerCredentials{*peer, *peer, {}};
    const auto service = HelperService::create([] { return true; }, nullptr, std::move(context));
    std::promise<Reply> reply;
    service->runBatch({record}, [&](std::int32_t status, const std::string& message) {
      reply.set_value(Reply{status, message});
    });
    return reply.get_future().get();
  }

  static Reply copy(const std::string& source, std::optional<uid_t> peer) {
    removeAll(kInstalled);
    return run({{"op", "copyBundle"}, {"source", source}, {"destination", kInstalled}}, peer);
  }
};

TEST_F(PeerInput, ThePeersOwnInputIsInstalled) {
  const std::string own = signedBundle(kArea + "/Own.vst3", "own");
  chownTree(own, kPeer);
  EXPECT_EQ(copy(own, kPeer), (Reply{0, ""}));
  struct stat st {};
  ASSERT_EQ(::lstat((kInstalled + "/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Links the peer planted under /private/tmp into directories closed to it: the
// bundle behind the first is validly signed, and root alone would install it.
// As the peer, every such link gets the one reply, which tells nothing about
// what lies behind the closed directory.
TEST_F(PeerInput, LinksIntoClosedDirectoriesAreRefusedAlikeWhateverLiesBehind) {
  signedBundle(kClosed + "/Secret.vst3", "secret");
  signedBundle(kOutsideClosed + "/Secret.vst3", "secret outside");
  const std::string unreachable = failureText("input does not exist or contains a cyclic link");
  struct Case {
    const char* name;
    std::string target;
  };
  const Case cases[] = {
      {"an existing bundle in a closed directory under /private/tmp", kClosed + "/Secret.vst3"},
      {"a missing path in a closed directory under /private/tmp", kClosed + "/Missing.vst3"},
      {"an existing bundle in a closed directory elsewhere", kOutsideClosed + "/Secret.vst3"},
      {"a missing path in a closed directory elsewhere", kOutsideClosed + "/Missing.vst3"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link = kArea + "/link" + std::to_string(index++) + ".vst3";
    fs::create_symlink(c.target, link);
    ASSERT_EQ(::lchown(link.c_str(), kPeer, kPeer), 0);
    EXPECT_EQ(copy(link, kPeer), (Reply{-1, unreachable}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kInstalled)));
    EXPECT_EQ(run({{"op", "installPkg"}, {"path", link}}, kPeer), (Reply{-1, unreachable}));
  }
  // Root's own batch still reads with root's rights.
  EXPECT_EQ(copy(kArea + "/link0.vst3", std::nullopt), (Reply{0, ""}));
}

// Opening only the top of the input as the peer would not do: below it, a
// directory of another user that the peer may list holds a file only that user
// may read. The whole copy is made with the peer's rights, so it stops there.
TEST_F(PeerInput, AFileThePeerMayNotReadIsNeverCopied) {
  const std::string other = signedBundle(kArea + "/Other.vst3", "other user");
  chownTree(other, kOtherUser);
  const std::string secret = other + "/Contents/Resources/marker.txt";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const Reply reply = copy(other, kPeer);
  EXPECT_EQ(reply.status, -1);
  EXPECT_EQ(reply.message, failureText("cannot open copy source file: Permission denied")) << reply.message;
  EXPECT_FALSE(fs::exists(fs::symlink_status(kInstalled)));
  EXPECT_EQ(copy(other, std::nullopt), (Reply{0, ""}));
}

}  // namespace
}  // namespace zelkakiv::test
