// A Debian system to install the package into, inside the root sandbox: the
// host's /usr, /etc and dpkg database seen through writable layers private to
// the sandbox's mount namespace, so that dpkg installs and removes for real
// while nothing of the host changes. Failures throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/client/client_process.h"

namespace zelkakiv::test {

// Layers over /usr, /etc and /var/lib/dpkg, Debian's /var/run -> /run, and the
// package not installed; once per process. /private/var/db is removed (the
// sandbox made it empty) so that installing must create it.
void prepareInstalledSystem();

// The helper refuses code mapped through overlayfs: the kernel maps a file of
// an overlay from its layer's private mount, which no mountinfo shows, so the
// mapping cannot be identified. For the helper to judge an installed program
// as it would on a real system, this shows `programs` (installed by dpkg into
// the writable layer over /usr) and the host's libraries in /usr/lib through
// plain bind mounts of the same files, until it is destroyed. Meanwhile the
// package's other files in /usr/lib are hidden.
class PlainlyMapped {
 public:
  explicit PlainlyMapped(const std::vector<std::string>& programs);
  ~PlainlyMapped();
  PlainlyMapped(const PlainlyMapped&) = delete;
  PlainlyMapped& operator=(const PlainlyMapped&) = delete;

 private:
  std::vector<std::string> mounts_;
};

// A directory for the tests' own files, left out of every snapshot.
std::string scratchDirectory();

// Runs a program (argv[0] an absolute path) as root with a plain environment,
// or as `user`.
ProgramRun runCommand(const std::vector<std::string>& argv, std::optional<uid_t> user = std::nullopt);

// What dpkg says of the package: "ii" installed, "" when it knows none.
std::string packageState(const std::string& package);

// One entry of a file tree as seen without following links.
struct TreeEntry {
  unsigned mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  long long size = -1;     // regular files
  long long mtimeNs = -1;  // regular files
  std::string linkTarget;  // links

  bool operator==(const TreeEntry&) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

// The visible state of everything a package could leave behind: /usr, /etc,
// /run, /Library, /Volumes and /private, less the scratch areas (/private/tmp,
// the dpkg database, logs and caches, this test's layers).
Tree snapshot();

// "added PATH", "removed PATH", "changed PATH" for each difference, sorted.
std::vector<std::string> differences(const Tree& expected, const Tree& actual);

}  // namespace zelkakiv::test
