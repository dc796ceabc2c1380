/*
 * Starts helper programs as child processes and waits on a pipe until each reports that it is
 * ready. Arguments and environment are built before the fork, which leaves little but system calls
 * for the child to make before exec. If the report does not come, the child is reaped and the
 * constructor throws. The X server is stopped with SIGTERM, the settings application by closing
 * its standard input.
 */
#include "tests/windows/x_test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

// The result points into strings, which must stay alive and unchanged until execve; the closing
// null is the end mark execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Returns what arrived before a newline, end of file or an error, so a child that dies silently
// gives an empty line.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Setting pid to -1 makes a second call harmless; the guard matters because kill with 0 or -1
// would signal many processes.
void reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace

XvfbServer::XvfbServer(const std::vector<std::string>& extraArguments) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // -displayfd: the server takes the first display number that is free (its
  // sockets included, so two servers never share one) and writes it there.
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(ready[1]),
                                   "-screen",       "0",          "1280x1024x24",
                                   "-nolisten",     "tcp",        "-noreset"};
  argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  auto args = pointers(argv);
  auto envp = pointers(env);
  server_ = ::fork();
  if (server_ < 0) throw std::runtime_error("fork failed");
  if (server_ == 0) {
    ::fcntl(ready[1], F_SETFD, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(ready[1]);
  // The parent's copy of the write end is closed by now, so a server that dies ends this read
  // instead of blocking it.
  const std::string number = readLine(ready[0]);
  ::close(ready[0]);
  if (number.empty()) {
    // A constructor that throws gets no destructor call, so the child is reaped here.
    reap(server_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() { reap(server_); }

std::string settingsAppFixturePath() { return buildDir() + "/tests/zelkakiv-settings-app-fixture"; }

SettingsApp::SettingsApp(const std::vector<std::string>& windows, const std::string& display,
                         std::optional<uid_t> user) {
  int toChild[2];
  int fromChild[2];
  // Close-on-exec keeps the fixture from inheriting the write end of its own input, which would
  // hide the end of file that quit() relies on.
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv = {settingsAppFixturePath()};
  argv.insert(argv.end(), windows.begin(), windows.end());
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  auto args = pointers(argv);
  auto envp = pointers(env);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    // Groups go first, because after setuid the process may no longer change them. The user's
    // number serves as the group id too.
    if (user && (::setgroups(0, nullptr) != 0 || ::setgid(*user) != 0 || ::setuid(*user) != 0)) _exit(126);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  const std::string line = readLine(fromChild[0]);
  ::close(fromChild[0]);
  if (line != "ready") {
    quit();
    throw std::runtime_error("the settings application fixture did not get ready");
  }
}

// The input must be closed before the wait, or both processes would wait for each other. Both
// fields are reset, so the destructor may call this again after an explicit quit.
void SettingsApp::quit() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

SettingsApp::~SettingsApp() { quit(); }

}  // namespace zelkakiv::test
