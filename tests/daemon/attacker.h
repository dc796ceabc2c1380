// Loads an attacker puts on the daemon, for the responsiveness tests and
// benchmarks: a process of the unprivileged user that runs alongside.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::test {

// A connection to the daemon's socket, or -1.
int connectToDaemon();

// Runs `attack` as uid 65534 in a child while the caller goes on; the attack
// calls sayReady(ready, true) once its load is under way (false when it could
// not start). The child ends when the Attacker is destroyed.
class Attacker {
 public:
  explicit Attacker(const std::function<void(int ready)>& attack);
  ~Attacker();
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
  // Waits until the attack is under way; false when it could not start.
  bool started() const;

 private:
  pid_t pid_ = -1;
  UniqueFd ready_;
  UniqueFd done_;
};

void sayReady(int fd, bool ok);

// The attacks themselves: `count` connections held open; a user and mount
// namespace holding `mounts` stacked mounts at `stack` from which `command`
// is run `runs` times; `command` run `runs` times one after another.
void holdConnections(int ready, int count);
void peersFromDeepMountStack(int ready, const std::string& stack, int mounts, const std::vector<std::string>& command,
                             int runs);
void peersOneAfterAnother(int ready, const std::vector<std::string>& command, int runs);

}  // namespace zelkakiv::test
