/*
 * Mounts overlays over the live system directories, runs dpkg against them, and turns the
 * resulting file tree into a map that can be compared with an earlier one. prepareInstalledSystem
 * must come first: it keeps a second view of the host's /usr and creates the upper layer, and
 * PlainlyMapped later binds from both. The mounts are state of the whole process, so commands
 * started through runCommand see them too. Walking the tree yields plain data, which differences
 * compares without touching the disk again.
 */
#include "tests/install/installed_system.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

namespace fs = std::filesystem;

const std::string kLayers = "/run/zelkakiv-install-test";
const std::string kHostUsr = kLayers + "/host-usr";

// A writable layer over a directory of the host, which the sandbox shows
// read-only: what dpkg writes lands in the sandbox's tmpfs and disappears with
// it. The host's directory is the layer's read-only lower half.
void bindMount(const std::string& from, const std::string& to, unsigned long flags = 0) {
  if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | flags, nullptr) != 0) {
    throw std::runtime_error("cannot bind " + from + " to " + to + ": " + std::strerror(errno));
  }
}

// The directory is both the lower half and the mount point, so the overlay covers it in place.
// Upper and work are siblings because overlayfs needs them on one filesystem.
void writableLayer(const std::string& directory, const std::string& name) {
  const std::string upper = kLayers + "/" + name + "/upper";
  const std::string work = kLayers + "/" + name + "/work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const std::string options = "lowerdir=" + directory + ",upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", directory.c_str(), "overlay", 0, options.c_str()) != 0) {
    throw std::runtime_error("cannot lay a writable layer over " + directory + ": " + std::strerror(errno));
  }
}

// Matches whole paths only, but walk stops at a match, so everything beneath it is left out as
// well.
bool excluded(const std::string& path) {
  static const std::vector<std::string> scratch = {
      "/private/tmp", "/private/var/lib/dpkg", "/private/var/log", "/private/var/cache", kLayers,
  };
  return std::any_of(scratch.begin(), scratch.end(), [&](const std::string& s) { return path == s; });
}

void walk(const std::string& path, Tree& tree) {
  if (excluded(path)) return;
  struct stat st {};
  // A path that is missing gets no entry, so a root absent from this system is simply empty.
  if (::lstat(path.c_str(), &st) != 0) return;
  TreeEntry entry;
  entry.mode = st.st_mode;
  entry.uid = st.st_uid;
  entry.gid = st.st_gid;
  // Directories keep size and mtime at -1. A new file therefore shows up as one "added" line,
  // without a "changed" line for its parent.
  if (S_ISREG(st.st_mode)) {
    entry.size = st.st_size;
    entry.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  } else if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    entry.linkTarget = fs::read_symlink(path, ec).string();
  }
  tree[path] = entry;
  // lstat reports a link to a directory as a link, so the walk records it and never descends
  // through it.
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  for (const auto& child : fs::directory_iterator(path, ec)) walk(child.path().string(), tree);
}

}  // namespace

void prepareInstalledSystem() {
  static bool prepared = false;
  if (prepared) return;
  const std::string problem = sandboxProblem();
  if (!problem.empty()) throw std::runtime_error(problem);
  if (!fs::is_directory("/var/lib/dpkg")) {
    throw std::runtime_error(
        "the host's dpkg database is not in the sandbox (zelkakiv-sandbox --ro-bind /var/lib/dpkg)");
  }
  fs::create_directories(kHostUsr);
  // Must precede the overlay on /usr: afterwards the same path would show the overlay instead of
  // the host's files.
  bindMount("/usr", kHostUsr, MS_REC);
  writableLayer("/usr", "usr");
  writableLayer("/etc", "etc");
  writableLayer("/var/lib/dpkg", "dpkg");
  fs::create_directories("/private/var/log");
  if (!fs::is_symlink("/private/var/run")) fs::create_directory_symlink("/run", "/private/var/run");
  // A host that has the package installed shows it here too: remove it from
  // the private layers, so every test starts from a system without it.
  if (!packageState("zelkakiv").empty()) {
    const ProgramRun purge = runCommand({"/usr/bin/dpkg", "--purge", "zelkakiv"});
    if (purge.exitStatus != 0) throw std::runtime_error("cannot purge the host's zelkakiv: " + purge.err);
  }
  // rmdir removes only an empty directory, so one with contents stops the preparation here.
  if (::rmdir("/private/var/db") != 0 && errno != ENOENT) {
    throw std::runtime_error(std::string("cannot remove the sandbox's /private/var/db: ") + std::strerror(errno));
  }
  // Set last, so a preparation that threw does not count as done.
  prepared = true;
}

PlainlyMapped::PlainlyMapped(const std::vector<std::string>& programs) {
  try {
    bindMount(kHostUsr + "/lib", "/usr/lib", MS_REC);
    mounts_.push_back("/usr/lib");
    for (const std::string& program : programs) {
      // The layer's root stands for /usr: /usr/bin/x is looked up as usr/upper/bin/x under
      // kLayers.
      const std::string installed = kLayers + "/usr/upper" + program.substr(std::string("/usr").size());
      // symlink_status does not follow links, so a program that is a link is refused.
      if (program.rfind("/usr/", 0) != 0 || !fs::is_regular_file(fs::symlink_status(installed))) {
        throw std::runtime_error(program + " was not installed into the layer over /usr");
      }
      bindMount(installed, program);
      mounts_.push_back(program);
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, so the mounts made so far are undone
    // here, newest first.
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    throw;
  }
}

PlainlyMapped::~PlainlyMapped() {
  // MNT_DETACH lets the unmount succeed even while a process still uses the files.
  for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
}

std::string scratchDirectory() {
  fs::create_directories(kLayers + "/scratch");
  return kLayers + "/scratch";
}

ProgramRun runCommand(const std::vector<std::string>& argv, std::optional<uid_t> user) {
  ProgramOptions options;
  options.asUser = user;
  // LC_ALL=C keeps program output untranslated, so that it can be compared as text.
  options.environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", "HOME=/root"};
  return runProgram(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()), options);
}

std::string packageState(const std::string& package) {
  const ProgramRun query = runCommand({"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Abbrev}", package});
  if (query.exitStatus != 0) return "";
  std::string state = query.out;
  while (!state.empty() && state.back() == ' ') state.pop_back();
  // The abbreviation is padded: "ii " becomes "ii". "un" means known but not installed and counts
  // as none, while "rc", removed with its configuration left, is returned and so still leads to a
  // purge.
  return state == "un" ? "" : state;
}

Tree snapshot() {
  Tree tree;
  for (const char* root : {"/usr", "/etc", "/run", "/Library", "/Volumes", "/private"}) walk(root, tree);
  return tree;
}

// A path whose type changed, say from file to link, is one "changed" line. Sorting the finished
// lines groups them by word first: added, changed, removed.
std::vector<std::string> differences(const Tree& expected, const Tree& actual) {
  std::vector<std::string> found;
  for (const auto& [path, entry] : expected) {
    const auto it = actual.find(path);
    if (it == actual.end()) {
      found.push_back("removed " + path);
    } else if (!(it->second == entry)) {
      found.push_back("changed " + path);
    }
  }
  for (const auto& [path, entry] : actual) {
    if (expected.count(path) == 0) found.push_back("added " + path);
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace zelkakiv::test
