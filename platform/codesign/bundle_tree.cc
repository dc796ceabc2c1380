#include "platform/codesign/bundle_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "platform/codesign/code_signature_error.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/directory_listing.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/populate.h"
#include "platform/posix/system_error.h"
#include "platform/posix/tree_walk.h"

namespace zelkakiv::codesign {

namespace {

constexpr int kMaxDepth = 64;

// The entries of one bundle directory, sorted by name so that a walk visits
// them in the same order on every file system; at most kMaxBundleEntries are
// read.
std::vector<DirectoryEntry> listBundleDirectory(int dirFd) {
  std::vector<DirectoryEntry> entries;
  try {
    entries = listDirectory(dirFd, "cannot read a bundle directory", kMaxBundleEntries);
  } catch (const std::system_error& e) {
    if (e.code().value() == E2BIG) throw CodeSignatureError("bundle has too many entries");
    throw;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The bundle walk on the one tree walker (tree_walk.h): directories are
// entered through it, so a link or a file put in a directory's place is never
// followed, the descriptors held stay bounded however deep the bundle, and the
// way back up is proven. Each level is listed sorted and capped.
class Walker {
 public:
  Walker(UniqueFd top, const std::function<void(WalkedEntry&)>& visit, FileOpening opening)
      : visit_(visit), opening_(opening) {
    // The walk's own descriptor of the bundle, which visited files may outlive.
    UniqueFd shared = duplicateDescriptor(top.get());
    if (!shared) throwErrno("cannot read a bundle directory");
    held_.push_back(std::make_shared<const UniqueFd>(std::move(shared)));
    prefixes_.push_back(0);
    walk_.emplace(std::move(top), "bundle", std::function<void(int)>(), listBundleDirectory);
  }

  void run() {
    walk_->listTop();
    for (;;) {
      const DirectoryEntry* next = walk_->next();
      if (next == nullptr) {
        if (walk_->depth() == 0) return;
        walk_->leave();
        held_.pop_back();
        prefixes_.pop_back();
        continue;
      }
      if (++count_ > kMaxBundleEntries) throw CodeSignatureError("bundle has too many entries");
      const DirectoryEntry listed = *next;  // entering a directory ends the pointer's life
      const std::size_t prefix = prefixes_.back();
      path_.resize(prefix);
      if (prefix != 0) path_.push_back('/');
      path_.append(listed.name);
      if (path_.size() > kMaxRelativePath) throw CodeSignatureError("bundle holds a path that is too long");
      if (walk_->depth() == 1 && walk_->name() == kContentsDirectory && listed.name == kSignatureDirectory) continue;
      if (!visitListed(listed)) visitExamined(listed.name);
    }
  }

 private:
  // The quick way: the name is opened as the type the listing reports and
  // judged by what was opened. False when the name is not of that type (any
  // more), or the listing did not say: the careful way then decides.
  bool visitListed(const DirectoryEntry& listed) {
    const char* name = listed.name.c_str();
    if (listed.type == DT_DIR) {
      // O_DIRECTORY | O_NOFOLLOW inside the walker: whatever is entered is a
      // real directory.
      try {
        walk_->enter(listed.name);
      } catch (const WalkError& e) {
        if (e.step() == WalkError::Step::open && e.code().value() != EXDEV) return false;
        throw;
      }
      enteredDirectory();
      return true;
    }
    if (listed.type == DT_REG && opening_ == FileOpening::byVisitor) {
      entry_.type = EntryType::file;
      entry_.path = path_;
      entry_.file.reset();
      entry_.size = 0;
      entry_.directory = heldDirectory();
      entry_.name = listed.name;
      visit_(entry_);
      entry_.directory.reset();
      return true;
    }
    if (listed.type == DT_REG) {
      ListedFile opened = openListedFile(walk_->current(), name);
      if (!opened.file) return false;
      visitFile(std::move(opened.file), opened.examined);
      return true;
    }
    if (listed.type == DT_LNK) {
      // readlinkat fails on anything but a link.
      return readLink(name);
    }
    return false;
  }

  void visitExamined(const std::string& name) {
    const int dirFd = walk_->current();
    struct stat seen {};
    if (::fstatat(dirFd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) throwErrno("cannot examine " + path_);
    if (S_ISDIR(seen.st_mode)) {
      try {
        walk_->enter(name);
      } catch (const WalkError& e) {
        if (e.step() == WalkError::Step::reopen || e.code().value() == EXDEV) throw;
        throw CodeSignatureError("bundle changed while it was examined: " + path_);
      }
      struct stat opened {};
      if (::fstat(walk_->current(), &opened) != 0 || !sameObject(seen, opened)) {
        throw CodeSignatureError("bundle changed while it was examined: " + path_);
      }
      enteredDirectory();
    } else if (S_ISREG(seen.st_mode)) {
      UniqueFd file(::openat(dirFd, name.c_str(), kFileFlags));
      struct stat opened {};
      if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !sameObject(seen, opened)) {
        throw CodeSignatureError("bundle changed while it was examined: " + path_);
      }
      visitFile(std::move(file), opened);
    } else if (S_ISLNK(seen.st_mode)) {
      if (!readLink(name.c_str())) throwErrno("cannot read the link " + path_);
    } else {
      throw CodeSignatureError("bundle holds a special file: " + path_);
    }
  }

  // The walk has just entered (and listed) the directory at path_.
  void enteredDirectory() {
    held_.emplace_back();
    prefixes_.push_back(path_.size());
    if (walk_->depth() > kMaxDepth) throw CodeSignatureError("bundle is nested too deeply");
    entry_.type = EntryType::directory;
    entry_.path = path_;
    entry_.file.reset();
    visit_(entry_);
  }

  // The innermost directory as a descriptor that visited files may outlive:
  // made once a level, when a file there is first left to the visitor.
  const std::shared_ptr<const UniqueFd>& heldDirectory() {
    std::shared_ptr<const UniqueFd>& held = held_.back();
    if (!held) {
      UniqueFd copy = duplicateDescriptor(walk_->current());
      if (!copy) throwErrno("cannot read a bundle directory");
      held = std::make_shared<const UniqueFd>(std::move(copy));
    }
    return held;
  }

  void visitFile(UniqueFd file, const struct stat& opened) {
    entry_.type = EntryType::file;
    entry_.path = path_;
    entry_.file = std::move(file);
    entry_.size = static_cast<std::uint64_t>(opened.st_size);
    visit_(entry_);
    entry_.file.reset();
  }

  // False (errno set) when the name is not a link.
  bool readLink(const char* name) {
    char target[kMaxRelativePath + 1];
    const ssize_t n = ::readlinkat(walk_->current(), name, target, sizeof target);
    if (n < 0) return false;
    entry_.linkTarget.assign(target, static_cast<std::size_t>(n));
    if (!isContainedLinkTarget(path_, entry_.linkTarget))
      throw CodeSignatureError("bundle holds a link that leaves it: " + path_);
    entry_.type = EntryType::symlink;
    entry_.path = path_;
    entry_.file.reset();
    visit_(entry_);
    return true;
  }

  const std::function<void(WalkedEntry&)>& visit_;
  const FileOpening opening_;
  std::optional<TreeWalk> walk_;
  std::vector<std::shared_ptr<const UniqueFd>> held_;  // a level's descriptor for files left to the visitor
  std::vector<std::size_t> prefixes_;                  // the length of each level's own path in path_
  std::size_t count_ = 0;
  std::string path_;   // one buffer for the whole walk
  WalkedEntry entry_;  // one for the whole walk: its strings keep their buffers
};

}  // namespace

void walkBundle(int rootFd, const std::function<void(WalkedEntry&)>& visit, FileOpening opening) {
  UniqueFd top = duplicateDescriptor(rootFd);
  if (!top) throwErrno("cannot read a bundle directory");
  Walker(std::move(top), visit, opening).run();
}

ListedFile openListedFile(int dirFd, const char* name) {
  // O_NONBLOCK: should the name have become a FIFO since it was listed, the
  // open must not hang; fstat then tells.
  ListedFile listed;
  listed.file = UniqueFd(::openat(dirFd, name, kFileFlags));
  if (!listed.file || ::fstat(listed.file.get(), &listed.examined) != 0) {
    listed.error = errno;  // before the close, which may change it
    listed.file.reset();
    return listed;
  }
  if (!S_ISREG(listed.examined.st_mode)) {
    listed.file.reset();
    listed.notRegular = true;
  }
  return listed;
}

UniqueFd openBeneath(int rootFd, const std::string& path, int flags) {
  if (!isPlainRelativePath(path)) throwSystemError(EINVAL, "unsafe relative path " + path);
  std::vector<std::string> directories = pathComponents(path);
  const std::string last = std::move(directories.back());
  directories.pop_back();
  PathWalk walk = walkBelow(rootFd, directories);
  if (!walk) throwSystemError(walk.error, "cannot open " + path);
  UniqueFd opened(
      retryOnInterrupt([&] { return ::openat(walk.directory.get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC); }));
  if (!opened) throwErrno("cannot open " + path);
  return opened;
}

std::string readBundleFile(int dirFd, const std::string& name, std::size_t maxSize, std::size_t spare) {
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) throwErrno("cannot open " + name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throwErrno("cannot examine " + name);
  if (!S_ISREG(st.st_mode)) throw CodeSignatureError(name + " is not a regular file");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxSize)
    throw CodeSignatureError(name + " is too large");
  // Read straight into the result, asking for one byte more than the size
  // examined, so that a file that has grown since is noticed.
  const auto expected = static_cast<std::size_t>(st.st_size);
  BoundedRead read =
      readAtMost(fd.get(), maxSize + 1, {.reserve = expected + 1 + spare, .chunk = expected + 1, .prefault = true});
  if (read.error != 0) throwSystemError(read.error, "cannot read " + name);
  if (read.data.size() > maxSize) throw CodeSignatureError(name + " is too large");
  return std::move(read.data);
}

}  // namespace zelkakiv::codesign
