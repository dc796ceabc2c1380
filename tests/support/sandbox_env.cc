/*
 * Checks the test's surroundings and supplies children, files and volumes to work with. runAs is
 * built on inChild: the identity is dropped inside the fork, so the test process itself stays
 * root. A child's outcome comes back to the parent only as a number taken from its wait status.
 */
#include "tests/support/sandbox_env.h"

#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/posix/interrupt_retry.h"

namespace zelkakiv::test {

std::string sandboxProblem() {
  if (::geteuid() != 0) return "this test needs root; run the suite as root";
  const char* flag = std::getenv("ZELKAKIV_SANDBOX");
  if (flag == nullptr || std::string(flag) != "1") {
    return "this test touches the fixed system paths and must run inside zelkakiv-sandbox "
           "(ctest does that; by hand: build/bin/zelkakiv-sandbox -- <test>)";
  }
  return {};
}

int inChild(const std::function<int()>& fn) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int rc = 255;
    try {
      rc = fn();
    } catch (...) {
      rc = 255;
    }
    // _exit skips the exit handlers and the stdio buffers inherited from the parent, which would
    // otherwise run or be flushed twice.
    _exit(rc);
  }
  int status = 0;
  if (retryOnInterrupt([&] { return ::waitpid(child, &status, 0); }) < 0) {
    throw std::runtime_error(std::string("cannot wait for the child: ") + std::strerror(errno));
  }
  // An exit status fits in 0 to 255, so death by a signal is moved above it: SIGKILL, 9, gives
  // 265.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 256 + WTERMSIG(status);
}

int runAs(const std::function<int()>& fn, uid_t uid, gid_t gid) {
  return inChild([&] {
    // Groups and gid must change while the child is still root, since setuid gives up the right to
    // change them. 254 reports a failed switch, so fn should not return it for its own results.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return 254;
    return fn();
  });
}

void writeFile(const std::string& path, const std::string& content, unsigned mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
  }
  // The stream is closed by now, so its content has been handed over; chmod then sets the exact
  // mode, which the umask cannot trim.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

TmpfsVolume::TmpfsVolume(std::string path, unsigned long long bytes) : path_(std::move(path)) {
  std::filesystem::create_directories(path_);
  // 32 MiB, for example, gives "size=33554432,mode=0755".
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount a tmpfs on " + path_ + ": " + std::strerror(errno));
  }
}

// MNT_DETACH lets the unmount succeed while descriptors on the volume are still open.
TmpfsVolume::~TmpfsVolume() { ::umount2(path_.c_str(), MNT_DETACH); }

std::string buildDir() {
  const char* v = std::getenv("ZELKAKIV_BUILD_DIR");
  return v ? v : "";
}

std::string sourceDir() {
  const char* v = std::getenv("ZELKAKIV_SOURCE_DIR");
  return v ? v : "";
}

}  // namespace zelkakiv::test
