// The hand-off attacks through the real zelkakiv-xpc-client: every way of
// making the signed client the child of the signed manager application, or of
// giving it a ticket, without the manager's code having spawned that very
// process; a ticket presented after its manager quit and its pid was taken
// again, or after its lifetime. The real helper runs as root in the sandbox;
// the manager fixture, the client and every process around them run as uid
// 65534. Each is refused with exit status 4, the helper's refusal on standard
// error, nothing installed, and the reason in the journal.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helper/core/ticket_office.h"
#include "tests/client/client_process.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

const std::string kInstalled = "/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3";
const std::string kWork = "/private/tmp/zk-client-handoff";  // the user's, for signals, tickets and FIFOs
const std::string kRefused = "KIV_HELPER_SECURITY_REJECTED: mutation requires the signed current Kiv main process\n";
const std::string kClock = "/run/zk-client-handoff-clock";  // root's: the seconds the ticket office's clock is ahead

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

std::string client() { return setGroupCopy(clientPath()); }

std::string installBatch(const std::string& label) {
  const std::string bundle = userBundle(label + ".vst3", label);
  return userBatchFile(label + ".json", {{{"op", "copyBundle"}, {"source", bundle}, {"destination", kInstalled}}});
}

// sh text: waits until the file `name` in the work area exists.
std::string waitFor(const std::string& name) {
  return "while [ ! -e " + quoted(kWork + "/" + name) + " ]; do sleep 0.01; done; ";
}

// sh text: executes the real client with `batch` in this very process.
std::string execClient(const std::string& batch) {
  return "exec " + quoted(client()) + " batch " + quoted(batch) + " 2>>" + quoted(kWork + "/client.err");
}

// sh text: executes the real client in this very process, handing it the
// ticket the shell expression `ticket` gives, on a pipe at descriptor 3, as
// the manager's library hands one over.
std::string execClientWithTicket(const std::string& name, const std::string& ticket, const std::string& batch) {
  const std::string fifo = quoted(kWork + "/" + name + ".fifo");
  return "mkfifo " + fifo + "; (printf '%s\\n' " + ticket + " >" + fifo + ") & ZELKAKIV_TICKET_FD=3 " +
         execClient(batch) + " 3<" + fifo;
}

// A program file for the manager to spawn, running `body` under sh.
std::string script(const std::string& name, const std::string& body) {
  const std::string path = kWork + "/" + name;
  writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
  return path;
}

// (gate, check, reason) of every refusal the helper logged.
using Reasons = std::vector<std::tuple<std::string, std::string, std::string>>;
Reasons reasons(JournalCapture& journal) {
  Reasons found;
  for (const auto& record : journal.records()) {
    EXPECT_EQ(record.at("MESSAGE"), "Rejected XPC peer signature");
    const auto field = [&](const char* name) {
      const auto it = record.find(name);
      return it == record.end() ? std::string() : it->second;
    };
    found.emplace_back(field("ZELKAKIV_GATE"), field("ZELKAKIV_CHECK"), field("ZELKAKIV_REASON"));
  }
  return found;
}

using ::testing::ElementsAre;
using ::testing::FieldsAre;
using ::testing::HasSubstr;

class ClientHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    removeAll(kInstalled);
    removeAll(kWork);
    makeDirectory(kWork, 01777);
  }
  void TearDown() override {
    removeAll(kInstalled);
    ::unlink(kClock.c_str());
  }

  static void raise(const std::string& name) { writeFile(kWork + "/" + name, "", 0644); }

  // The client's standard error, gathered from every client of the test.
  static std::string clientErr() { return exists(kWork + "/client.err") ? readFile(kWork + "/client.err") : ""; }

  // Waits until the client's exit status lands in `name` and returns it.
  static int statusIn(const std::string& name) {
    const std::string path = kWork + "/" + name;
    for (int i = 0; i < 6000 && readFileOr(path).find('\n') == std::string::npos; ++i) ::usleep(10'000);
    return std::stoi(readFileOr(path));
  }
  static std::string readFileOr(const std::string& path) { return exists(path) ? readFile(path) : ""; }
};

