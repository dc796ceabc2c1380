/*
 * Looks up a group's number in the group file and gives it out only if no entry in either file
 * grants that group to a user. The group file is read completely first, then the password file is
 * scanned for users whose primary group it is. Doubt of any kind, from an unreadable file to a
 * failed allocation, ends in nullopt.
 */
#include "platform/codesign/exec_group.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace zelkakiv::BuildIdentity {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Entries longer than this are not the system's own.
constexpr std::size_t kEntryBuffer = 1 << 16;

// The file, when it is a regular file that only root can change.
File openRootsFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Owner and mode are checked on the open descriptor, so they belong to the very file that is
  // read. Mode 0644 passes, since 0644 & 022 is 0; 0664 leaves 020 and is refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    ::close(fd);
    return nullptr;
  }
  File file(::fdopen(fd, "re"));
  // Once fdopen succeeds the stream owns the descriptor, so it is closed by hand only on failure.
  if (!file) ::close(fd);
  return file;
}

}  // namespace

std::optional<gid_t> execGroupFromDatabase(const std::string& name, const std::string& groupFile,
                                           const std::string& passwdFile) noexcept {
  try {
    std::vector<char> buffer(kEntryBuffer);
    const File groups = openRootsFile(groupFile);
    if (!groups) return std::nullopt;
    // Only numbers and flags are kept, as the strings of an entry lie in the buffer that the next
    // read overwrites.
    struct Entry {
      gid_t gid;
      bool named;
      bool hasMembers;
    };
    std::vector<Entry> entries;
    for (;;) {
      group entry{};
      group* read = nullptr;
      const int rc = ::fgetgrent_r(groups.get(), &entry, buffer.data(), buffer.size(), &read);
      if (rc == ENOENT) break;
      if (rc != 0 || read == nullptr) return std::nullopt;  // an entry too long, or a read error
      entries.push_back({entry.gr_gid, name == entry.gr_name, entry.gr_mem != nullptr && entry.gr_mem[0] != nullptr});
    }
    std::optional<gid_t> found;
    for (const Entry& e : entries) {
      if (!e.named) continue;
      // Repeated entries for the name are accepted as long as they agree on the number.
      if (found && *found != e.gid) return std::nullopt;
      found = e.gid;
    }
    if (!found || *found == kNoExecGroup) return std::nullopt;
    // Members are checked by number, not name, since another group name may share the number and
    // list members of its own.
    for (const Entry& e : entries) {
      if (e.gid == *found && e.hasMembers) return std::nullopt;
    }

    const File users = openRootsFile(passwdFile);
    if (!users) return std::nullopt;
    for (;;) {
      passwd entry{};
      passwd* read = nullptr;
      const int rc = ::fgetpwent_r(users.get(), &entry, buffer.data(), buffer.size(), &read);
      if (rc == ENOENT) break;
      if (rc != 0 || read == nullptr) return std::nullopt;
      if (entry.pw_gid == *found) return std::nullopt;
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;  // allocation failure
  }
}

}  // namespace zelkakiv::BuildIdentity
