// zelkakiv-sandbox: runs one program as root in a throw-away root file system
// laid out like the system the helper serves, so tests and demos can use the
// helper's fixed absolute paths without ever touching the host's.
//
//   zelkakiv-sandbox [--bind DIR]... [--ro-bind DIR]... -- PROGRAM [ARG]...
//
// The program runs in a fresh mount namespace, with its root moved to a tmpfs with
// /usr, /lib*, /bin, /sbin and /etc bound read-only from the host (/usr/sbin
// is a writable overlay so tests can install tool stand-ins there), /dev and a
// fresh /proc, the macOS shape (/Library, /private/tmp 1777, /private/var/db,
// /private/var/folders, /tmp -> private/tmp, /var -> private/var, /Volumes), and
// a second tmpfs volume at /Volumes/External. The working directory, the build
// tree this runner belongs to and the checkout (ZELKAKIV_SOURCE_DIR), all three
// read-only, appear at their host paths, every --bind DIR there too (writable),
// every --ro-bind DIR read-only (a test that needs to change it mounts its own
// writable layer over it inside the namespace). Its /etc/group is the host's
// with the build's exec group added (without members), as the package
// allocates it. Everything disappears with the namespace when the program
// exits.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/posix/interrupt_retry.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zelkakiv-sandbox: %s: %s\n", what.c_str(), std::strerror(errno));
  _exit(125);
}

void check(int rc, const std::string& what) {
  if (rc != 0) die(what);
}

void makeDirs(const std::string& path, mode_t mode) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) die("mkdir " + partial);
  }
}

void bindMount(const std::string& from, const std::string& to, bool readOnly) {
  check(::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind " + from);
  if (readOnly) {
    check(::mount(nullptr, to.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr),
          "read-only remount " + to);
  }
}

// Binds a host directory at the same absolute path inside the new root.
void bindAtSamePath(const std::string& root, const std::string& hostPath, bool readOnly) {
  if (hostPath.empty() || hostPath == "/") return;
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const std::string inside = root + hostPath;
  makeDirs(inside, 0755);
  bindMount(hostPath, inside, readOnly);
}

struct Bind {
  std::string path;
  bool readOnly;
};

void mirrorTopLevel(const std::string& root, const char* name) {
  const std::string host = std::string("/") + name;
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0) return;
  const std::string inside = root + host;
  if (S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
    if (n < 0) die("readlink " + host);
    target[n] = '\0';
    check(::symlink(target, inside.c_str()), "symlink " + inside);
  } else if (S_ISDIR(st.st_mode)) {
    check(::mkdir(inside.c_str(), 0755), "mkdir " + inside);
    bindMount(host, inside, true);
  }
}

// The host's group file with the build's exec group in place of any entry of
// its name or number, bound read-only over the sandbox's /etc/group.
void addExecGroup(const std::string& root, const std::string& overlay) {
  const std::string name = ZELKAKIV_EXEC_GROUP_NAME;
  const std::string number = std::to_string(ZELKAKIV_EXEC_GROUP_ID);
  std::ifstream in("/etc/group");
  std::string content;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    const auto third = second == std::string::npos ? second : line.find(':', second + 1);
    if (line.substr(0, first) == name) continue;
    if (third != std::string::npos && line.substr(second + 1, third - second - 1) == number) continue;
    content += line + "\n";
  }
  content += name + ":x:" + number + ":\n";
  const std::string file = overlay + "/group";
  std::ofstream out(file);
  out << content;
  out.close();
  if (!out) check(-1, "write " + file);
  check(::chmod(file.c_str(), 0644), "chmod " + file);
  bindMount(file, root + "/etc/group", true);
}

