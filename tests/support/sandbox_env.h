// What tests that touch the fixed system paths need: proof that they run as
// root inside the sandbox, another user for a child process, and small file
// fixtures.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace zelkakiv::test {

// Empty when the test runs as root inside zelkakiv-sandbox; otherwise the reason
// it cannot run. Use: ASSERT_SANDBOX();
std::string sandboxProblem();

// Runs fn in a forked child with the given uid/gid (default: nobody) and returns
// its result (fn's return value as the child's exit status; 255 when it threw).
int runAs(const std::function<int()>& fn, uid_t uid = 65534, gid_t gid = 65534);

// Runs fn in a forked child as the current user; the same result convention.
int inChild(const std::function<int()>& fn);

void writeFile(const std::string& path, const std::string& content, unsigned mode = 0644);
std::string readFile(const std::string& path);

// rm -rf without following links; missing is fine.
void removeAll(const std::string& path);

// A tmpfs of `bytes` mounted on `path` (created when missing) in the sandbox's
// own mount namespace, for tests that need a small or separate volume;
// unmounted by the destructor. Throws std::runtime_error when it cannot mount.
class TmpfsVolume {
 public:
  TmpfsVolume(std::string path, unsigned long long bytes);
  ~TmpfsVolume();
  TmpfsVolume(const TmpfsVolume&) = delete;
  TmpfsVolume& operator=(const TmpfsVolume&) = delete;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// The build tree (ZELKAKIV_BUILD_DIR) and the source tree (ZELKAKIV_SOURCE_DIR).
std::string buildDir();
std::string sourceDir();

}  // namespace zelkakiv::test

#define ASSERT_SANDBOX()                                              \
  do {                                                                \
    const std::string zkProblem = ::zelkakiv::test::sandboxProblem(); \
    ASSERT_TRUE(zkProblem.empty()) << zkProblem;                      \
  } while (0)
