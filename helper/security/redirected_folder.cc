#include "helper/security/redirected_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "helper/security/file_operations.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/trusted_directory.h"
#include "platform/posix/path_text.h"
#include "platform/posix/system_error.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {
namespace {

// The link's stored text exactly as written, relative or absolute.
std::string readLinkText(const std::string& path) {
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) throwErrno("cannot read link " + path);
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    if (buffer.size() >= (1u << 20)) throwSystemError(ENAMETOOLONG, "cannot read link " + path);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// Everything is first looked at by path, so the user can be told which
// folder to fix; what is finally returned still comes from the descriptor
// walk, which refuses any link on the resolved path by itself. A link swapped
// in after the checks therefore makes the call fail instead of being followed.
UniqueFd openRedirectedPluginDirectory(const std::string& path, OpenDirectory create) {
  // Path calls below would stop at an embedded NUL and judge a shorter path
  // than the one finally opened.
  if (!fitsKernelPath(path)) throw HelperFailure::rejected(RefusalCode::directoryPathInvalid);
  const std::vector<std::string> segments = pathComponents(path);
  if (segments.empty()) return openDirectory(path, create);

  std::string prefix;
  std::vector<std::string> directories;
  std::vector<std::string> targets;
  std::vector<std::string> tail;
  bool trusted = true;
  bool sawLink = false;

  for (const std::string& segment : segments) {
    prefix += "/" + segment;
    if (!tail.empty()) {
      tail.push_back(segment);
      continue;
    }
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) {
        tail.push_back(segment);
        continue;
      }
      throw HelperFailure::rejected(RefusalCode::folderUninspectable, {prefix});
    }
    if (S_ISLNK(st.st_mode)) {
      const bool linkOwnedByRoot = st.st_uid == 0;
      try {
        (void)canonicalExisting(prefix);
      } catch (const HelperFailure&) {
        throw HelperFailure::rejected(RefusalCode::linkedFolderUnavailable, {prefix});
      }
      const std::string text = readLinkText(prefix);
      const std::string holding = canonicalExisting(parentPath(prefix));
      targets.push_back(!text.empty() && text.front() == '/' ? text : joinPath(holding, text));
      trusted = trusted && linkOwnedByRoot;
      sawLink = true;
    } else if (!S_ISDIR(st.st_mode)) {
      throw HelperFailure::rejected(RefusalCode::folderBlockedByFile, {prefix});
    } else {
      trusted = trusted && isTrustedDirectoryMetadata(st.st_uid, st.st_mode);
      directories.push_back(prefix);
    }
  }

  if (!sawLink) return openDirectory(path, create);

  if (!trusted) {
    throw HelperFailure::rejected(RefusalCode::linkedFolderNeedsWriteAccess, {path});
  }

  for (const std::string& directory : directories) requireNoExtendedACL(canonicalExisting(directory));

  for (const std::string& target : targets) requireTrustedDirectoryPath(target);

  std::string base = path;
  for (std::size_t i = 0; i < tail.size(); ++i) base = parentPath(base);
  const std::string resolvedBase = canonicalExisting(base);
  requireTrustedDirectoryPath(resolvedBase);

  std::string final = resolvedBase;
  for (const std::string& segment : tail) final = joinPath(final, segment);
  return openDirectory(final, create);
}

UniqueFd openPluginDirectory(const std::string& path, OpenDirectory create) {
  if (roots().count(path) == 0) throw HelperFailure::rejected(RefusalCode::unsupportedPluginDirectory);
  return openRedirectedPluginDirectory(path, create);
}

}  // namespace zelkakiv::OperationSecurity