int childMain(const std::string& root, const std::string& overlay, const std::vector<Bind>& binds, char** program) {
  check(::unshare(CLONE_NEWNS), "unshare mount namespace");
  check(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make mounts private");
  check(::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755"), "mount tmpfs root");
  check(::mount("tmpfs", overlay.c_str(), "tmpfs", 0, "mode=0700"), "mount overlay tmpfs");

  for (const char* dir : {"/usr", "/etc", "/dev", "/proc", "/run", "/root", "/Library", "/private", "/private/var",
                          "/private/var/db", "/private/var/folders", "/Volumes", "/Volumes/External"}) {
    check(::mkdir((root + dir).c_str(), 0755), std::string("mkdir ") + dir);
  }
  check(::mkdir((root + "/private/tmp").c_str(), 0755), "mkdir /private/tmp");
  check(::chmod((root + "/private/tmp").c_str(), 01777), "chmod /private/tmp");
  check(::symlink("private/tmp", (root + "/tmp").c_str()), "symlink /tmp");
  check(::symlink("private/var", (root + "/var").c_str()), "symlink /var");

  bindMount("/usr", root + "/usr", true);
  const std::string upper = overlay + "/upper", work = overlay + "/work";
  check(::mkdir(upper.c_str(), 0755), "mkdir overlay upper");
  check(::mkdir(work.c_str(), 0700), "mkdir overlay work");
  const std::string options = "lowerdir=/usr/sbin,upperdir=" + upper + ",workdir=" + work;
  check(::mount("overlay", (root + "/usr/sbin").c_str(), "overlay", 0, options.c_str()), "overlay /usr/sbin");
  for (const char* name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32"}) mirrorTopLevel(root, name);
  bindMount("/etc", root + "/etc", true);
  addExecGroup(root, overlay);
  bindMount("/dev", root + "/dev", false);
  check(::mount("proc", (root + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr), "mount /proc");
  check(::mount("tmpfs", (root + "/Volumes/External").c_str(), "tmpfs", 0, "mode=0755"), "mount second volume");

  // The checkout and the build tree are read-only inside: a checkout under
  // /tmp appears under /private/tmp here, where tests create and delete trees,
  // and a faulty test must not be able to delete the sources it was built from.
  for (const Bind& bind : binds) bindAtSamePath(root, bind.path, bind.readOnly);

  char cwd[PATH_MAX];
  const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
  // pivot_root, not chroot: a chrooted process may not create a user
  // namespace, and tests need processes that do, as an attacker's would.
  const std::string oldRoot = root + "/.old-root";
  check(::mkdir(oldRoot.c_str(), 0700), "mkdir old root");
  check(static_cast<int>(::syscall(SYS_pivot_root, root.c_str(), oldRoot.c_str())), "pivot_root");
  check(::chdir("/"), "chdir /");
  check(::umount2("/.old-root", MNT_DETACH), "detach the old root");
  check(::rmdir("/.old-root"), "rmdir old root");
  if (!haveCwd || ::chdir(cwd) != 0) check(::chdir("/"), "chdir /");
  ::setenv("ZELKAKIV_SANDBOX", "1", 1);
  ::setenv("TMPDIR", "/private/tmp", 1);
  ::umask(022);
  ::execvp(program[0], program);
  die(std::string("exec ") + program[0]);
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  std::vector<Bind> binds;
  constexpr const char* kUsage = "usage: zelkakiv-sandbox [--bind DIR]... [--ro-bind DIR]... -- PROGRAM [ARG]...\n";
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--bind" && i + 1 < argc) {
      binds.push_back({argv[++i], false});
      continue;
    }
    if (arg == "--ro-bind" && i + 1 < argc) {
      binds.push_back({argv[++i], true});
      continue;
    }
    std::fprintf(stderr, "%s", kUsage);
    return 125;
  }
  if (i >= argc) {
    std::fprintf(stderr, "%s", kUsage);
    return 125;
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr,
                 "zelkakiv-sandbox: this test needs root: it builds a private root file system in a "
                 "new mount namespace. Run the test suite as root.\n");
    return 125;
  }

  // The build tree this runner belongs to, the working directory and the
  // checkout are visible inside, read-only.
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // They are mounted first, so that a --bind DIR inside one of them stays
  // writable on top of it.
  std::vector<Bind> implicit;
  if (!ec) implicit.push_back({self.parent_path().parent_path().string(), true});
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) != nullptr) implicit.push_back({cwd, true});
  if (const char* src = std::getenv("ZELKAKIV_SOURCE_DIR")) implicit.push_back({src, true});
  if (const char* bld = std::getenv("ZELKAKIV_BUILD_DIR")) implicit.push_back({bld, true});
  binds.insert(binds.begin(), implicit.begin(), implicit.end());

  ::umask(022);
  char rootTemplate[] = "/tmp/zelkakiv-sandbox.XXXXXX";
  char overlayTemplate[] = "/tmp/zelkakiv-sandbox-overlay.XXXXXX";
  if (::mkdtemp(rootTemplate) == nullptr || ::mkdtemp(overlayTemplate) == nullptr) die("mkdtemp");

  const pid_t child = ::fork();
  if (child < 0) die("fork");
  if (child == 0) _exit(childMain(rootTemplate, overlayTemplate, binds, argv + i));

  int status = 0;
  zelkakiv::retryOnInterrupt([&] { return ::waitpid(child, &status, 0); });
  ::rmdir(rootTemplate);
  ::rmdir(overlayTemplate);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 125;
}
