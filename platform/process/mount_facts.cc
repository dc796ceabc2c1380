#include "platform/process/mount_facts.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>

#include "platform/posix/interrupt_retry.h"
#include "platform/posix/unique_fd.h"
#include "platform/process/kernel_paths.h"
#include "platform/process/mount_uapi.h"

namespace zelkakiv::process {
namespace {

// Room for the fixed part and a file system type's name.
constexpr std::size_t kStatmountBuffer = 1024;
// mountinfo is read this much at a time, and each piece searched before the
// next is asked for: the kernel's cost grows with what it has to print.
constexpr std::size_t kMountinfoChunk = 16384;

std::optional<std::uint64_t> mountIdOf(int file, unsigned mask) {
  struct statx sx {};
  if (retryOnInterrupt([&] { return ::statx(file, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, mask, &sx); }) != 0) {
    return std::nullopt;
  }
  if ((sx.stx_mask & mask) != mask) return std::nullopt;
  return sx.stx_mnt_id;
}

// This process's own mount namespace, looked at once: it never changes.
std::optional<std::pair<dev_t, ino_t>> ownNamespace() {
  static const std::optional<std::pair<dev_t, ino_t>> own = []() -> std::optional<std::pair<dev_t, ino_t>> {
    struct stat mine {};
    if (::fstatat(procRoot(), "self/ns/mnt", &mine, 0) != 0) return std::nullopt;
    return std::pair{mine.st_dev, mine.st_ino};
  }();
  return own;
}

// The mount namespace's id when it is not this process's own; 0 for ours.
std::optional<std::uint64_t> foreignNamespaceId(const ProcessHandle& process) {
  UniqueFd theirs(retryOnInterrupt([&] { return ::openat(process.directory(), "ns/mnt", O_RDONLY | O_CLOEXEC); }));
  if (!theirs) return std::nullopt;
  struct stat their {};
  const std::optional<std::pair<dev_t, ino_t>> mine = ownNamespace();
  if (!mine || ::fstat(theirs.get(), &their) != 0) return std::nullopt;
  if (mine->second == their.st_ino && mine->first == their.st_dev) return 0;
  std::uint64_t id = 0;
  if (::ioctl(theirs.get(), uapi::kNsGetMntnsId, &id) != 0 || id == 0) return std::nullopt;
  return id;
}

long statmount(std::uint64_t mountId, std::uint64_t namespaceId, void* buffer, std::size_t size) {
  uapi::MntIdReq request{};
  request.size = namespaceId != 0 ? uapi::kMntIdReqSizeVer1 : uapi::kMntIdReqSizeVer0;
  request.mntId = mountId;
  request.param = uapi::kStatmountSbBasic | uapi::kStatmountFsType;
  request.mntNsId = namespaceId;
  return ::syscall(uapi::kStatmountSyscall, &request, buffer, size, 0);
}

std::optional<MountFacts> factsByStatmount(std::uint64_t mountId, std::uint64_t namespaceId) {
  alignas(8) std::array<char, kStatmountBuffer> buffer{};
  if (statmount(mountId, namespaceId, buffer.data(), buffer.size()) != 0) return std::nullopt;
  uapi::Statmount fixed{};
  std::memcpy(&fixed, buffer.data(), sizeof fixed);
  const std::uint64_t needed = uapi::kStatmountSbBasic | uapi::kStatmountFsType;
  if ((fixed.mask & needed) != needed || fixed.size > buffer.size() || fixed.size <= sizeof fixed) return std::nullopt;
  const std::size_t start = sizeof fixed + fixed.fsType;
  if (start >= fixed.size) return std::nullopt;
  const char* type = buffer.data() + start;
  const std::size_t length = ::strnlen(type, fixed.size - start);
  if (length == 0 || start + length >= fixed.size) return std::nullopt;
  return MountFacts{std::string(type, length), ::makedev(fixed.sbDevMajor, fixed.sbDevMinor)};
}

// Whether statmount answers for this process's own root, with a unique mount
// id as statx reports it.
bool statmountWorks() {
  if (kernelPathsForcedOlder()) return false;
  UniqueFd root(::open("/", O_PATH | O_CLOEXEC));
  if (!root) return false;
  const std::optional<std::uint64_t> id = mountIdOf(root.get(), uapi::kStatxMntIdUnique);
  return id && factsByStatmount(*id, 0).has_value();
}

std::optional<MountFacts> factsFromLine(std::string_view line) {
  // "id parent major:minor root point options [optional fields] - type source super"
  std::size_t at = 0;
  std::string_view fields[3];
  for (std::string_view& field : fields) {
    const std::size_t end = line.find(' ', at);
    if (end == std::string_view::npos) return std::nullopt;
    field = line.substr(at, end - at);
    at = end + 1;
  }
  const std::size_t colon = fields[2].find(':');
  unsigned major = 0;
  unsigned minor = 0;
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view majorText = fields[2].substr(0, colon);
  const std::string_view minorText = fields[2].substr(colon + 1);
  if (std::from_chars(majorText.data(), majorText.data() + majorText.size(), major).ptr !=
          majorText.data() + majorText.size() ||
      std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor).ptr !=
          minorText.data() + minorText.size() ||
      majorText.empty() || minorText.empty()) {
    return std::nullopt;
  }
  // The optional fields end at a lone "-"; the type follows it.
  const std::size_t separator = line.find(" - ");
  if (separator == std::string_view::npos) return std::nullopt;
  std::string_view tail = line.substr(separator + 3);
  const std::string_view type = tail.substr(0, tail.find(' '));
  if (type.empty()) return std::nullopt;
  return MountFacts{std::string(type), ::makedev(major, minor)};
}

bool lineHasId(std::string_view line, std::uint64_t mountId) {
  std::uint64_t id = 0;
  const std::string_view first = line.substr(0, line.find(' '));
  const auto [end, error] = std::from_chars(first.data(), first.data() + first.size(), id);
  return error == std::errc() && end == first.data() + first.size() && !first.empty() && id == mountId;
}

// Reads the process's mountinfo piece by piece until the mount's line is
// whole, and never more than kMaxMountinfoBytes.
std::optional<MountFacts> factsFromMountinfo(const ProcessHandle& process, std::uint64_t mountId) {
  UniqueFd file(retryOnInterrupt(
      [&] { return ::openat(process.directory(), "mountinfo", O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC); }));
  if (!file) return std::nullopt;
  std::string pending;
  std::size_t total = 0;
  std::array<char, kMountinfoChunk> buffer{};
  for (;;) {
    const ssize_t n = retryOnInterrupt([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    if (total > kMaxMountinfoBytes) return std::nullopt;
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t end; (end = pending.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string_view line(pending.data() + at, end - at);
      if (lineHasId(line, mountId)) return factsFromLine(line);
    }
    pending.erase(0, at);
  }
  if (!pending.empty() && lineHasId(pending, mountId)) return factsFromLine(pending);
  return std::nullopt;
}

}  // namespace

MountLookup mountLookup() noexcept {
  static const MountLookup decided = statmountWorks() ? MountLookup::statmount : MountLookup::mountinfo;
  return decided;
}

bool ProcessMounts::byStatmount() noexcept {
  if (mountLookup() != MountLookup::statmount) return false;
  if (!namespaceKnown_) {
    try {
      namespaceId_ = foreignNamespaceId(process_);
    } catch (...) {  // must not throw: what cannot be examined is not believed
      namespaceId_.reset();
    }
    namespaceKnown_ = true;
  }
  // A kernel with statmount but not another namespace's (6.8 to 6.10)
  // still has the process's mountinfo.
  return namespaceId_.has_value();
}

unsigned ProcessMounts::mountIdMask() noexcept {
  return byStatmount() ? uapi::kStatxMntIdUnique : static_cast<unsigned>(STATX_MNT_ID);
}

std::optional<MountFacts> ProcessMounts::ofId(std::uint64_t mountId) noexcept {
  try {
    for (const auto& [known, facts] : seen_) {
      if (known == mountId) return facts;
    }
    std::optional<MountFacts> facts =
        byStatmount() ? factsByStatmount(mountId, *namespaceId_) : factsFromMountinfo(process_, mountId);
    seen_.emplace_back(mountId, facts);
    return facts;
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

std::optional<MountFacts> ProcessMounts::of(int file) noexcept {
  const std::optional<std::uint64_t> id = mountIdOf(file, mountIdMask());
  if (!id) return std::nullopt;
  return ofId(*id);
}

std::optional<MountFacts> mountFactsInMountinfo(std::string_view mountinfo, std::uint64_t mountId) {
  std::size_t at = 0;
  while (at < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', at);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(at, end - at);
    at = end + 1;
    if (lineHasId(line, mountId)) return factsFromLine(line);
  }
  return std::nullopt;
}

}  // namespace zelkakiv::process
