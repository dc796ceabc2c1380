#include "helper/staging/seal_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "helper/staging/directory_chain.h"
#include "helper/staging/directory_listing.h"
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
bool sealEntry(int directory, const std::string& name, const PathOf& pathOf,
               const std::string& allowedRoot) {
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
  if (::fchownat(directory, name.c_str(), 0, 0, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fchmodat(directory, name.c_str(), st.st_mode & 0755, 0) != 0) {
    throw HelperFailure::rejected(kCannotSeal);
  }
  return isDirectory;
}

UniqueFd openParent(const std::string& path, std::string& leaf) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash + 1 == path.size()) {
    throw HelperFailure::rejected(kCannotStat);
  }
  leaf = path.substr(slash + 1);
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw HelperFailure::rejected(kCannotStat);
  return fd;
}

}  // namespace

void sealTree(const std::string& path, const std::string& allowedRoot) {
  std::string leaf;
  UniqueFd parent = openParent(path, leaf);
  if (!sealEntry(parent.get(), leaf, [&] { return path; }, allowedRoot)) return;

  // Changes go relative to the parent's descriptor; DirectoryChain bounds the
  // descriptors a deep tree can take, and the explicit stack bounds recursion.
  // Each level keeps only its own name: a full path per level would cost memory
  // in the square of the depth, so a path is built only for a link.
  DirectoryChain chain(std::move(parent), "staged input");
  struct Pending {
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Pending> stack;
  auto enter = [&](const std::string& name) {
    chain.enter(name);
    stack.push_back(Pending{name, listDirectory(chain.current(), "cannot list staged directory"), 0});
  };
  auto pathOfChild = [&](const std::string& name) {
    std::string childPath = path;  // stack[0] is the staged copy itself
    for (std::size_t level = 1; level < stack.size(); ++level) {
      childPath += "/" + stack[level].name;
    }
    return childPath + "/" + name;
  };
  enter(leaf);
  while (!stack.empty()) {
    Pending& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      chain.leave();
      continue;
    }
    const std::string name = top.names[top.next++];
    if (sealEntry(chain.current(), name, [&] { return pathOfChild(name); }, allowedRoot)) {
      enter(name);
    }
  }
}

}  // namespace zelkakiv
