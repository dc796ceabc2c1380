/*
 * Gives tests a helper daemon to talk to and processes to talk to it with. A Launch describes a
 * child, launch() forks it with its output going to memory files, and the Started it returns owns
 * that child until it is reaped; run() does launch, wait and read in one go. Daemon and Activator
 * both put the helper behind the same socket path and clear that path first, so they cannot be
 * used side by side. JournalCapture takes the journal's place and PackageTools that of three
 * system tools, also at fixed paths, so tests using them share machine-wide state and need root.
 */
#include "tests/daemon/daemon_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "shared/wire_codec.h"
#include "tests/support/file_fixtures.h"
#include "tests/support/memory_file.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

extern char** environ;

namespace zelkakiv::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kJournalDirectory = "/run/systemd/journal";
constexpr const char* kJournalSocket = "/run/systemd/journal/socket";
constexpr const char* kInputs = "/private/tmp/zk-daemon-inputs";
constexpr const char* kMarkers = "/run/zk-daemon-test";

// Parses one datagram of the journal's native protocol: "NAME=value\n", or
// "NAME\n" + a 64-bit little-endian length + the value + "\n".
JournalCapture::Record parseJournalRecord(const std::string& datagram) {
  JournalCapture::Record record;
  std::size_t at = 0;
  while (at < datagram.size()) {
    const std::size_t newline = datagram.find('\n', at);
    // An unterminated tail is dropped, while the fields read before it are kept. A datagram with
    // no newline at all gives an empty record.
    if (newline == std::string::npos) break;
    const std::string line = datagram.substr(at, newline - at);
    // An equals sign on the line decides which of the two forms this is. Only the first one
    // splits, so a text value may contain more of them.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      record[line.substr(0, equals)] = line.substr(equals + 1);
      at = newline + 1;
      continue;
    }
    std::uint64_t size = 0;
    // The length takes the eight bytes from newline + 1 to newline + 8, so the datagram must reach
    // at least newline + 9.
    if (newline + 9 > datagram.size()) break;
    for (int i = 0; i < 8; ++i) {
      // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended over the
      // higher ones. Bytes 05 01 followed by zeros give 5 + 256 = 261.
      size |= std::uint64_t{static_cast<unsigned char>(datagram[newline + 1 + static_cast<std::size_t>(i)])} << (8 * i);
    }
    // For "MESSAGE\n" the newline is at 7, the length at 8 to 15 and the value at 16; a value of 3
    // bytes puts the next field at 16 + 3 + 1 = 20. A length reaching past the datagram's end is
    // cut short by substr.
    record[line] = datagram.substr(newline + 9, size);
    at = newline + 9 + size + 1;
  }
  return record;
}

// A minimal environment, the sanitizers' options of this process, and the
// launch's own variables, which replace any of the same name.
std::vector<std::string> environmentFor(const Launch& how) {
  std::vector<std::string> env{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // A variable that is unset here stays unset in the child instead of becoming an empty one.
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const std::string& variable : how.environment) {
    // The name keeps its equals sign, so replacing "PATH=" leaves a variable such as "PATH_EXTRA="
    // alone. Entries therefore have to be of the form NAME=value.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(variable);
  }
  return env;
}

