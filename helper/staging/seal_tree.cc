#include "helper/staging/seal_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <cerrno>

#include "platform/posix/descriptors.h"
#include "platform/posix/path_text.h"
#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

namespace zelkakiv {

namespace {

// Resolves `relative` (a path inside the copy, from its top) beneath the
// copy's top directory: an absolute link, or a ".." above the top, ends the
// resolution with EXDEV before anything outside the copy is looked at. A link
// stays only when everything it leads to is inside the copy: once the copy is
// installed, a link out of it would let whoever controls the target change
// what the bundle contains.
void checkLink(int top, const std::string& relative) {
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  UniqueFd target;
  for (int attempt = 0; attempt < 8 && !target; ++attempt) {
    target.reset(static_cast<int>(::syscall(SYS_openat2, top, relative.c_str(), &how, sizeof how)));
    if (!target && errno != EAGAIN && errno != EINTR) break;
  }
  if (!target) {
    if (errno == EXDEV) throw HelperFailure::rejected(RefusalCode::stagedInputEscapingLink);
    throw HelperFailure::rejected(RefusalCode::inputMissingOrCyclic);
  }
  struct stat reached {};
  struct stat root {};
  if (::fstat(target.get(), &reached) != 0 || ::fstat(top, &root) != 0)
    throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);
  // A link to the copy's top is not inside it.
  if (reached.st_dev == root.st_dev && reached.st_ino == root.st_ino)
    throw HelperFailure::rejected(RefusalCode::stagedInputEscapingLink);
}

// Seals one entry found as `name` in `directory`; linkCheck() judges a link.
// True when it is a directory whose children are still to be sealed.
template <class LinkCheck>
bool sealEntry(int directory, const std::string& name, const LinkCheck& linkCheck) {
  // This one status read decides what the entry is and the mode it gets. The
  // staging directory is private to root, so nobody can swap the entry between
  // this read and the changes below.
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);
  }
  if (S_ISLNK(st.st_mode)) {
    linkCheck();
    return false;  // left as it is; never descended through
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (!isDirectory && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
    // A second hard link is a second name that another process may hold open
    // or reach outside the copy; devices, pipes and sockets are no bundle content.
    throw HelperFailure::rejected(RefusalCode::stagedInputSpecialFile);
  }
  // The copy makes most entries root's with sealed modes already: those are
  // left as they are, which is what the two changes would make them.
  const mode_t sealed = st.st_mode & 0755;
  if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == sealed) return isDirectory;
  if (::fchownat(directory, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(directory, name.c_str(), sealed, 0) != 0) {
    throw HelperFailure::rejected(RefusalCode::stagedInputUnsealable);
  }
  return isDirectory;
}

}  // namespace

void sealTree(int directory, const std::string& name) {
  if (!isSingleName(name)) throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);
  // The staged item itself being a link can lead nowhere strictly inside itself.
  if (!sealEntry(directory, name, [] { throw HelperFailure::rejected(RefusalCode::stagedInputEscapingLink); })) return;

  UniqueFd top(::openat(directory, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top) throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);
  UniqueFd start = duplicateDescriptor(directory);
  if (!start) throw HelperFailure::rejected(RefusalCode::stagedInputUnstatable);

  // Changes go relative to the directory's descriptor; the tree walker bounds
  // the descriptors a deep tree can take, and its explicit stack bounds
  // recursion. Each level keeps only its own name: a full path per level would
  // cost memory in the square of the depth, so a path is built only for a link.
  TreeWalk walk(std::move(start), "staged input");
  walk.enter(name);
  while (walk.depth() > 0) {
    const DirectoryEntry* entry = walk.next();
    if (entry == nullptr) {
      walk.leave();
      continue;
    }
    const std::string child = entry->name;
    // relativePath starts with the copy's own name and a slash.
    const auto linkCheck = [&] { checkLink(top.get(), walk.relativePath(child).substr(name.size() + 1)); };
    if (sealEntry(walk.current(), child, linkCheck)) {
      walk.enter(child);
    }
  }
}

}  // namespace zelkakiv
