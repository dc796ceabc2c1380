#include "helper/security/redirected_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "helper/security/plugin_roots.h"
#include "helper/security/trusted_directory.h"
#include "platform/posix/descriptors.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/path_text.h"
#include "platform/posix/system_error.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {
namespace {

// As many links as one resolution may pass before it counts as a loop: the
// kernel's limit, and the C library's for realpath.
constexpr int kMaxLinks = 40;

// One entry below a directory, opened without following it. A directory comes
// back readable when it can be read; anything else (or a directory that
// cannot be read) as an O_PATH descriptor of the entry itself, which is enough
// to tell its type and owner and to read a link's text.
struct Entry {
  UniqueFd fd;
  struct stat st {};
  int error = 0;      // the entry could not be opened or examined
  int readError = 0;  // a directory that could not be opened for reading
  explicit operator bool() const noexcept { return error == 0; }
  bool isDirectory() const noexcept { return S_ISDIR(st.st_mode); }
};

Entry openEntry(int parent, const std::string& name) {
  Entry entry;
  // O_DIRECTORY also mounts an automounted directory, as a path lookup would.
  entry.fd.reset(retryOnInterrupt(
      [&] { return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!entry.fd) {
    // A link or a file (ENOTDIR, or ELOOP for a link on some systems), or a
    // directory that may not be read: looked at without opening it.
    if (errno != ENOTDIR && errno != ELOOP && errno != EACCES) {
      entry.error = errno;
      return entry;
    }
    entry.readError = errno;
    entry.fd.reset(retryOnInterrupt([&] { return ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC); }));
    if (!entry.fd) {
      entry.error = errno;
      return entry;
    }
  }
  if (::fstat(entry.fd.get(), &entry.st) != 0) entry.error = errno;
  return entry;
}

// The text of the link open as `link` (O_PATH), exactly as written.
std::string readLinkText(int link, const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(link, "", buffer.data(), buffer.size());
    if (n < 0) throwErrno("cannot read link " + path);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 20)) throwSystemError(ENAMETOOLONG, "cannot read link " + path);
    buffer.resize(buffer.size() * 2);
  }
}

std::string childPath(const std::string& directory, const std::string& name) {
  if (name == ".") return directory;
  if (name == "..") return parentPath(directory);
  return joinPath(directory, name);
}

// A link met on the given path, followed only once it has proved safe. Its
// target is judged as requireTrustedDirectoryPath judges a path: "/", then each
// directory its text walks through, a link inside the text ending that walk.
struct FollowedLink {
  std::string prefix;  // the given path up to the link, naming it to the user
  std::string target;  // its text, made absolute against the real directory holding it
  std::string walked;  // the target as walked so far
  bool judging = true;
  std::optional<HelperFailure> walkFailure;
  std::optional<HelperFailure> refusal;

  void record(std::optional<HelperFailure> found) {
    if (judging && !refusal && found) refusal = std::move(found);
  }
  void stop(HelperFailure failure) {
    if (judging) walkFailure = std::move(failure);
    judging = false;
  }
};

// One component still to walk; `link` is the index of the followed link whose
// resolution it belongs to, or none for a component of the given path.
struct Step {
  std::string name;
  std::optional<std::size_t> link;
};

// A directory on the way that create mode may have to widen (a restricted
// plug-in ancestor), kept open so the one judged is the one changed.
struct Passed {
  UniqueFd fd;
  bool namedByGivenPath = false;
};

// The chase along the given path: every step is relative to the descriptor of
// the one before, and a link is read through a descriptor of the link itself,
// so each directory and link is judged as the very object the walk goes on
// from. The refusals keep the order in which the folder is explained to the
// user: what stops the walk (a folder that cannot be inspected, a link that
// leads nowhere, a blocking file) at once; then, when a link was followed, a
// link or directory on the given path that others could change; an access
// list on a directory of the given path; each link's target in turn; and
// finally whatever opening the folder itself meets.
class Chase {
 public:
  Chase(const std::string& path, OpenDirectory mode) : path_(path), mode_(mode) {}

