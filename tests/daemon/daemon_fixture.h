// What tests of the daemon need inside the root sandbox: the real
// zelkakiv-helper started without arguments (directly or by socket
// activation), a capture of what it sends to the system journal, the signed
// peer and manager fixtures run as another user, and stand-ins for the
// package tools that can hold an installation until the test lets it go.
// Failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "shared/helper_contract.h"

namespace zelkakiv::test {

using namespace std::chrono_literals;

// "VARIABLE=<its value in this process>:option", for a sanitizer's options.
std::string withSanitizerOption(const char* variable, const std::string& option);

// The build's exec group: the member-less group the signed programs are
// installed set-group-ID to.
gid_t execGroup();

// A copy of `program` as the package installs the signed programs: owned by
// root and the exec group, mode 02755, in the sandbox's /run/zk-exec (the
// build tree is read-only and may belong to another user). Made once per
// test process; returns its path.
std::string setGroupCopy(const std::string& program);

// build/tests/fixtures/<name>; for the test peers and the manager
// applications (zk-test-peer*, zk-manager-app*) their set-group-ID copy.
std::string fixturePath(const std::string& name);

// Records that processes send to the system journal, read from the journal's
// own socket, which the sandbox's private /run lets a test bind.
class JournalCapture {
 public:
  JournalCapture();
  ~JournalCapture();
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;

  using Record = std::map<std::string, std::string>;
  // Every record received so far, after waiting `settle` for late ones.
  std::vector<Record> records(std::chrono::milliseconds settle = 300ms);
  // The messages of those records.
  std::vector<std::string> messages(std::chrono::milliseconds settle = 300ms);
  // Fills the socket's queue from another socket, as a journal that stopped
  // reading has it; returns how many datagrams went in (0: none did).
  std::size_t fillUp();

 private:
  UniqueFd socket_;
  std::vector<Record> received_;
};

// A process started by a test, its standard output and error captured.
class Started {
 public:
  Started() = default;
  Started(pid_t pid, UniqueFd out, UniqueFd err) : pid_(pid), out_(std::move(out)), err_(std::move(err)) {}
  Started(Started&&) noexcept;
  Started& operator=(Started&&) noexcept;
  ~Started();

  pid_t pid() const noexcept { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds a line starting with
  // `prefix` and returns that line; throws after `limit`.
  std::string waitForLine(const std::string& prefix, bool onErr = false, std::chrono::milliseconds limit = 20s) const;
  // Waits for the exit (killing it after `limit`) and returns the exit status,
  // or 128 + the signal.
  int wait(std::chrono::milliseconds limit = 60s);
  bool running() const;
  void signal(int number) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  UniqueFd out_;
  UniqueFd err_;
};

struct Launch {
  Launch() = default;
  Launch(std::vector<std::string> command) : argv(std::move(command)) {}  // NOLINT: a command is a launch

  std::vector<std::string> argv;
  std::optional<uid_t> user = 65534;     // nullopt: stay root
  std::vector<std::string> environment;  // added to a minimal one
  // Runs in the child, after it became `user`, right before exec.
  std::function<void()> beforeExec;
  bool traced = false;  // under a ptrace-ing parent of the same user
  // With `traced`: the tracer lets go at the exec, having been able to steer
  // the program up to there, so nothing is left to see.
  bool releasedAtExec = false;
};

Started launch(const Launch& how);

// In a child: an allow-all seccomp filter, with no_new_privs as an
// unprivileged process must set it, or without it as root may.
void installAllowAllSeccompFilter(bool noNewPrivs);
// `how` run under an allow-all filter that root installed without
// no_new_privs before becoming `how.user`, as a container manager does.
Launch underRootsSeccompFilter(Launch how);

// Runs to the end and returns (status, standard output).
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished run(const Launch& how, std::chrono::milliseconds limit = 60s);

// The real helper in daemon mode, run as root.
class Daemon {
 public:
  enum class Start { direct, activated };
  explicit Daemon(Start how = Start::direct, std::vector<std::string> environment = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const noexcept { return process_.pid(); }
  Started& process() noexcept { return process_; }
  // Open descriptors and resident memory of the daemon now.
  std::size_t descriptors() const;
  long residentKiB() const;

 private:
  Started process_;
};

// Prepares the sandbox for a daemon: /var/run exists, no socket is left over.
void prepareSocketDirectory();

// Does what the service manager does for the helper's socket unit: holds the
// listening socket (mode 0666), and whenever a connection waits and no helper
// runs, starts the real helper as root with the socket passed on
// (LISTEN_FDS). A helper still running at the end gets SIGTERM.
class Activator {
 public:
  Activator();
  ~Activator();
  Activator(const Activator&) = delete;
  Activator& operator=(const Activator&) = delete;