// The control: a client the manager spawned gets its ticket, even through a
// script that executes the client in its own process.
TEST_F(ClientHandoff, TheClientTheManagerSpawnedInstallsThroughAScriptToo) {
  Daemon daemon;
  const Finished run = zelkakiv::test::run(underManager({script("child.sh", execClient(installBatch("spawned")))}));
  EXPECT_EQ(run.status, 0) << clientErr();
  EXPECT_TRUE(exists(kInstalled));
}

// A child that makes no request needing a ticket never reads it, and may be
// gone before the manager could hand it over (a ping is over in a few
// milliseconds; /bin/true sooner still): the manager goes on.
TEST_F(ClientHandoff, AChildThatNeedsNoTicketLeavesTheManagerUnharmed) {
  Daemon daemon;
  for (const std::vector<std::string>& child : {std::vector<std::string>{client(), "ping"}, {"/bin/true"}}) {
    const Finished run = zelkakiv::test::run(underManager(child, "zk-manager-app --repeat 20"));
    EXPECT_EQ(run.status, 0) << child[0] << ": " << run.err;
    EXPECT_THAT(run.out, HasSubstr("median ")) << child[0] << ": " << run.err;
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("ticket:"))) << child[0];
  }
}

// sh -c '(wait; exec CLIENT batch) & exec MANAGER': the subshell is the
// manager's child, but the manager's code never started it.
TEST_F(ClientHandoff, AClientForkedBeforeTheManagerWasExecutedIsRefused) {
  JournalCapture journal;
  Daemon daemon;
  const std::string kickOut = kWork + "/kick.out";
  // A batch, and the restart request (kick), which needs the same ticket.
  for (const bool kick : {false, true}) {
    const std::string client = kick ? "exec " + quoted(zelkakiv::test::client()) + " kick >" + quoted(kickOut)
                                    : execClient(installBatch("prefork"));
    removeAll(kWork + "/go");
    const std::string attack =
        "(" + waitFor("go") + client + "; ) & exec " + quoted(fixturePath("zk-manager-app")) + " --stay /bin/sleep 600";
    Started shell = launch(Launch({"/bin/sh", "-c", attack}));
    shell.waitForLine("child ", /*onErr=*/true);  // the manager runs and has attested
    raise("go");
    // The pre-forked client is no child the test can wait for: its output tells.
    for (int i = 0; i < 6000 && (kick ? readFileOr(kickOut) : clientErr()).empty(); ++i) ::usleep(10'000);
    shell.signal(SIGUSR1);
    shell.wait();
    killAnnouncedChildren(shell);
  }
  EXPECT_EQ(clientErr(), kRefused);
  EXPECT_EQ(readFileOr(kickOut), "failed\n");
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_TRUE(daemon.process().running());
  EXPECT_THAT(reasons(journal), ElementsAre(FieldsAre("authorize", "ticket", HasSubstr("no ticket")),
                                            FieldsAre("authorizeRestart", "ticket", HasSubstr("no ticket"))));
}

// A subreaper adopts an orphaned client and then executes the manager.
TEST_F(ClientHandoff, AClientAdoptedByASubreaperThatBecameTheManagerIsRefused) {
  JournalCapture journal;
  Daemon daemon;
  Launch attack(underManager({"/bin/sleep", "600"}, "zk-manager-app", /*stay=*/true));
  const std::string orphan = "(" + waitFor("go") + execClient(installBatch("subreaper")) + "; ) &";
  attack.beforeExec = [orphan] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) _exit(124);
    const pid_t middle = ::fork();
    if (middle == 0) {
      ::execl("/bin/sh", "sh", "-c", orphan.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ::waitpid(middle, &status, 0);  // its child is orphaned, and adopted by the subreaper
  };
  Started manager = launch(attack);
  manager.waitForLine("child ", /*onErr=*/true);
  raise("go");
  for (int i = 0; i < 6000 && clientErr().empty(); ++i) ::usleep(10'000);
  EXPECT_EQ(clientErr(), kRefused);
  manager.signal(SIGUSR1);
  manager.wait();
  killAnnouncedChildren(manager);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal), ElementsAre(FieldsAre("authorize", "ticket", HasSubstr("no ticket"))));
}