// Runs `argv` under a parent that traces it from before its first
// instruction, passing every signal on (or letting go at the exec), and ends
// with its status.
[[noreturn]] void runTraced(char* const* argv, char* const* envp, const std::function<void()>& beforeExec,
                            bool releasedAtExec) {
  // The process calling this becomes the tracer and is the one a Started knows, which is why it
  // has to end with the tracee's status.
  const pid_t tracee = ::fork();
  if (tracee == 0) {
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    ::raise(SIGSTOP);
    // Runs in the tracee after tracing has begun, so what it sets up applies to the program and
    // not to the tracer.
    if (beforeExec) beforeExec();
    ::execve(argv[0], argv, envp);
    _exit(127);
  }
  // Collects the tracee's own SIGSTOP and resumes it without passing that signal on, since
  // delivering it would stop the tracee again.
  int status = 0;
  ::waitpid(tracee, &status, 0);
  ::ptrace(PTRACE_CONT, tracee, nullptr, nullptr);
  bool released = false;
  for (;;) {
    if (::waitpid(tracee, &status, 0) < 0) _exit(125);
    if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
    // Uses the same encoding as Started::wait(), so a program killed by SIGKILL (9) ends this
    // process with 137 and looks the same traced or untraced.
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    // A traced process stops for each signal before receiving it, so the signal has to be handed
    // back with PTRACE_CONT or it would be lost. SIGTRAP is the exception: the successful exec
    // raises it for the tracer's sake, and delivering it would kill the program.
    const int signal = WSTOPSIG(status);
    if (releasedAtExec && !released && signal == SIGTRAP) {
      // Stopped at the exec, before the program's first instruction.
      ::ptrace(PTRACE_DETACH, tracee, nullptr, nullptr);
      // After the detach the tracee is still a child of this process, so the loop goes on only to
      // wait for its end and pass on its status.
      released = true;
      continue;
    }
    ::ptrace(PTRACE_CONT, tracee, nullptr, reinterpret_cast<void*>(static_cast<long>(signal == SIGTRAP ? 0 : signal)));
  }
}

bool isSocket(std::string_view path) {
  // lstat does not follow links, so a symbolic link to a socket does not count as one.
  struct stat st {};
  return ::lstat(std::string(path).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Extends the current value instead of replacing it, because environmentFor() drops the inherited
// variable in favour of the launch's own. With ASAN_OPTIONS set to "a=1", adding "b=0" gives
// "ASAN_OPTIONS=a=1:b=0".
std::string withSanitizerOption(const char* variable, const std::string& option) {
  const char* current = std::getenv(variable);
  return std::string(variable) + "=" + (current != nullptr ? std::string(current) + ":" : "") + option;
}

gid_t execGroup() { return static_cast<gid_t>(ZELKAKIV_TEST_EXEC_GROUP); }

// Installs a program once per test process and returns the same copy from then on. Copies are
// named by file name alone, so programs given here must differ in file name and not just in
// directory.
std::string setGroupCopy(const std::string& program) {
  static std::mutex mutex;
  static std::map<std::string, std::string> copies;
  const std::lock_guard lock(mutex);
  if (const auto found = copies.find(program); found != copies.end()) return found->second;
  const std::string directory = "/run/zk-exec";
  makeDirectory(directory, 0755);
  const std::string copy = directory + "/" + std::filesystem::path(program).filename().string();
  // The copy gets its owner and mode under another name and is then renamed into place. The final
  // name thus never shows a half-written file, and the rename works even while an older copy is
  // running, where writing into it would fail.
  const std::string partial = copy + ".partial";
  std::filesystem::copy_file(program, partial, std::filesystem::copy_options::overwrite_existing);
  // chown clears set-group-ID, so the mode comes after it.
  if (::chown(partial.c_str(), 0, execGroup()) != 0 || ::chmod(partial.c_str(), 02755) != 0 ||
      ::rename(partial.c_str(), copy.c_str()) != 0) {
    throw std::runtime_error("cannot install the set-group-ID copy " + copy);
  }
  // Recorded only after the rename, so an installation that threw is tried again at the next call.
  copies.emplace(program, copy);
  return copy;
}

// The prefixes also cover variants such as "zk-test-peer-unsigned", so these start set-group-ID
// like the plain peer. Other fixtures are used straight from the build directory.
std::string fixturePath(const std::string& name) {
  const std::string built = buildDir() + "/tests/fixtures/" + name;
  if (name.starts_with("zk-test-peer") || name.starts_with("zk-manager-app") || name.starts_with("zk-gtk-manager-app")) {
    return setGroupCopy(built);
  }
  return built;
}

// --- journal ----------------------------------------------------------------

JournalCapture::JournalCapture() {
  makeDirectory(kJournalDirectory, 0755);
  ::unlink(kJournalSocket);
  // Datagrams keep their boundaries, so one recv is one record, and the non-blocking mode lets
  // records() stop when the queue is empty. The path is unlinked beforehand because bind fails on
  // an existing one, and opened to everyone afterwards so that senders of any user can write.
  socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kJournalSocket);
  if (!socket_ || ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind the journal socket");
  }
  ::chmod(kJournalSocket, 0666);
}

JournalCapture::~JournalCapture() { ::unlink(kJournalSocket); }

// Sends junk until the socket takes no more, and returns how many datagrams went in. The junk
// stays queued: a later records() returns each piece as an empty record, and messages() as an
// empty text.
std::size_t JournalCapture::fillUp() {
  const UniqueFd filler(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, kJournalSocket);
  const std::string junk(200, 'x');
  std::size_t sent = 0;
  while (::sendto(filler.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) >
         0) {
    ++sent;
  }
  // Only EAGAIN means the queue is full. Any other error, such as an unreachable socket, gives 0
  // so that it is not taken for success.
  return errno == EAGAIN ? sent : 0;
}

// Sleeps first so that late senders can finish, then drains the socket. The result holds
// everything received since construction, not just what is new since the last call.
std::vector<JournalCapture::Record> JournalCapture::records(std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
    // A negative result normally means the queue is empty. An empty datagram gives 0 and does not
    // end the loop.
    if (n < 0) break;
    received_.push_back(parseJournalRecord(buffer.substr(0, static_cast<std::size_t>(n))));
  }
  return received_;
}