  UniqueFd run() {
    root_.reset(retryOnInterrupt([] { return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!root_) throw HelperFailure::rejected(RefusalCode::filesystemRootUnopenable);
    rootRefusal_ = trustedPathRefusal(judgeDirectory(root_.get()), "/", "/");
    at_ = duplicateDescriptor(root_.get());
    if (!at_) throwErrno("cannot duplicate the root descriptor");

    std::vector<std::string> given = pathComponents(path_);
    for (std::string& name : given) todo_.push_back({std::move(name), std::nullopt});
    std::vector<std::string> tail;
    while (!todo_.empty()) {
      Step step = std::move(todo_.front());
      todo_.pop_front();
      if (step.link) {
        linkStep(step.name, *step.link);
      } else if (!givenStep(step.name)) {
        tail.push_back(std::move(step.name));
        for (Step& rest : todo_) tail.push_back(std::move(rest.name));
        todo_.clear();
      }
    }
    return finish(tail);
  }

 private:
  // A component of the given path; false when it does not exist.
  bool givenStep(const std::string& name) {
    const std::string prefix = given_ + "/" + name;
    if (!atIsDirectory_) throw HelperFailure::rejected(RefusalCode::folderUninspectable, {prefix});
    Entry entry = openEntry(at_.get(), name);
    if (!entry) {
      if (entry.error == ENOENT) return false;
      throw HelperFailure::rejected(RefusalCode::folderUninspectable, {prefix});
    }
    given_ = prefix;
    if (S_ISLNK(entry.st.st_mode)) {
      trusted_ = trusted_ && entry.st.st_uid == 0;
      follow(entry, given_, std::nullopt);
      return true;
    }
    if (!entry.isDirectory()) throw HelperFailure::rejected(RefusalCode::folderBlockedByFile, {given_});
    const int readError = entry.readError;
    const bool protectedMetadata = isTrustedDirectoryMetadata(entry.st.st_uid, entry.st.st_mode);
    enter(std::move(entry.fd), name, readError);
    // Unreadable, it could not be opened as openDirectory opens it, nor its
    // access list read.
    std::optional<HelperFailure> unreadable;
    if (readError != 0) {
      unreadable = HelperFailure::rejected(RefusalCode::directoryComponentRefused, {name, std::to_string(readError)});
      if (!unreadable_) unreadable_ = unreadable;
    }
    if (!protectedMetadata) {
      trusted_ = false;
    } else if (!aclRefusal_) {
      aclRefusal_ = unreadable ? unreadable : trustedPathRefusal(judgeDirectory(at_.get()), real_, real_);
    }
    return true;
  }

  // A component of a link's text; whatever keeps the link from resolving
  // makes the linked folder unavailable.
  void linkStep(const std::string& name, std::size_t index) {
    FollowedLink& link = links_[index];
    const auto unavailable = [&] {
      return HelperFailure::rejected(RefusalCode::linkedFolderUnavailable, {link.prefix});
    };
    if (!atIsDirectory_) throw unavailable();
    Entry entry = openEntry(at_.get(), name);
    if (!entry) throw unavailable();
    link.walked = joinPath(link.walked, name);
    if (S_ISLNK(entry.st.st_mode)) {
      link.stop(HelperFailure::rejected(RefusalCode::directoryComponentRefused, {name, std::to_string(ENOTDIR)}));
      follow(entry, link.prefix, index);
      return;
    }
    if (!entry.isDirectory()) {
      // Only the last component of the whole resolution may be something
      // other than a directory; the folder then ends at a file.
      if (!todo_.empty() && todo_.front().link == index) throw unavailable();
      link.stop(HelperFailure::rejected(RefusalCode::directoryComponentRefused, {name, std::to_string(ENOTDIR)}));
      at_ = std::move(entry.fd);
      atIsDirectory_ = false;
      return;
    }
    const int readError = entry.readError;
    enter(std::move(entry.fd), name, readError);
    if (readError != 0) {
      link.stop(HelperFailure::rejected(RefusalCode::directoryComponentRefused, {name, std::to_string(readError)}));
      return;
    }
    link.record(trustedPathRefusal(judgeDirectory(at_.get()), link.target, link.walked));
    if (real_.size() >= PATH_MAX) throw unavailable();
  }

  // Goes on along the text of the link open as `entry`: from "/" for an
  // absolute text, from the directory holding the link otherwise. A link of
  // the given path starts a followed link of its own; one inside a link's
  // text belongs to that link's resolution.
  void follow(const Entry& entry, const std::string& prefix, std::optional<std::size_t> within) {
    const std::string text = readLinkText(entry.fd.get(), prefix);
    const bool absolute = !text.empty() && text.front() == '/';
    std::size_t index;
    if (within) {
      index = *within;
    } else {
      FollowedLink link;
      link.prefix = prefix;
      link.target = absolute ? text : joinPath(real_, text);
      link.walked = absolute ? "/" : real_;
      if (!fitsKernelPath(link.target)) link.stop(HelperFailure::rejected(RefusalCode::directoryPathInvalid));
      link.record(rootRefusal_);
      links_.push_back(std::move(link));
      index = links_.size() - 1;
      sawLink_ = true;
    }
    if (++linksFollowed_ > kMaxLinks) {
      throw HelperFailure::rejected(RefusalCode::linkedFolderUnavailable, {links_[index].prefix});
    }
    if (absolute) {
      at_ = duplicateDescriptor(root_.get());
      if (!at_) throwErrno("cannot duplicate the root descriptor");
      real_ = "/";
    }
    const std::vector<std::string> components = pathComponents(text);
    for (auto it = components.rbegin(); it != components.rend(); ++it) todo_.push_front({*it, index});
  }

  void enter(UniqueFd directory, const std::string& name, int readError) {
    at_ = std::move(directory);
    atIsDirectory_ = true;
    real_ = childPath(real_, name);
    // Kept open only in create mode, only when it could be changed, and only
    // for the few directories whose path is a plug-in ancestor.
    if (mode_ != OpenDirectory::create || readError != 0 || !isPluginDirectoryAncestor(real_)) return;
    Passed& passed = passed_[real_];
    if (!passed.fd) passed.fd = duplicateDescriptor(at_.get());
    if (!passed.fd) throwErrno("cannot duplicate a directory descriptor");
    // Before any link the real path of a plug-in ancestor is its given path.
    passed.namedByGivenPath = passed.namedByGivenPath || (!sawLink_ && given_ == real_);
  }

  UniqueFd finish(const std::vector<std::string>& tail) {
    if (!sawLink_) {
      // Without a link nothing on the way needs judging: the folder is opened
      // as openDirectory opens it.
      if (unreadable_) throw *unreadable_;
      return openBase(tail, given_.empty() ? "/" : given_,
                      [](const std::string&, const Passed& passed) { return passed.namedByGivenPath; });
    }
    if (!trusted_) throw HelperFailure::rejected(RefusalCode::linkedFolderNeedsWriteAccess, {path_});
    if (aclRefusal_) throw *aclRefusal_;
    for (const FollowedLink& link : links_) {
      if (link.walkFailure) throw *link.walkFailure;
      if (link.refusal) throw *link.refusal;
    }
    if (!atIsDirectory_) {
      throw HelperFailure::rejected(RefusalCode::directoryComponentRefused,
                                    {lastPathComponent(real_), std::to_string(ENOTDIR)});
    }
    const std::string base = real_;
    return openBase(tail, base, [&base](const std::string& real, const Passed&) {
      return base == real || base.rfind(real + "/", 0) == 0;
    });
  }

  // The folder reached, then what is missing below it, created in create
  // mode; the restricted plug-in ancestors on the way are widened first, as
  // openDirectory does, in the order it passes them.
  template <typename OnTheWay>
  UniqueFd openBase(const std::vector<std::string>& tail, const std::string& name, OnTheWay onTheWay) {
    if (mode_ == OpenDirectory::create) {
      for (const auto& [real, passed] : passed_) {
        if (onTheWay(real, passed)) repairPassedDirectory(passed.fd.get(), real, false);
      }
    }
    return openDirectoryBelow(at_.get(), name, tail, mode_);
  }

  const std::string path_;
  const OpenDirectory mode_;
  UniqueFd root_;
  std::optional<HelperFailure> rootRefusal_;
  UniqueFd at_;
  bool atIsDirectory_ = true;
  std::string real_ = "/";  // the real path of at_, as realpath would give it
  std::string given_;       // the given path up to the current component
  std::deque<Step> todo_;
  std::vector<FollowedLink> links_;
  int linksFollowed_ = 0;
  bool sawLink_ = false;
  bool trusted_ = true;
  std::optional<HelperFailure> aclRefusal_;
  std::optional<HelperFailure> unreadable_;
  std::map<std::string, Passed> passed_;
};

}  // namespace

UniqueFd openRedirectedPluginDirectory(const std::string& path, OpenDirectory create) {
  // The kernel would stop at an embedded NUL and walk a shorter path than the
  // one judged and named.
  if (!fitsKernelPath(path)) throw HelperFailure::rejected(RefusalCode::directoryPathInvalid);
  if (pathComponents(path).empty()) return openDirectory(path, create);
  return Chase(path, create).run();
}

UniqueFd openPluginDirectory(const std::string& path, OpenDirectory create) {
  if (roots().count(path) == 0) throw HelperFailure::rejected(RefusalCode::unsupportedPluginDirectory);
  return openRedirectedPluginDirectory(path, create);
}

}  // namespace zelkakiv::OperationSecurity