// Another child of the manager, started by its code but not through the
// library: it has no ticket.
TEST_F(ClientHandoff, AChildTheManagerStartedWithoutATicketIsRefused) {
  JournalCapture journal;
  Daemon daemon;
  const Finished run = zelkakiv::test::run(
      underManager({client(), "batch", installBatch("without")}, "zk-manager-app --without-ticket"));
  EXPECT_EQ(run.status, 4);
  EXPECT_THAT(run.err, HasSubstr(kRefused));
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal), ElementsAre(FieldsAre("authorize", "ticket", HasSubstr("no ticket"))));
}

// A child hands its ticket on (it could equally have been read off it): the
// client that presents it from a shell, and a second client the same child
// starts, are other processes; the one it was issued for cannot use it again.
TEST_F(ClientHandoff, ATicketIsGoodOnceAndOnlyForTheProcessItWasIssuedFor) {
  JournalCapture journal;
  Daemon daemon;
  const std::string batch = installBatch("stolen");
  const std::string ticketFile = kWork + "/ticket";
  const std::string stolen = "\"$(cat " + quoted(ticketFile) + ")\"";
  const std::string body = "cat <&3 >" + quoted(ticketFile) + "; " + waitFor("go") + "(" +
                           execClientWithTicket("subshell", stolen, batch) + "); echo $? >" +
                           quoted(kWork + "/second") + "; " + execClientWithTicket("itself", stolen, batch);
  Started manager = launch(underManager({script("leaker.sh", body)}));
  for (int i = 0; i < 6000 && readFileOr(ticketFile).size() < 64; ++i) ::usleep(10'000);
  const std::string ticket = readFileOr(ticketFile).substr(0, 64);
  // From a shell, with the ticket on a pipe as the library hands it over.
  const Finished fromShell = run(Launch({"/bin/sh", "-c", execClientWithTicket("shell", quoted(ticket), batch)}));
  EXPECT_EQ(fromShell.status, 4);
  // A second process of the child it was issued for (a subshell), and then
  // the child itself, after the ticket was taken out by the shell's client.
  raise("go");
  EXPECT_EQ(statusIn("second"), 4);
  EXPECT_EQ(manager.wait(), 4);  // the child's own client, the manager's status
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal), ElementsAre(FieldsAre("authorize", "ticket", HasSubstr("another process")),
                                            FieldsAre("authorize", "ticket", HasSubstr("unknown or was used")),
                                            FieldsAre("authorize", "ticket", HasSubstr("unknown or was used"))));
}

// The manager quits while its child waits; the child, now an orphan, and a
// process of the same user presenting its ticket get nothing.
TEST_F(ClientHandoff, ATicketDiesWithItsManager) {
  JournalCapture journal;
  Daemon daemon;
  const std::string body = waitFor("go") + execClient(installBatch("orphan"));
  Started manager = launch(underManager({script("orphan.sh", body)}, "zk-manager-app", /*stay=*/true));
  manager.waitForLine("child ", /*onErr=*/true);
  manager.signal(SIGUSR1);
  EXPECT_EQ(manager.wait(), 0);
  raise("go");
  for (int i = 0; i < 6000 && clientErr().empty(); ++i) ::usleep(10'000);
  EXPECT_EQ(clientErr(), kRefused);
  killAnnouncedChildren(manager);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal), ElementsAre(FieldsAre("authorize", "parent", ::testing::_)));
}

