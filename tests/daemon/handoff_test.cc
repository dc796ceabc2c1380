// The hand-off: the manager application attests its start on its own
// connection, asks the helper for a ticket for each child it spawns, and only
// that child, presenting it once and soon, passes the gates. Every way an
// outsider can make the signed client the child of the signed manager without
// the manager's code having started it is refused, with its reason in the
// journal. The real helper runs as root in the sandbox; everything else runs
// as uid 65534.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "shared/wire_codec.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kMarker = "KIV_HELPER_SECURITY_REJECTED: ";
const std::string kInstalled = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";
const std::string kSignals = "/private/tmp/zk-handoff";

std::string statusReply(std::int32_t status, const std::string& message) {
  return "replied " + Wire::encodeStatusReply({status, message});
}
const std::string kSucceeded = statusReply(0, "");
const std::string kMutationRefused = statusReply(-1, kMarker + "mutation requires the signed current Kiv main process");
const std::string kGranted = "replied " + Wire::encodeGrantedReply(true);
const std::string kNotGranted = "replied " + Wire::encodeGrantedReply(false);

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Single-quoted for sh.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

std::string shellCommand(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + quoted(word);
  return text;
}

using Reasons = std::vector<std::pair<std::string, std::string>>;

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
    removeAll(kSignals);
    makeDirectory(kSignals, 0755);
  }
  void TearDown() override { removeAll(kInstalled); }

  static std::string installBatch(const std::string& label) {
    const std::string bundle = userBundle(label + ".vst3", label);
    return userBatchFile(label + ".json", {{{"op", "copyBundle"}, {"source", bundle}, {"destination", kInstalled}}});
  }

  // A file the test creates to let a waiting process go on.
  static std::string signal(const std::string& name) { return kSignals + "/" + name; }
  static void raise(const std::string& name) { writeFile(signal(name), "", 0644); }

  // (gate, check) of every refusal the helper logged.
  static Reasons reasons(JournalCapture& journal) {
    Reasons found;
    for (const auto& record : journal.records()) {
      EXPECT_EQ(record.at("MESSAGE"), "Rejected XPC peer signature");
      const auto gate = record.find("ZELKAKIV_GATE");
      const auto check = record.find("ZELKAKIV_CHECK");
      found.emplace_back(gate == record.end() ? "" : gate->second, check == record.end() ? "" : check->second);
    }
    return found;
  }

  static std::string ticketOf(const Started& process) {
    const std::string line = process.waitForLine("ticket ");
    return line.substr(7);
  }
};

TEST_F(Handoff, TheChildTheManagerSpawnedInstallsAndAChildWithoutATicketDoesNot) {
  JournalCapture journal;
  Daemon daemon;
  const Finished without =
      run(underManager(peerCommand({"runBatch", installBatch("without")}), "zk-manager-app --without-ticket"));
  EXPECT_EQ(without.out, kMutationRefused + "\n") << without.err;
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal), ::testing::ElementsAre(std::pair{"authorize", "ticket"}));
  const Finished with = run(underManager(peerCommand({"runBatch", installBatch("with")})));
  EXPECT_EQ(with.out, kSucceeded + "\n") << with.err;
  EXPECT_TRUE(exists(kInstalled));
}

