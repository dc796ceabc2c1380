// ping, version, kick and batch through the real program against stand-ins for
// the helper: what each prints for each answer, for a malformed answer, for a
// helper that refuses, goes away, is not there or stays silent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

#include "shared/wire_codec.h"
#include "tests/client/client_process.h"
#include "tests/client/helper_standin.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

using namespace std::chrono_literals;

const std::string kBatch = R"([{"op":"removeBundle","path":"/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3"}])";
const std::string kSocket(Wire::kSocketPath);

// Pairs a command line with its standard input and with the standard output expected when no
// usable answer comes, so the failure tests below can run different commands through one loop.
struct Command {
  std::vector<std::string> args;
  std::string input;
  std::string noAnswerOut;  // what the command prints when the helper gives no answer
};
const Command kPing{{"ping"}, "", "no reply\n"};
const Command kVersion{{"version"}, "", "unknown\n"};
const Command kKick{{"kick"}, "", "failed\n"};
// The "-" makes batch read its operations from standard input, so this is the one command here
// with a non-empty input.
const Command kBatchCommand{{"batch", "-"}, kBatch, "helper unreachable\n"};

ProgramRun run(const Command& command) { return runClient(command.args, command.input); }

TEST(HelperCalls, EachAnswerGetsItsOutput) {
  ASSERT_SANDBOX();
  struct Case {
    const char* name;
    Command command;
    std::string reply;
    std::string request;
    std::string out, err;
    int status;
  };
  // kBatch goes in unchanged, giving {"method":"runBatch","ops":[...]}. The comparison is on exact
  // text, so kBatch has to stay free of spaces between its JSON tokens.
  const std::string batchRequest = R"({"method":"runBatch","ops":)" + kBatch + "}";
  const std::string rejected = "KIV_HELPER_SECURITY_REJECTED: [op 1] unknown privileged operation";
  // A declined kick exits with 3, the same as no answer, while a refused batch exits with 4 and so
  // can be told from an unreachable helper. With status 0 an empty batch message prints nothing,
  // but with status -1 it still prints a bare newline. The smallest 32-bit status matters because
  // its low eight bits are zero: passed straight to exit it would look like success, whereas the
  // client must return 4.
  const Case cases[] = {
      {"ping", kPing, Wire::encodeTextReply("ZelKaKivHelper alive"), R"({"method":"ping"})", "ZelKaKivHelper alive\n",
       "", 0},
      {"ping, further arguments ignored",
       {{"ping", "extra"}, "", ""},
       Wire::encodeTextReply("alive"),
       R"({"method":"ping"})",
       "alive\n",
       "",
       0},
      {"ping answered with an empty text", kPing, Wire::encodeTextReply(""), R"({"method":"ping"})", "\n", "", 0},
      {"version", kVersion, Wire::encodeTextReply("2.0.13"), R"({"method":"version"})", "2.0.13\n", "", 0},
      {"kick granted", kKick, Wire::encodeGrantedReply(true), R"({"method":"selfTerminate"})", "ok\n", "", 0},
      {"kick declined", kKick, Wire::encodeGrantedReply(false), R"({"method":"selfTerminate"})", "failed\n", "", 3},
      {"batch done", kBatchCommand, Wire::encodeStatusReply({0, ""}), batchRequest, "", "", 0},
      {"batch done with a message", kBatchCommand, Wire::encodeStatusReply({0, "note"}), batchRequest, "", "note\n", 0},
      {"batch refused", kBatchCommand, Wire::encodeStatusReply({-1, rejected}), batchRequest, "", rejected + "\n", 4},
      {"batch refused without a message", kBatchCommand, Wire::encodeStatusReply({-1, ""}), batchRequest, "", "\n", 4},
      {"batch, any non-zero status", kBatchCommand,
       Wire::encodeStatusReply({std::numeric_limits<std::int32_t>::min(), "m"}), batchRequest, "", "m\n", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperStandIn helper(HelperStandIn::replying(c.reply));
    const ProgramRun result = run(c.command);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(helper.requests(), std::vector<std::string>{c.request});
  }
}

TEST(HelperCalls, AReplyOfTheWrongShapeIsNoAnswer) {
  ASSERT_SANDBOX();
  const std::string notUnderstood = "xpc: the helper's reply was not understood\n";
  struct Case {
    const char* name;
    Command command;
    HelperStandIn::Script script;
    std::string err;
  };
  // Only a header is sent, announcing one byte more than the limit. The client has to reject the
  // length itself; if it waited for the payload it would report a closed connection instead.
  const auto oversized = [](HelperStandIn& helper, int connection) {
    helper.greet(connection);
    helper.readRequest(connection);
    const auto header = Wire::frameHeader(Wire::kMaxReplyFrameBytes + 1);
    ::send(connection, header.data(), header.size(), MSG_NOSIGNAL);
  };
  // 4294967296 is 2 to the power of 32, so cutting it to 32 bits would give 0 and turn a malformed
  // reply into a successful batch. The empty frame is still a real frame: its header arrives and
  // announces zero bytes.
  const Case cases[] = {
      {"ping answered as kick", kPing, HelperStandIn::replying(Wire::encodeGrantedReply(true)), notUnderstood},
      {"ping answered with a number", kPing, HelperStandIn::replying(R"({"text":1})"), notUnderstood},
      {"ping answered with no JSON", kPing, HelperStandIn::replying("\xFF\xFE"), notUnderstood},
      {"ping answered with an empty frame", kPing, HelperStandIn::replying(""), notUnderstood},
      {"version answered as a batch", kVersion, HelperStandIn::replying(Wire::encodeStatusReply({0, ""})),
       notUnderstood},
      {"kick answered as ping", kKick, HelperStandIn::replying(Wire::encodeTextReply("true")), notUnderstood},
      {"batch with a status beyond 32 bits", kBatchCommand,
       HelperStandIn::replying(R"({"status":4294967296,"message":""})"), notUnderstood},
      {"batch answered with an extra field", kBatchCommand,
       HelperStandIn::replying(R"({"status":0,"message":"","more":""})"), notUnderstood},
      {"an oversized reply", kPing, oversized, "xpc: the helper's reply is larger than a reply may be\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperStandIn helper(c.script);
    const ProgramRun result = run(c.command);
    EXPECT_EQ(result.exitStatus, 3);
    // Standard output is the same as when there is no helper at all; the reason appears on
    // standard error only.
    EXPECT_EQ(result.out, c.command.noAnswerOut);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(HelperCalls, AHelperThatRefusesOrGoesAwayEndsTheCallAtOnce) {
  ASSERT_SANDBOX();
  struct Case {
    const char* name;
    HelperStandIn::Script script;
    std::string err;
  };
  // An empty script returns at once, which closes the connection before any greeting, and the
  // client reads that as a refusal. Once it has been greeted, a close counts as an interruption,
  // whether or not part of the reply had arrived.
  const Case cases[] = {
      {"refused: closed before its greeting", [](HelperStandIn&, int) {},
       "xpc: the helper refused the connection\nxpc: connection invalidated\n"},
      {"went away after the request",
       [](HelperStandIn& helper, int connection) {
         helper.greet(connection);
         helper.readRequest(connection);
       },
       "xpc: connection interrupted\nxpc: the helper closed the connection before it replied\n"},
      {"went away in the middle of its reply",
       [](HelperStandIn& helper, int connection) {
         helper.greet(connection);
         helper.readRequest(connection);
         // The header promises 100 bytes but only the 4 bytes {"te follow, so the close leaves the
         // client in the middle of a frame.
         const auto header = Wire::frameHeader(100);
         ::send(connection, header.data(), header.size(), MSG_NOSIGNAL);
         ::send(connection, "{\"te", 4, MSG_NOSIGNAL);
       },
       "xpc: connection interrupted\nxpc: the helper closed the connection before it replied\n"},
  };
  for (const Case& c : cases) {
    for (const Command& command : {kPing, kVersion, kKick, kBatchCommand}) {
      SCOPED_TRACE(std::string(c.name) + ": " + command.args.front());
      HelperStandIn helper(c.script);
      const ProgramRun result = run(command);
      EXPECT_EQ(result.exitStatus, 3);
      EXPECT_EQ(result.out, command.noAnswerOut);
      EXPECT_EQ(result.err, c.err);
      // Four seconds is below the client's five-second timeout, so passing shows that the close
      // ended the call and not the timer.
      EXPECT_LT(result.elapsed, 4s);
    }
  }
}

TEST(HelperCalls, NoHelperIsNoAnswerAtOnce) {
  ASSERT_SANDBOX();
  ::mkdir("/var/run", 0755);
  ::unlink(kSocket.c_str());
  // The two texts differ in the system's reason: a missing path gives "No such file or directory",
  // while a socket file without a listener gives "Connection refused".
  const std::string noSocket =
      "xpc: cannot connect to " + kSocket + ": No such file or directory\nxpc: connection invalidated\n";
  const std::string stale = "xpc: cannot connect to " + kSocket + ": Connection refused\nxpc: connection invalidated\n";
  // The order matters: the first round needs the path to be absent, and the second round creates
  // the file that stays there for its runs.
  for (const bool staleFile : {false, true}) {
    if (staleFile) {
      // A socket file left behind by a helper that is gone: nobody listens on it.
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // Zeroing the address also terminates the path, since the memcpy below copies the characters
      // without a final null.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, kSocket.data(), kSocket.size());
      // bind creates the socket file, and closing the descriptor does not remove it. As listen is
      // not called, a connect to it is refused.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ::close(fd);
    }
    for (const Command& command : {kPing, kVersion, kKick, kBatchCommand}) {
      SCOPED_TRACE((staleFile ? "stale socket file: " : "no socket file: ") + command.args.front());
      const ProgramRun result = run(command);
      EXPECT_EQ(result.exitStatus, 3);
      EXPECT_EQ(result.out, command.noAnswerOut);
      EXPECT_EQ(result.err, staleFile ? stale : noSocket);
      EXPECT_LT(result.elapsed, 4s);
    }
  }
  ::unlink(kSocket.c_str());
}

TEST(HelperCalls, ASilentHelperCostsTheWholeFiveSeconds) {
  ASSERT_SANDBOX();
  HelperStandIn helper(HelperStandIn::silent());
  const Command commands[] = {kPing, kVersion, kKick};
  ProgramRun results[3];
  {
    // The jthreads join when the vector goes out of scope, so all results are complete before they
    // are read. The commands wait side by side, which costs about five seconds instead of fifteen.
    std::vector<std::jthread> clients;
    // i is captured by value because the loop goes on changing it. Each thread writes to its own
    // element, so the array needs no lock.
    for (int i = 0; i < 3; ++i) clients.emplace_back([&, i] { results[i] = run(commands[i]); });
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(commands[i].args.front());
    EXPECT_EQ(results[i].exitStatus, 3);
    EXPECT_EQ(results[i].out, commands[i].noAnswerOut);
    EXPECT_EQ(results[i].err, "xpc: request timed out after 5.0s\n");
    // The lower bound shows that the client did not give up early, and the request count below
    // shows that it had sent its request before it waited.
    EXPECT_GE(results[i].elapsed, 5s);
  }
  EXPECT_EQ(helper.requests().size(), 3u);
}

TEST(HelperCalls, TheClientCannotBeTracedOrReadByItsOwnUser) {
  ASSERT_SANDBOX();
  // Written by the stand-in's connection thread, read here once the client
  // has ended.
  std::atomic<uid_t> peerUid = 0, procOwner = 0;
  // The checks run inside the script because the client is then still waiting for its reply, so
  // its /proc entry exists. Replying before the stat would let the process end first.
  HelperStandIn helper([&](HelperStandIn& standIn, int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    struct stat status {};
    // If either call fails, both values stay 0. procOwner alone could not show that, as 0 is its
    // expected value, but the check of peerUid against 65534 then fails.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        ::stat(("/proc/" + std::to_string(peer.pid) + "/mem").c_str(), &status) == 0) {
      peerUid = peer.uid;
      procOwner = status.st_uid;  // root's, not the user's, once the process is not dumpable
    }
    HelperStandIn::replying(Wire::encodeTextReply("alive"))(standIn, connection);
  });
  // The client must run as a user other than root, or its /proc files would belong to root in any
  // case and the ownership check would prove nothing.
  const ProgramRun result = runClient({"ping"}, "", 65534);
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(peerUid.load(), 65534u);
  EXPECT_EQ(procOwner.load(), 0u);
}

}  // namespace
}  // namespace zelkakiv::test