// The manager spawns the client itself, which holds its ticket while it reads
// its batch from standard input, a pipe the test fills only later. Meanwhile
// the manager quits and the kernel hands its pid out again, to another
// attested manager of the same program and user. The client, the very process
// the ticket was issued for, then presents it: refused, nothing installed.
TEST_F(ClientHandoff, ATicketDiesWithItsManagerEvenWhenItsPidIsTakenAgain) {
  JournalCapture journal;
  Daemon daemon;
  const std::string batch = readFile(installBatch("reused"));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd input(ends[0]);
  UniqueFd feed(ends[1]);
  Launch spawning(underManager({client(), "batch", "-"}, "zk-manager-app", /*stay=*/true));
  spawning.beforeExec = [fd = input.get()] {
    if (::dup2(fd, STDIN_FILENO) != STDIN_FILENO) _exit(124);
  };
  Started manager = launch(spawning);
  input.reset();
  const pid_t held = std::stoi(manager.waitForLine("child ", /*onErr=*/true).substr(6));
  const pid_t managerPid = manager.pid();
  manager.signal(SIGUSR1);
  EXPECT_EQ(manager.wait(), 0);
  // Other processes of the sandbox may take the pid first: try again.
  std::optional<Started> newcomer;
  for (int attempt = 0; attempt < 50 && !newcomer; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << managerPid - 1;
    Launch taking(underManager({"/bin/sleep", "600"}, "zk-manager-app", /*stay=*/true));
    taking.beforeExec = [managerPid] {
      if (::getpid() != managerPid) _exit(0);
    };
    Started candidate = launch(taking);
    if (candidate.pid() == managerPid) newcomer = std::move(candidate);
  }
  ASSERT_TRUE(newcomer.has_value());
  newcomer->waitForLine("child ", /*onErr=*/true);  // it runs at the old pid and has attested
  ASSERT_EQ(::write(feed.get(), batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
  feed.reset();
  // The orphan came back to the test, the subreaper of what it starts.
  int status = 0;
  ASSERT_EQ(::waitpid(held, &status, 0), held);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
  EXPECT_THAT(manager.err(), HasSubstr(kRefused));
  newcomer->signal(SIGUSR1);
  newcomer->wait();
  killAnnouncedChildren(*newcomer);
  EXPECT_FALSE(exists(kInstalled));
  EXPECT_THAT(reasons(journal),
              ElementsAre(FieldsAre("authorize", "parent", HasSubstr("not the manager application that issued"))));
}

// The ticket office's clock is moved past a ticket's lifetime between its
// issue and its use (a development build's test setting; nothing waits):
// refused as expired. The same hand-off with the clock left alone installs.
TEST_F(ClientHandoff, ATicketOlderThanItsLifetimeIsRefused) {
  writeFile(kClock, "0", 0644);
  JournalCapture journal;
  Daemon daemon(Daemon::Start::direct, {"ZELKAKIV_TEST_TICKET_CLOCK=" + kClock});
  for (const bool late : {false, true}) {
    const std::string label = late ? "late" : "in-time";
    removeAll(kWork + "/go");
    const std::string body = waitFor("go") + execClient(installBatch(label));
    Started manager = launch(underManager({script(label + ".sh", body)}));
    manager.waitForLine("child ", /*onErr=*/true);
    // The ticket is issued before the library returns, and so before the
    // manager announces its child.
    if (late) {
      const auto ahead = std::chrono::duration_cast<std::chrono::seconds>(kTicketLifetime) + std::chrono::seconds(1);
      writeFile(kClock, std::to_string(ahead.count()), 0644);
    }
    raise("go");
    EXPECT_EQ(manager.wait(), late ? 4 : 0) << label << ": " << clientErr();
    EXPECT_EQ(exists(kInstalled), !late) << label;
    removeAll(kInstalled);
  }
  EXPECT_EQ(clientErr(), kRefused);
  EXPECT_THAT(reasons(journal), ElementsAre(FieldsAre("authorize", "ticket", HasSubstr("expired"))));
}

}  // namespace
}  // namespace zelkakiv::test