// sh -c '(wait; exec CLIENT batch) & exec MANAGER ...': the subshell becomes
// a child of the signed manager without the manager's code having started it.
TEST_F(Handoff, AClientForkedBeforeTheManagerWasExecutedIsRefused) {
  JournalCapture journal;
  Daemon daemon;
  for (const std::vector<std::string>& request :
       {std::vector<std::string>{"runBatch", installBatch("prefork")}, std::vector<std::string>{"selfTerminate"}}) {
    const std::string go = signal("prefork-" + request[0]);
    const std::string script = "(while [ ! -e " + quoted(go) + " ]; do sleep 0.01; done; exec " +
                               shellCommand(peerCommand(request)) + ") & exec " +
                               shellCommand(underManager(peerCommand({"idle"}), "zk-manager-app", /*stay=*/true));
    Started attack = launch(Launch({"/bin/sh", "-c", script}));
    attack.waitForLine("child ", /*onErr=*/true);  // the manager runs and has attested
    raise("prefork-" + request[0]);
    const std::string outcome = attack.waitForLine("replied");
    EXPECT_EQ(outcome, request[0] == "runBatch" ? kMutationRefused : kNotGranted);
    attack.signal(SIGUSR1);
    attack.wait();
    killAnnouncedChildren(attack);
  }
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_TRUE(daemon.process().running());
  EXPECT_THAT(reasons(journal), ::testing::ElementsAre(std::pair{"authorize", "ticket"},
                                                       std::pair{"authorizeRestart", "ticket"}));
}

// A subreaper adopts an orphaned client and then executes the manager.
TEST_F(Handoff, AClientAdoptedByASubreaperThatBecameTheManagerIsRefused) {
  JournalCapture journal;
  Daemon daemon;
  const std::string go = signal("subreaper");
  Launch attack(underManager(peerCommand({"idle"}), "zk-manager-app", /*stay=*/true));
  const std::vector<std::string> client = peerCommand({"runBatch", installBatch("subreaper")});
  attack.beforeExec = [go, client] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) _exit(124);
    const pid_t middle = ::fork();
    if (middle == 0) {
      if (::fork() == 0) {
        while (::access(go.c_str(), F_OK) != 0) ::usleep(10'000);
        std::vector<char*> argv;
        for (const auto& word : client) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(127);
      }
      _exit(0);  // its child is orphaned, and adopted by the subreaper
    }
    int status = 0;
    ::waitpid(middle, &status, 0);
  };
  Started manager = launch(attack);
  manager.waitForLine("child ", /*onErr=*/true);
  raise("subreaper");
  EXPECT_EQ(manager.waitForLine("replied"), kMutationRefused);
  manager.signal(SIGUSR1);
  manager.wait();
  killAnnouncedChildren(manager);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal), ::testing::ElementsAre(std::pair{"authorize", "ticket"}));
}

TEST_F(Handoff, ATicketServesOneRequestOnly) {
  JournalCapture journal;
  Daemon daemon;
  const Finished twice = run(underManager(peerCommand({"--twice", "runBatch", installBatch("twice")})));
  EXPECT_EQ(twice.out, kSucceeded + "\n" + kMutationRefused + "\n") << twice.err;
  EXPECT_THAT(reasons(journal), ::testing::ElementsAre(std::pair{"authorize", "ticket"}));
}

// The ticket of one child, taken by another process: one run from a shell,
// and a sibling forked into the manager before it was executed.
TEST_F(Handoff, ATicketIsGoodOnlyForTheChildItWasIssuedFor) {
  JournalCapture journal;
  Daemon daemon;
  {
    Started manager =
        launch(underManager(peerCommand({"--show-ticket", "idle"}), "zk-manager-app", /*stay=*/true));
    const std::string ticket = ticketOf(manager);
    EXPECT_EQ(run(peerCommand({"--ticket", ticket, "runBatch", installBatch("stolen")})).out, kMutationRefused + "\n");
    manager.signal(SIGUSR1);
    manager.wait();
    killAnnouncedChildren(manager);
  }
  {
    const std::string stolen = signal("stolen-ticket");
    const std::string script =
        "(while [ ! -e " + quoted(stolen) + " ]; do sleep 0.01; done; exec " +
        shellCommand(peerCommand({"--ticket", "@", "runBatch", installBatch("sibling")})) + ") & exec " +
        shellCommand(underManager(peerCommand({"--show-ticket", "idle"}), "zk-manager-app", /*stay=*/true));
    // The sibling reads the stolen ticket from the file at its last moment.
    std::string withTicket = script;
    withTicket.replace(withTicket.find("'@'"), 3, "\"$(cat " + quoted(stolen) + ")\"");
    Started attack = launch(Launch({"/bin/sh", "-c", withTicket}));
    const std::string ticket = ticketOf(attack);
    writeFile(stolen, ticket, 0644);
    EXPECT_EQ(attack.waitForLine("replied"), kMutationRefused);
    attack.signal(SIGUSR1);
    attack.wait();
    killAnnouncedChildren(attack);
  }
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal),
              ::testing::ElementsAre(std::pair{"authorize", "ticket"}, std::pair{"authorize", "ticket"}));
}

