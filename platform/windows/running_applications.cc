#include "platform/windows/running_applications.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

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

}  // namespace

std::vector<pid_t> runningApplicationsWithBundleIdentifier(std::string_view bundleIdentifier) {
  std::vector<pid_t> pids;
  if (bundleIdentifier.empty()) return pids;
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
    if (bundleIdentifierOf(procFd.get(), pid) == bundleIdentifier) pids.push_back(pid);
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace zelkakiv::windows
