/*
 * Runs a load on the daemon in a forked, unprivileged child while the caller goes on. Two pipes
 * tie the sides together: the child reports one byte through sayReady, which started() waits for,
 * and after its load it blocks on the other pipe until the destructor closes it. Whatever the load
 * holds open thus lasts as long as the object.
 */
#include "tests/daemon/attacker.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "shared/wire_codec.h"
#include "tests/support/file_fixtures.h"

namespace zelkakiv::test {

int connectToDaemon() {
  const std::string socketPath(Wire::kSocketPath);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed, so the copied path stays terminated; it must be shorter than sun_path.
  std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

Attacker::Attacker(const std::function<void(int ready)>& attack) {
  int ready[2];
  int done[2];
  check(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(done, O_CLOEXEC) == 0, "pipes");
  pid_ = ::fork();
  check(pid_ >= 0, "fork");
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    // The user comes last, because after giving up root the process could no longer change its
    // groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(254);
    attack(ready[1]);
    char byte = 0;
    [[maybe_unused]] const ssize_t n = ::read(done[0], &byte, 1);
    // Skips the exit handlers and destructors copied from the parent.
    _exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  ready_.reset(ready[0]);
  done_.reset(done[1]);
}

Attacker::~Attacker() {
  // Must precede the wait, or parent and child would wait for each other.
  done_.reset();
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

bool Attacker::started() const {
  char byte = 0;
  // A child that dies without reporting gives end of file, so this returns false instead of
  // hanging.
  return ::read(ready_.get(), &byte, 1) == 1 && byte == 'r';
}

void sayReady(int fd, bool ok) {
  const char byte = ok ? 'r' : 'x';
  [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
}

void holdConnections(int ready, int count) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  int open = 0;
  for (int i = 0; i < count; ++i) {
    // Held until the process ends.
    if (connectToDaemon() < 0) break;
    ++open;
    if (open == count / 4) sayReady(ready, true);
  }
  if (open < count / 4) sayReady(ready, false);
}

void peersFromDeepMountStack(int ready, const std::string& stack, int mounts, const std::vector<std::string>& command,
                             int runs) {
  // The new user namespace grants the right to mount without root.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return sayReady(ready, false);
  for (int i = 0; i < mounts; ++i) {
    if (::mount("none", stack.c_str(), "tmpfs", 0, "size=4k") != 0) return sayReady(ready, false);
  }
  peersOneAfterAnother(ready, command, runs);
}

void peersOneAfterAnother(int ready, const std::vector<std::string>& command, int runs) {
  sayReady(ready, true);
  for (int i = 0; i < runs; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
      argv.push_back(nullptr);
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
  }
}

}  // namespace zelkakiv::test
