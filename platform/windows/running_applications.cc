#include "platform/windows/running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/codesign/static_code.h"
#include "platform/posix/directory_listing.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::windows {

namespace {

bool parsePid(const char* name, pid_t& pid) {
  const std::string_view text(name);
  if (text.empty() || text.front() < '1' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  return ec == std::errc() && end == text.data() + text.size();
}

// The identifier in the process's executable's embedded Info.plist. The image
// is read through /proc/<pid>/exe, the very file the process runs, whatever
// its path was; the section and the list are read within fixed bounds.
std::string bundleIdentifierOf(int procFd, pid_t pid) {
  const std::string exe = std::to_string(pid) + "/exe";
  const UniqueFd file(::openat(procFd, exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return {};
  return codesign::embeddedBundleIdentifier(file.get());
}

// The file name of the process's executable, as /proc/<pid>/exe names it; a
// program replaced on disk while it runs (an upgrade) keeps its name.
std::string executableNameOf(int procFd, pid_t pid) {
  const std::string exe = std::to_string(pid) + "/exe";
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(procFd, exe.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  std::string_view path(target, static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The processes for which `matches(procFd, pid)` holds, ascending.
template <typename Matches>
std::vector<pid_t> processesWhere(Matches matches) {
  std::vector<pid_t> pids;
  const UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return pids;
  std::vector<DirectoryEntry> entries;
  try {
    entries = listDirectory(procFd.get(), "cannot list /proc");
  } catch (const std::system_error&) {
    return pids;
  }
  for (const DirectoryEntry& entry : entries) {
    pid_t pid = 0;
    if (!parsePid(entry.name.c_str(), pid)) continue;
    if (matches(procFd.get(), pid)) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace

std::vector<pid_t> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
  if (bundleIdentifier.empty()) return {};
  return processesWhere([&](int procFd, pid_t pid) { return bundleIdentifierOf(procFd, pid) == bundleIdentifier; });
}

std::vector<pid_t> runningProcessesOfExecutables(const std::vector<std::string_view>& fileNames) {
  if (fileNames.empty()) return {};
  return processesWhere([&](int procFd, pid_t pid) {
    const std::string name = executableNameOf(procFd, pid);
    return !name.empty() && std::find(fileNames.begin(), fileNames.end(), name) != fileNames.end();
  });
}

}  // namespace zelkakiv::windows