// The child keeps its ticket while its manager quits, and a new manager
// incarnation takes the old one's pid: neither the orphan nor a child of the
// newcomer can use it.
TEST_F(Handoff, ATicketDiesWithTheManagerIncarnationThatAskedForIt) {
  JournalCapture journal;
  Daemon daemon;
  const std::string batch = installBatch("orphan");
  Started manager = launch(underManager(peerCommand({"--show-ticket", "--wait-file", signal("orphan"), "runBatch", batch}),
                                        "zk-manager-app", /*stay=*/true));
  const std::string ticket = ticketOf(manager);
  const pid_t managerPid = manager.pid();
  manager.signal(SIGUSR1);
  manager.wait();
  // The pid is handed out again, to a manager of the same program and user.
  std::optional<Started> newcomer;
  for (int attempt = 0; attempt < 50 && !newcomer; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << managerPid - 1;
    Started candidate = launch(underManager(peerCommand({"--ticket", ticket, "--wait-file", signal("newcomer"),
                                                         "runBatch", batch}),
                                            "zk-manager-app", /*stay=*/true));
    if (candidate.pid() == managerPid) {
      newcomer = std::move(candidate);
    } else {
      candidate.signal(SIGKILL);
      candidate.wait();
      killAnnouncedChildren(candidate);
    }
  }
  ASSERT_TRUE(newcomer.has_value());
  newcomer->waitForLine("child ", /*onErr=*/true);
  raise("orphan");
  EXPECT_EQ(manager.waitForLine("replied"), kMutationRefused);
  raise("newcomer");
  EXPECT_EQ(newcomer->waitForLine("replied"), kMutationRefused);
  newcomer->signal(SIGUSR1);
  newcomer->wait();
  killAnnouncedChildren(manager);
  killAnnouncedChildren(*newcomer);
  EXPECT_FALSE(exists(kInstalled));
  // The orphan's parent is no manager any more; the newcomer's child holds
  // a ticket that was not issued for it.
  EXPECT_THAT(reasons(journal), ::testing::UnorderedElementsAre(std::pair{"authorize", "parent"},
                                                                std::pair{"authorize", "ticket"}));
}

// A manager built on a toolkit that refuses to start with a saved group other
// than its real one gives the group up after attesting; its standing stays,
// across a restart of the helper too.
TEST_F(Handoff, AManagerThatGaveUpItsGroupAfterAttestingKeepsItsStandingAcrossARestart) {
  const std::string program = kSignals + "/child.sh";
  writeFile(program,
            "#!/bin/sh\nif [ \"$1\" = idle ]; then exec " + shellCommand(peerCommand({"runBatch", installBatch("after-restart")})) +
                "; fi\nexec " + shellCommand(peerCommand({"selfTerminate"})) + "\n",
            0755);
  std::optional<Daemon> daemon;
  daemon.emplace();
  Started manager = launch(underManager({program}, "zk-manager-app --drop-group", /*stay=*/true));
  EXPECT_EQ(manager.waitForLine("replied"), kGranted) << manager.err();
  EXPECT_EQ(daemon->process().wait(10s), 0);
  daemon.reset();
  daemon.emplace();
  manager.signal(SIGUSR2);
  EXPECT_EQ(manager.waitForLine("replied {\"message\""), kSucceeded) << manager.err();
  EXPECT_TRUE(exists(kInstalled));
  manager.signal(SIGUSR1);
  manager.wait();
  killAnnouncedChildren(manager);
}

}  // namespace
}  // namespace zelkakiv::test