  // The exit statuses of the helpers started so far that have ended (128 +
  // the signal for one killed by a signal).
  std::vector<int> exits();
  // exits() once it holds `count` statuses, or when `limit` has passed.
  std::vector<int> waitForExits(std::size_t count, std::chrono::milliseconds limit = 10s);

 private:
  void serve();

  UniqueFd listening_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> exits_;
  std::thread thread_;
};

// The signed peer (or a variant) as it would run from `parent`: alone, or as
// the child of a manager app fixture. `manager` is the fixture's name,
// followed by options of its own ("zk-manager-app --drop-group").
std::vector<std::string> peerCommand(const std::vector<std::string>& peerArguments,
                                     const std::string& peer = "zk-test-peer");
// The real zelkakiv-xpc-client, installed set-group-ID to the exec group as
// the package installs it, with `arguments`.
std::vector<std::string> clientCommand(const std::vector<std::string>& arguments);
std::vector<std::string> underManager(const std::vector<std::string>& command,
                                      const std::string& manager = "zk-manager-app", bool stay = false);

// Every way the test peer can be someone other than the maker's signed client
// at connection: another signature, or the signed program run so that it is
// not only that program any more. `reason` is what the process check says.
struct Impostor {
  std::string name;
  Launch launch;
  std::string reason;
};
std::vector<Impostor> impostors(const std::vector<std::string>& peerArguments);
inline void PrintTo(const Impostor& impostor, std::ostream* out) { *out << impostor.name; }

// A test name made of `text`: letters and digits kept, the rest '_'.
std::string caseName(const std::string& text);

// Kills every child a manager fixture announced ("child <pid>" on its
// standard error), so none outlives the test.
void killAnnouncedChildren(const Started& manager);

// The payload of a "replied <payload>" line, or "" when the line is not one.
std::string repliedPayload(const std::string& line);

// Stand-ins for the package tools at their real paths: pkgutil and spctl
// approve; the installer, when held, writes `startedMarker` and waits for
// `releaseMarker` before it succeeds. With `recordRuns` it appends
// "<start ns> <end ns>" (CLOCK_REALTIME) to kRuns for each run, taking
// `recordRuns` seconds.
struct PackageTools {
  static constexpr const char* kStarted = "/run/zk-daemon-test/installer-started";
  static constexpr const char* kRelease = "/run/zk-daemon-test/installer-release";
  static constexpr const char* kRuns = "/run/zk-daemon-test/installer-runs";
  explicit PackageTools(bool holdInstaller, const char* recordRuns = nullptr);
  ~PackageTools();
  void waitUntilInstallerStarted(std::chrono::milliseconds limit = 20s) const;
  void release() const;
};

// A package file in the user's temporary area, owned by the user.
std::string userPackage(const std::string& name);

// A small signed bundle in the user's temporary area, owned by the user.
std::string userBundle(const std::string& name, const std::string& marker);

// Writes a batch file readable by the user.
std::string userBatchFile(const std::string& name, const OperationBatch& batch);

}  // namespace zelkakiv::test