std::vector<std::string> JournalCapture::messages(std::chrono::milliseconds settle) {
  std::vector<std::string> texts;
  for (const Record& record : records(settle)) {
    const auto found = record.find("MESSAGE");
    // A record without MESSAGE still takes a place, so positions match those in records().
    texts.push_back(found == record.end() ? "" : found->second);
  }
  return texts;
}

// --- started processes ----------------------------------------------------------

Started::Started(Started&& other) noexcept { *this = std::move(other); }

Started& Started::operator=(Started&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped before its pid is overwritten, as nothing could
    // wait for it afterwards.
    if (pid_ > 0 && !reaped_) wait(0ms);
    // A pid of -1 turns wait(), signal() and the destructor of the moved-from object into no-ops.
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

// Unless it has already ended, the child is killed here, so it does not outlive its handle.
Started::~Started() {
  if (pid_ > 0 && !reaped_) wait(0ms);
}

std::string Started::out() const { return out_ ? readAll(out_.get()) : ""; }
std::string Started::err() const { return err_ ? readAll(err_.get()) : ""; }

// Scans the whole captured output again at each try, at least once even with a limit of zero. It
// does not notice the child's end, so a program that dies early uses up the full limit before the
// exception shows what it wrote.
std::string Started::waitForLine(const std::string& prefix, bool onErr, std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::istringstream lines(onErr ? err() : out());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with(prefix)) return line;
    }
    if (Clock::now() > deadline) {
      throw std::runtime_error("no line starting with \"" + prefix + "\"; output: " + out() + " / " + err());
    }
    std::this_thread::sleep_for(5ms);
  }
}

// Returns -1 when there is no process to wait for. A child still running at the limit gets
// SIGKILL, which shows as 137 unless it ended by itself just before.
int Started::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  // Once reaped, the pid may belong to another process, so later calls answer from the stored
  // status.
  if (reaped_) return status_;
  const auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    // Checked after waitpid, so even a limit of zero reports the real status of a child that has
    // already ended.
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  reaped_ = true;
  // An exit code is kept as it is and a signal becomes 128 plus its number: SIGTERM (15) gives
  // 143.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

