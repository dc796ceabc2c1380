#include "helper/staging/seal_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/posix/path_text.h"
#include "platform/posix/tree_walk.h"
#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

namespace zelkakiv {

namespace {

constexpr const char* kCannotStat = "cannot stat staged input";
constexpr const char* kDanglingOrLooping = "input does not exist or contains a cyclic link";
constexpr const char* kEscaping = "staged input contains an escaping or cyclic symlink";
constexpr const char* kCannotSeal = "cannot seal staged input permissions";
constexpr const char* kSpecial = "staged input contains a special file or shared hard link";

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

// A link stays only when everything it leads to is inside the copy: once the
// copy is installed, a link out of it would let whoever controls the target
// change what the bundle contains.
void checkLink(const std::string& path, const std::string& allowedRoot) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) throw HelperFailure::rejected(kDanglingOrLooping);
  const std::string target(resolved.get());
  const std::string inside = allowedRoot + "/";
  if (target.compare(0, inside.size(), inside) != 0 || target == path) {
    throw HelperFailure::rejected(kEscaping);
  }
}

// Seals one entry found as `name` in `directory`; pathOf() gives the entry's
// path, which only a link needs. True when it is a directory whose children
// are still to be sealed.
template <class PathOf>
bool sealEntry(int directory, const std::string& name, const PathOf& pathOf, const std::string& allowedRoot) {
  // This one status read decides what the entry is and the mode it gets. The
  // staging directory is private to root, so nobody can swap the entry between
  // this read and the changes below.
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    throw HelperFailure::rejected(kCannotStat);
  }
  if (S_ISLNK(st.st_mode)) {
    checkLink(pathOf(), allowedRoot);
    return false;  // left as it is; never descended through
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (!isDirectory && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
    // A second hard link is a second name that another process may hold open
    // or reach outside the copy; devices, pipes and sockets are no bundle content.
    throw HelperFailure::rejected(kSpecial);
  }
  // The copy makes most entries root's with sealed modes already: those are
  // left as they are, which is what the two changes would make them.
  const mode_t sealed = st.st_mode & 0755;
  if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == sealed) return isDirectory;
  if (::fchownat(directory, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(directory, name.c_str(), sealed, 0) != 0) {
    throw HelperFailure::rejected(kCannotSeal);
  }
  return isDirectory;
}

UniqueFd openParent(const std::string& path, std::string& leaf) {
  leaf = lastPathComponent(path);
  const std::string parent = parentPath(path);
  if (!isSingleName(leaf) || parent.empty()) throw HelperFailure::rejected(kCannotStat);
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw HelperFailure::rejected(kCannotStat);
  return fd;
}

}  // namespace

void sealTree(const std::string& path, const std::string& allowedRoot) {
  std::string leaf;
  UniqueFd parent = openParent(path, leaf);
  const auto topPath = [&] { return path; };
  if (!sealEntry(parent.get(), leaf, topPath, allowedRoot)) return;

  // Changes go relative to the parent's descriptor; the tree walker bounds the
  // descriptors a deep tree can take, and its explicit stack bounds recursion.
  // Each level keeps only its own name: a full path per level would cost memory
  // in the square of the depth, so a path is built only for a link.
  TreeWalk walk(std::move(parent), "staged input");
  walk.enter(leaf);
  while (walk.depth() > 0) {
    const DirectoryEntry* entry = walk.next();
    if (entry == nullptr) {
      walk.leave();
      continue;
    }
    const std::string name = entry->name;
    // relativePath starts with the leaf, which `path` already names.
    const auto pathOf = [&] { return path + walk.relativePath(name).substr(leaf.size()); };
    if (sealEntry(walk.current(), name, pathOf, allowedRoot)) {
      walk.enter(name);
    }
  }
}

}  // namespace zelkakiv
