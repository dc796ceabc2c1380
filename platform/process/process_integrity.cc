#include "platform/process/process_integrity.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/posix/directory_listing.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/process/process_token.h"

namespace zelkakiv::process {
namespace {

constexpr std::size_t kMaxEnvironmentBytes = 1 << 20;
constexpr std::size_t kMaxSmapsBytes = 16 << 20;
constexpr std::size_t kMaxStatusBytes = 16384;
constexpr std::size_t kMaxThreads = 4096;

constexpr std::size_t kMaxAuxvBytes = 4096;

// Variables that make the dynamic loader or the C library load other code or
// change how it runs, where the loader honours them (not in a secure start).
constexpr std::array<std::string_view, 2> kForbiddenPrefixes = {"LD_", "MALLOC_"};
constexpr std::array<std::string_view, 4> kForbiddenNames = {"GLIBC_TUNABLES", "GCONV_PATH", "LOCPATH", "NLSPATH"};
// The allocator's tuning: sizes and counts, never code. An ordinary session
// sets MALLOC_ARENA_MAX.
constexpr std::array<std::string_view, 6> kAllocatorTuning = {"MALLOC_ARENA_MAX",       "MALLOC_ARENA_TEST",
                                                              "MALLOC_TOP_PAD_",        "MALLOC_TRIM_THRESHOLD_",
                                                              "MALLOC_MMAP_THRESHOLD_", "MALLOC_MMAP_MAX_"};
// The loader parses it even in a secure start (and has had memory-safety
// faults doing so).
constexpr std::string_view kParsedEvenWhenSecure = "GLIBC_TUNABLES";

template <typename T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

std::string_view nextToken(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = line.find(' ');
  const std::string_view token = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return token;
}

// "start-end perms offset major:minor inode   path"
std::optional<Mapping> parseMappingHeader(std::string_view line) {
  Mapping mapping;
  const std::string_view range = nextToken(line);
  const std::string_view perms = nextToken(line);
  nextToken(line);  // offset
  const std::string_view device = nextToken(line);
  const std::string_view inode = nextToken(line);
  const std::size_t dash = range.find('-');
  const std::size_t colon = device.find(':');
  unsigned major = 0;
  unsigned minor = 0;
  if (dash == std::string_view::npos || colon == std::string_view::npos || perms.size() != 4 ||
      !parseNumber(range.substr(0, dash), mapping.start, 16) || !parseNumber(range.substr(dash + 1), mapping.end, 16) ||
      !parseNumber(device.substr(0, colon), major, 16) || !parseNumber(device.substr(colon + 1), minor, 16) ||
      !parseNumber(inode, mapping.inode)) {
    return std::nullopt;
  }
  mapping.executable = perms[2] == 'x';
  mapping.device = ::makedev(major, minor);
  const std::size_t pathStart = line.find_first_not_of(' ');
  if (pathStart != std::string_view::npos) mapping.path = std::string(line.substr(pathStart));
  return mapping;
}

std::string fieldValue(std::string_view text, std::string_view name) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      const std::size_t first = value.find_first_not_of(" \t");
      return first == std::string_view::npos ? std::string() : std::string(value.substr(first));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "(missing)";
}

std::optional<std::string> statusProblem(const std::string& status, bool all) {
  if (fieldValue(status, "TracerPid") != "0") return "the process is traced";
  if (!all) return std::nullopt;
  // A seccomp filter's supervisor could answer the process's system calls
  // for it. An unprivileged process can install a filter only with
  // no_new_privs, refused here (it is inherited and never cleared), or with
  // CAP_SYS_ADMIN in a user namespace of its own, refused by namespaceProblem
  // (nobody leaves a user namespace for its parent without privilege there).
  // A filter without either was installed by a privileged process of the
  // initial user namespace: the container or service manager, part of the
  // platform like the kernel (docs/peer-identity.md). Strict mode needs no
  // privilege at all, and no peer in it could connect: it is not admitted.
  const std::string seccomp = fieldValue(status, "Seccomp");
  if (seccomp != "0" && seccomp != "2") return "the process runs under seccomp strict mode";
  if (fieldValue(status, "NoNewPrivs") != "0") return "the process has no_new_privs set";
  return std::nullopt;
}

// Every thread untraced and, with `all`, free of no_new_privs and of any
// seccomp filter but one a privileged process installed: each thread can be traced and filtered on its own. A process
// whose leader is its only thread needs no listing: a thread it starts later
// is started by an untraced thread of a process nobody but root can attach to.
std::optional<std::string> threadProblem(const ProcessHandle& process, bool all) {
  const std::string leader = process.read("status", kMaxStatusBytes);
  if (auto problem = statusProblem(leader, all)) return problem;
  if (fieldValue(leader, "Threads") == "1") return std::nullopt;

  UniqueFd tasks(
      retryOnInterrupt([&] { return ::openat(process.directory(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!tasks) return "cannot list the process's threads";
  std::vector<std::string> threads;
  try {
    for (DirectoryEntry& entry : listDirectory(tasks.get(), "cannot list the process's threads", kMaxThreads)) {
      if (entry.name[0] >= '0' && entry.name[0] <= '9') threads.push_back(std::move(entry.name));
    }
  } catch (const std::system_error&) {
    return "cannot list the process's threads";  // unreadable, or more threads than are examined
  }
  if (threads.empty()) return "cannot list the process's threads";
  for (const std::string& thread : threads) {
    std::string status;
    try {
      status = readSmallFileAt(tasks.get(), thread + "/status", kMaxStatusBytes);
    } catch (const std::system_error& e) {
      // A thread that ended since the listing is no longer a concern.
      if (e.code().value() == ENOENT || e.code().value() == ESRCH) continue;
      return "cannot read a thread's status";
    }
    if (auto problem = statusProblem(status, all)) return problem;
  }
  return std::nullopt;
}

// A process that its user may trace or read is dumpable. /proc shows the
// entries of a non-dumpable process as root's; the /proc/<pid> directory
// itself always shows the process's own user, so an entry inside is asked.
std::optional<std::string> dumpableProblem(const ProcessHandle& process) {
  struct stat st {};
  if (::fstatat(process.directory(), "stat", &st, AT_SYMLINK_NOFOLLOW) != 0) return std::string(kCannotExamineProcess);
  if (st.st_uid != 0) return "the process is dumpable";
  return std::nullopt;
}

// Inside a user namespace of its own a process can be traced by its user even
// when it is not dumpable, and can mount what it likes over what it reads.
// Only the initial user namespace has no parent.
std::optional<std::string> namespaceProblem(const ProcessHandle& process) {
  UniqueFd userNamespace(
      retryOnInterrupt([&] { return ::openat(process.directory(), "ns/user", O_RDONLY | O_CLOEXEC); }));
  if (!userNamespace) return "cannot examine the process's user namespace";
  UniqueFd parent(::ioctl(userNamespace.get(), NS_GET_PARENT));
  if (parent) return "the process runs in a user namespace of its own";
  if (errno != EPERM) return "cannot examine the process's user namespace";
  return std::nullopt;
}

}  // namespace

// A user-owned file could be rewritten after it was verified (only the main
// executable is protected from writes while it runs), and a FUSE file is
// whatever its server says at each read.
std::optional<std::string> unprotectedFileProblem(const FileIdentity& file, const std::optional<MountFacts>& mount,
                                                  const std::string& what) {
  if (!mount) return what + " lies on a mount that cannot be identified";
  if (isFuseType(mount->type)) return what + " lies on a FUSE file system";
  if (!S_ISREG(file.mode)) return what + " is not a regular file";
  if (file.owner != 0) return what + " is not owned by root";
  if ((file.mode & 022) != 0) return what + " is writable by group or others";
  return std::nullopt;
}

bool isMappedFile(const Mapping& mapping, const FileIdentity& file, const std::optional<MountFacts>& mount) noexcept {
  if (mapping.inode != file.inode) return false;
  return mapping.device == file.device || (mount && mapping.device == mount->superblockDevice);
}

namespace {

std::optional<std::string> mappingProblem(const ProcessHandle& process, CodeAllowances allowances) {
  const std::string smaps = process.read("smaps", kMaxSmapsBytes);
  const std::optional<std::vector<Mapping>> mappings = parseSmaps(smaps);
  if (!mappings || mappings->empty()) return "cannot understand the process's mappings";
  ProcessMounts mounts(process);
  const unsigned mountIdMask = mounts.mountIdMask();

  // Its executable, as the kernel links it, must be protected like the rest.
  // One statx through the kernel's link gives the file's identity and its
  // mount, without opening it.
  const FileIdentity executable = fileIdentityAt(process.directory(), "exe", 0, mountIdMask);
  if (auto problem = unprotectedFileProblem(executable, mounts.ofId(executable.mountId), "the executable")) {
    return problem;
  }

  for (const Mapping& mapping : *mappings) {
    if (!mapping.executable) continue;
    if (mapping.inode == 0 && ::major(mapping.device) == 0 && ::minor(mapping.device) == 0) {
      // The kernel's own code pages; anything else without a file is code
      // that nobody signed.
      if (mapping.path == "[vdso]" || mapping.path == "[vsyscall]") continue;
      // A JIT's code, which the signed Info.plist declares and so the
      // maker's signature vouches for.
      if (allowances.anonymousCode) continue;
      return "the process has anonymous executable memory";
    }
    // A patched code page shows as a private copy of the file's page.
    if (!mapping.anonymousKiB || *mapping.anonymousKiB != 0) {
      return "an executable mapping holds private copies of its pages: " + mapping.path;
    }
    char name[64];
    std::snprintf(name, sizeof name, "map_files/%llx-%llx", static_cast<unsigned long long>(mapping.start),
                  static_cast<unsigned long long>(mapping.end));
    // The file mapped at exactly this range now, as the kernel links it, in
    // whatever mount namespace the process lives: statx follows the link
    // without opening the file, and gives its identity and mount at once.
    FileIdentity identity;
    try {
      identity = fileIdentityAt(process.directory(), name, 0, mountIdMask);
    } catch (const std::system_error&) {
      return "cannot examine a mapped file: " + mapping.path;
    }
    const std::optional<MountFacts> mount = mounts.ofId(identity.mountId);
    // The range was remapped since smaps was read: what smaps said about its
    // pages is not about this file.
    if (!isMappedFile(mapping, identity, mount)) return "a mapped file changed while it was examined: " + mapping.path;
    if (auto problem = unprotectedFileProblem(identity, mount, "mapped file " + mapping.path)) return problem;
  }
  return std::nullopt;
}

}  // namespace

bool isFuseType(std::string_view type) noexcept {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

std::optional<std::string> forbiddenEnvironmentVariable(std::string_view environment, bool secure) {
  std::size_t at = 0;
  while (at < environment.size()) {
    std::size_t end = environment.find('\0', at);
    if (end == std::string_view::npos) end = environment.size();
    const std::string_view entry = environment.substr(at, end - at);
    const std::string_view name = entry.substr(0, entry.find('='));
    at = end + 1;
    if (secure) {
      if (name == kParsedEvenWhenSecure) return std::string(name);
      continue;
    }
    if (std::find(kAllocatorTuning.begin(), kAllocatorTuning.end(), name) != kAllocatorTuning.end()) continue;
    for (const std::string_view prefix : kForbiddenPrefixes) {
      if (name.starts_with(prefix)) return std::string(name);
    }
    for (const std::string_view forbidden : kForbiddenNames) {
      if (name == forbidden) return std::string(name);
    }
  }
  return std::nullopt;
}

bool secureStart(std::string_view auxv) {
  // Pairs of native words: type, value; AT_NULL ends the vector.
  constexpr std::size_t kWord = sizeof(unsigned long);
  for (std::size_t at = 0; at + 2 * kWord <= auxv.size(); at += 2 * kWord) {
    unsigned long type = 0;
    unsigned long value = 0;
    std::memcpy(&type, auxv.data() + at, kWord);
    std::memcpy(&value, auxv.data() + at + kWord, kWord);
    if (type == AT_NULL) break;
    if (type == AT_SECURE) return value != 0;
  }
  return false;
}

std::optional<std::vector<Mapping>> parseSmaps(std::string_view smaps) {
  std::vector<Mapping> mappings;
  std::size_t at = 0;
  while (at < smaps.size()) {
    std::size_t end = smaps.find('\n', at);
    if (end == std::string_view::npos) end = smaps.size();
    const std::string_view line = smaps.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const char first = line.front();
    if ((first >= '0' && first <= '9') || (first >= 'a' && first <= 'f')) {
      std::optional<Mapping> mapping = parseMappingHeader(line);
      if (!mapping) return std::nullopt;
      mappings.push_back(std::move(*mapping));
    } else if (line.starts_with("Anonymous:")) {
      if (mappings.empty()) return std::nullopt;
      std::string_view rest = line.substr(10);
      const std::string_view number = nextToken(rest);
      std::uint64_t kib = 0;
      if (!parseNumber(number, kib) || nextToken(rest) != "kB") return std::nullopt;
      mappings.back().anonymousKiB = kib;
    }
  }
  return mappings;
}

std::optional<std::string> integrityProblem(const ProcessHandle& process, CodeAllowances allowances) noexcept {
  try {
    if (auto problem = dumpableProblem(process)) return problem;
    if (auto problem = namespaceProblem(process)) return problem;
    if (auto problem = threadProblem(process, true)) return problem;
    const bool secure = secureStart(process.read("auxv", kMaxAuxvBytes));
    if (auto name = forbiddenEnvironmentVariable(process.read("environ", kMaxEnvironmentBytes), secure)) {
      return "the process's environment sets " + *name;
    }
    if (auto problem = mappingProblem(process, allowances)) return problem;
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(kCannotExamineProcess) + ": " + e.what();
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::string(kCannotExamineProcess);
  }
}

std::optional<std::string> tamperingProblem(const ProcessHandle& process) noexcept {
  try {
    if (auto problem = dumpableProblem(process)) return problem;
    return threadProblem(process, false);
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::string(kCannotExamineProcess);
  }
}

}  // namespace zelkakiv::process