// WNOWAIT leaves an ended child unreaped, so wait() can still collect its status. With WNOHANG,
// si_pid stays 0 as long as the child has not ended.
bool Started::running() const {
  if (pid_ <= 0 || reaped_) return false;
  siginfo_t info{};
  info.si_pid = 0;
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// Does nothing after reaping, when the pid could already name an unrelated process.
void Started::signal(int number) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

Started launch(const Launch& how) {
  // Orphans of what a test starts (a client whose application quit) come
  // back to the test, which can then wait for them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // Memory files need no reader while the child runs, so a child with much output does not block
  // as it would on a full pipe.
  UniqueFd out = memoryFile("out");
  UniqueFd err = memoryFile("err");
  // execve takes arrays of mutable pointers, so these point into local copies of the strings. The
  // copies must stay unchanged from here until the exec.
  std::vector<std::string> argvStrings = how.argv;
  std::vector<std::string> envStrings = environmentFor(how);
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    // dup2 leaves the new descriptors without close-on-exec, so the program keeps its standard
    // streams. Exit code 126 stands for a failed setup and 127 for a failed exec.
    if (::dup2(null, 0) < 0 || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) _exit(126);
    // The user changes last, because giving up root first would take away the right to change the
    // groups. The user's number also serves as the group's.
    if (how.user && (::setgroups(0, nullptr) != 0 || ::setgid(*how.user) != 0 || ::setuid(*how.user) != 0)) {
      _exit(126);
    }
    // Does not return. Both the tracer and the beforeExec hook already run as the chosen user, as
    // the switch above comes first.
    if (how.traced) runTraced(argv.data(), envp.data(), how.beforeExec, how.releasedAtExec);
    if (how.beforeExec) how.beforeExec();
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return Started(child, std::move(out), std::move(err));
}

Finished run(const Launch& how, std::chrono::milliseconds limit) {
  Started started = launch(how);
  Finished finished;
  // The output is read only after the process has ended, so it is complete; after a timeout it
  // holds what was written before the kill.
  finished.status = started.wait(limit);
  finished.out = started.out();
  finished.err = started.err();
  return finished;
}

// --- the daemon ---------------------------------------------------------------

void prepareSocketDirectory() {
  // A socket left behind would make Daemon take an old path for a listening helper, and would make
  // the next bind fail.
  makeDirectory("/private/var/run", 0755);
  ::unlink(std::string(Wire::kSocketPath).c_str());
}

Daemon::Daemon(Start how, std::vector<std::string> environment) {
  prepareSocketDirectory();
  Launch launchHow;
  launchHow.user = std::nullopt;
  launchHow.environment = std::move(environment);
  // Started as the service manager starts a service: in a session of its own.
  // Where the kernel shares the processor by session (autogroup), the daemon
  // then has its own share, as it has in the system slice on a real machine,
  // instead of one share with every client a test starts.
  launchHow.beforeExec = [] { ::setsid(); };
  // A test run registered for the older kernels' paths passes the request on
  // to every daemon it starts.
  if (const char* older = std::getenv("ZELKAKIV_OLDER_KERNEL_PATHS")) {
    launchHow.environment.push_back(std::string("ZELKAKIV_OLDER_KERNEL_PATHS=") + older);
  }
  const std::string helper = buildDir() + "/bin/zelkakiv-helper";
  if (how == Start::direct) {
    // The helper binds the socket itself here, whereas below the activator holds it and starts the
    // helper at the first connection.
    launchHow.argv = {helper};
  } else {
    launchHow.argv = {"/usr/bin/systemd-socket-activate", "-l", std::string(Wire::kSocketPath), helper};
  }
  process_ = launch(launchHow);
  const auto deadline = Clock::now() + 20s;
  while (!isSocket(Wire::kSocketPath)) {
    // A helper that dies during startup is reported at once with its status and error output,
    // instead of after the full 20 seconds.
    if (!process_.running()) {
      throw std::runtime_error("the helper ended before it listened: status " + std::to_string(process_.wait()) + ", " +
                               process_.err());
    }
    if (Clock::now() > deadline) throw std::runtime_error("the helper does not listen");
    std::this_thread::sleep_for(5ms);
  }
  // The activator makes its socket 0755; the service manager's unit asks for
  // 0666, as the helper does when it binds the socket itself.
  if (how == Start::activated) ::chmod(std::string(Wire::kSocketPath).c_str(), 0666);
}

Daemon::~Daemon() {
  // SIGTERM gives the helper up to 10 seconds for an orderly end before wait() kills it.
  process_.signal(SIGTERM);
  process_.wait(10s);
}

// Counts the numbered entries of the process's fd directory, leaving out "." and "..". Gives 0
// when the directory cannot be opened, as when the process is gone.
std::size_t Daemon::descriptors() const {
  std::size_t count = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

long Daemon::residentKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The number starts after the six characters of "VmRSS:", and atol skips the blanks before it:
    // "VmRSS:   5120 kB" gives 5120. Without such a line the result is -1.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// --- socket activation ---------------------------------------------------------

Activator::Activator() {
  prepareSocketDirectory();
  const std::string path(Wire::kSocketPath);
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  // With this mask the socket is created as 0777 & ~0111 = 0666, open to every user from the start
  // with no chmod after it. The mask belongs to the whole process, so it is put back right after
  // the bind.
  const mode_t previous = ::umask(0111);
  const bool bound = ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(previous);
  if (!bound || ::listen(socket.get(), 64) != 0) throw std::runtime_error("cannot listen");
  // Never descriptor 3, which the helper gets it as.
  listening_.reset(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 10));
  // Started last, because serve() uses the listening descriptor as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

Activator::~Activator() {
  // serve() sees the flag within one poll or sleep and sends SIGTERM to a running helper. The join
  // then lasts until that helper has ended.
  stop_ = true;
  thread_.join();
}

std::vector<int> Activator::exits() {
  // serve() appends from its own thread, so callers get a copy made under the lock.
  std::lock_guard lock(mutex_);
  return exits_;
}

// Does not throw at the limit but returns what has ended so far, so the caller has to check the
// size.
std::vector<int> Activator::waitForExits(std::size_t count, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<int> ended = exits();
    if (ended.size() >= count || Clock::now() > deadline) return ended;
    std::this_thread::sleep_for(5ms);
  }
}

// Acts as a socket activator that runs one helper at a time. It never accepts: the pending
// connection stays in the queue for the helper, and one left there when a helper exits starts the
// next.
void Activator::serve() {
  const std::string helper = buildDir() + "/bin/zelkakiv-helper";
  while (!stop_) {
    pollfd p{listening_.get(), POLLIN, 0};
    // The short timeout lets the loop look at stop_ even when nobody connects.
    if (::poll(&p, 1, 20) != 1) continue;
    // The variable must hold the pid of the process that gets the socket, which is known only
    // after the fork, so the child completes it in place. The 11 characters here, at most 10
    // digits and the terminator fit into 32 bytes.
    char listenPid[32] = "LISTEN_PID=";
    char* envp[] = {const_cast<char*>("LISTEN_FDS=1"), listenPid, nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
      // Only async-signal-safe calls between fork and exec.
      char digits[16];
      int n = 0;
      // Digits come out lowest first: pid 407 is stored as 7, 0, 4, and the loop below writes them
      // back in reverse.
      for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
      char* end = listenPid + std::strlen(listenPid);
      while (n > 0) *end++ = digits[--n];
      *end = '\0';
      // Activated services find their first socket at descriptor 3. The copy made by dup2 lacks
      // close-on-exec, so it survives the exec while the original is closed.
      if (::dup2(listening_.get(), 3) != 3) _exit(126);
      char* argv[] = {const_cast<char*>(helper.c_str()), nullptr};
      ::execve(argv[0], argv, envp);
      _exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      // Sent again every 5 ms until the helper has ended.
      if (stop_) ::kill(child, SIGTERM);
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(mutex_);
    exits_.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
}

// --- commands ---------------------------------------------------------------

std::vector<std::string> peerCommand(const std::vector<std::string>& peerArguments, const std::string& peer) {
  std::vector<std::string> command{fixturePath(peer)};
  command.insert(command.end(), peerArguments.begin(), peerArguments.end());
  return command;
}

std::vector<std::string> clientCommand(const std::vector<std::string>& arguments) {
  std::vector<std::string> command{setGroupCopy(buildDir() + "/bin/zelkakiv-xpc-client")};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

// The manager text is split at blanks: the first word names a fixture and the others become its
// options. "app --a" with stay set gives app's path, "--a", "--stay", and then the command to run.
std::vector<std::string> underManager(const std::vector<std::string>& command, const std::string& manager, bool stay) {
  std::istringstream words(manager);
  std::string name;
  words >> name;
  std::vector<std::string> full{fixturePath(name)};
  for (std::string option; words >> option;) full.push_back(option);
  if (stay) full.push_back("--stay");
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

namespace {

// Copies a built fixture into the temporary area as the current user, so the
// copy belongs to that user.
void copyAsUser(const std::string& from, const std::string& to, mode_t mode) {
  // Runs in a forked child after the user switch, so a failure ends that child with 124 instead of
  // throwing. The stream is closed before the check so that a failed final write counts too, and
  // chmod sets the mode regardless of the umask.
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  if (!in || !out || ::chmod(to.c_str(), mode) != 0) _exit(124);
}

}  // namespace

// The filter lets every system call through, so only its presence sets the process apart. The
// kernel takes a filter without no_new_privs only from a process with CAP_SYS_ADMIN, so passing
// false requires root. A failure ends the calling process, which should thus be a forked child.
void installAllowAllSeccompFilter(bool noNewPrivs) {
  sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  sock_fprog program{1, &allow};
  if ((noNewPrivs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0) {
    _exit(124);
  }
}

// Takes the user switch away from launch() and does it in the hook, so that the filter goes in
// while the child is still root. Without no_new_privs the exec can still grant the set-group-ID
// group. A beforeExec already in the launch is replaced.
Launch underRootsSeccompFilter(Launch how) {
  const uid_t user = how.user.value_or(0);
  how.user = std::nullopt;
  how.beforeExec = [user] {
    installAllowAllSeccompFilter(false);
    if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) _exit(126);
  };
  return how;
}

// Each case pairs a way of starting a peer with a phrase of the refusal it is meant to draw. Case
// options go ahead of the caller's arguments.
std::vector<Impostor> impostors(const std::vector<std::string>& peerArguments) {
  const auto signedPeer = [&](std::vector<std::string> options = {}) {
    options.insert(options.end(), peerArguments.begin(), peerArguments.end());
    return peerCommand(options);
  };
  const std::string userCopy = "/private/tmp/zk-peer-copy";
  const std::string userLibrary = "/private/tmp/zk-user-library.so";
  std::vector<Impostor> cases;
  const auto add = [&](std::string name, Launch how, std::string reason) {
    cases.push_back({std::move(name), std::move(how), std::move(reason)});
  };
  // The names of these four begin with "zk-test-peer", so they are installed set-group-ID like the
  // regular peer and do not fail for lack of the group.
  add("unsigned", peerCommand(peerArguments, "zk-test-peer-unsigned"), "does not satisfy the requirement");
  add("self-signed", peerCommand(peerArguments, "zk-test-peer-self-signed"), "does not satisfy the requirement");
  add("other team", peerCommand(peerArguments, "zk-test-peer-other-team"), "does not satisfy the requirement");
  add("other identifier", peerCommand(peerArguments, "zk-test-peer-other-identifier"),
      "does not satisfy the requirement");

  // The loader honours LD_PRELOAD only in a start that is not secure, that is
  // not set-group-ID: the signed program as built, not as installed.
  std::vector<std::string> notInstalled = signedPeer();
  notInstalled[0] = buildDir() + "/tests/fixtures/zk-test-peer";
  Launch preload(notInstalled);
  // A sanitizer build would refuse to start with another library first.
  preload.environment = {"LD_PRELOAD=/lib/x86_64-linux-gnu/libm.so.6",
                         withSanitizerOption("ASAN_OPTIONS", "verify_asan_link_order=0")};
  add("LD_PRELOAD in a start that is not secure", preload, "environment sets LD_PRELOAD");
  Launch tunables(signedPeer());
  tunables.environment = {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"};
  add("GLIBC_TUNABLES", tunables, "environment sets GLIBC_TUNABLES");

  Launch traced(signedPeer());
  traced.traced = true;
  add("under a tracer", traced, "the process is traced");

  // Steered up to its first instruction and let go: nothing is left to see
  // but the start group the kernel withheld.
  Launch released(signedPeer());
  released.traced = true;
  released.releasedAtExec = true;
  add("under a tracer that let go at the exec", released, "not started set-group-ID to the exec group");

  Launch namespaced(signedPeer({"--direct"}));
  namespaced.beforeExec = [] {
    // A new user namespace can only be entered by a single-threaded process, which the forked
    // child is even when the test has more threads.
    if (::unshare(CLONE_NEWUSER) != 0) _exit(124);
  };
  add("in a user namespace of its own", namespaced, "user namespace of its own");

  Launch filtered(signedPeer());
  // Installing a filter without privileges requires no_new_privs, so this case expects the same
  // phrase as the next one.
  filtered.beforeExec = [] { installAllowAllSeccompFilter(true); };
  add("under a seccomp filter of its own", filtered, "no_new_privs");

  Launch noNewPrivs(signedPeer());
  noNewPrivs.beforeExec = [] {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(124);
  };
  add("with no_new_privs", noNewPrivs, "no_new_privs");

  std::vector<std::string> copied = signedPeer();
  copied[0] = userCopy;
  Launch copy(copied);
  // Looked up here and not in the hook, because it may install the set-group-ID copy, which takes
  // the test's own rights. The hooks capture their paths by value, as they run after this function
  // has returned.
  const std::string original = fixturePath("zk-test-peer");
  copy.beforeExec = [original, userCopy] { copyAsUser(original, userCopy, 0755); };
  add("a copy owned by its user", copy, "the executable is not owned by root");

  Launch library(signedPeer({"--dlopen", userLibrary}));
  const std::string builtLibrary = fixturePath("libzk-peer-library.so");
  library.beforeExec = [builtLibrary, userLibrary] { copyAsUser(builtLibrary, userLibrary, 0755); };
  add("a library of its user's", library, "is not owned by root");

  add("a patched code page", signedPeer({"--patch-code"}), "private copies of its pages");
  add("anonymous code", signedPeer({"--anonymous-code"}), "anonymous executable memory");
  return cases;
}

// Looks for lines such as "child 4321" in the manager's error output and kills that pid. The
// number starts after the six characters of the prefix.
void killAnnouncedChildren(const Started& manager) {
  std::istringstream lines(manager.err());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("child ")) ::kill(static_cast<pid_t>(std::stol(line.substr(6))), SIGKILL);
  }
}

// Turns "a library of its user's" into "a_library_of_its_user_s", which suits test names limited
// to letters, digits and underscores. Different texts can end up the same.
std::string caseName(const std::string& text) {
  std::string name;
  for (const char c : text) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// "replied abc" gives "abc". An empty result can mean either an empty payload or a line of another
// kind.
std::string repliedPayload(const std::string& line) {
  const std::string prefix = "replied ";
  std::string text = line;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text.starts_with(prefix) ? text.substr(prefix.size()) : "";
}

// --- package tools --------------------------------------------------------------

PackageTools::PackageTools(bool holdInstaller, const char* recordRuns) {
  // Markers of an earlier test must go first: an old release file would let a held installer run
  // straight through.
  makeDirectory(kMarkers, 0755);
  ::unlink(kStarted);
  ::unlink(kRelease);
  ::unlink(kRuns);
  const std::string team = ZELKAKIV_TEST_TEAM_ID;
  writeFile("/usr/sbin/pkgutil",
            "#!/bin/sh\ncat <<'EOF'\n"
            "Package \"package.pkg\":\n"
            "   Status: signed by a certificate trusted by macOS\n"
            "   Notarization: trusted by the Apple notary service\n"
            "   Certificate Chain:\n"
            "    1. Developer ID Installer: Zel Ka Audio (" +
                team +
                ")\n"
                "       SHA256 Fingerprint:\n"
                "           9C 4E 21 07 5A 3B 8F 11 02 D4 66 E1 7A 90 3C 5D 88 0B 42 19\n"
                "       ------------------------------------------------------------------------\n"
                "    2. Developer ID Certification Authority\n"
                "       ------------------------------------------------------------------------\n"
                "    3. Apple Root CA\n\nEOF\n",
            0755);
  // The empty loop leaves the script's last argument in "last", which the verdict then names. The
  // verdict goes to standard error.
  writeFile("/usr/sbin/spctl",
            "#!/bin/sh\nfor last in \"$@\"; do :; done\n"
            "printf '%s: accepted\\nsource=Notarized Developer ID\\norigin=Developer ID Installer: Zel Ka Audio (" +
                team + ")\\n' \"$last\" >&2\n",
            0755);
  std::string installer = "#!/bin/sh\n";
  if (holdInstaller) {
    // The script reports its start through one file and then waits for the other, so a test can
    // act while an installation is under way.
    installer += std::string("touch ") + kStarted + "\nwhile [ ! -e " + kRelease + " ]; do sleep 0.01; done\n";
  }
  // The text is the duration given to sleep. Each run appends its start and end in nanoseconds as
  // one line, from which a test can tell whether runs overlapped.
  if (recordRuns != nullptr) {
    installer +=
        std::string("start=$(date +%s%N)\nsleep ") + recordRuns + "\necho \"$start $(date +%s%N)\" >>" + kRuns + "\n";
  }
  installer += "echo 'installer: The install was successful.'\n";
  writeFile("/usr/sbin/installer", installer, 0755);
}

PackageTools::~PackageTools() {
  for (const char* tool : {"/usr/sbin/pkgutil", "/usr/sbin/spctl", "/usr/sbin/installer"}) ::unlink(tool);
  // Lets an installer that is still held finish, as it would otherwise wait forever.
  release();
}

// The start marker is written only by a held installer, so without holdInstaller this runs into
// its limit and throws.
void PackageTools::waitUntilInstallerStarted(std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (::access(kStarted, F_OK) != 0) {
    if (Clock::now() > deadline) throw std::runtime_error("the installer did not start");
    std::this_thread::sleep_for(5ms);
  }
}

void PackageTools::release() const { writeFile(kRelease, "", 0644); }

std::string userPackage(const std::string& name) {
  makeDirectory(kInputs, 0755);
  ::chown(kInputs, 65534, 65534);
  // The test writes the file as itself and then hands it to the unprivileged uid 65534, which also
  // owns the directory.
  const std::string path = std::string(kInputs) + "/" + name;
  writeFile(path, "xar!\x1c test package\n", 0644);
  ::chown(path.c_str(), 65534, 65534);
  return path;
}

std::string userBundle(const std::string& name, const std::string& marker) {
  makeDirectory(kInputs, 0755);
  ::chown(kInputs, 65534, 65534);
  const std::string path = std::string(kInputs) + "/" + name;
  // Starts from nothing, so that no file of an earlier bundle of this name ends up in the new one.
  // Ownership changes last, to cover whatever signing adds.
  removeAll(path);
  makeSampleBundle(path, marker);
  signBundle(path);
  ::lchown(path.c_str(), 65534, 65534);
  // The iterator does not yield the top directory, which is why that is changed separately above.
  // lchown changes a symbolic link itself and not the file it points to.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ::lchown(entry.path().c_str(), 65534, 65534);
  }
  return path;
}

std::string userBatchFile(const std::string& name, const OperationBatch& batch) {
  makeDirectory(kInputs, 0755);
  ::chown(kInputs, 65534, 65534);
  const std::string path = std::string(kInputs) + "/" + name;
  writeFile(path, nlohmann::json(batch).dump(), 0644);
  ::chown(path.c_str(), 65534, 65534);
  return path;
}

}  // namespace zelkakiv::test
