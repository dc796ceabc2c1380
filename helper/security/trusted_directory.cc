#include "helper/security/trusted_directory.h"

#include <acl/libacl.h>
#include <sys/stat.h>

#include <cerrno>

#include "helper/security/plugin_roots.h"
#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {

UniqueFd openDirectory(const std::string& path, bool create) {
  // An embedded NUL would make the kernel open a shorter name than the one
  // checked and reported; an over-long path is refused as a whole.
  if (!fitsKernelPath(path)) throw HelperFailure::rejected(RefusalCode::directoryPathInvalid);

  PathWalkHooks hooks;
  if (create) {
    hooks.createMissing = [](int parent, const std::string& component) {
      // EEXIST: another process created it in between; it is opened all the
      // same but does not count as created by this call.
      if (::mkdirat(parent, component.c_str(), 0755) == 0) return true;
      if (errno != EEXIST) throw HelperFailure::rejected(RefusalCode::pluginDirectoryUncreatable);
      return false;
    };
    hooks.opened = [](int directory, const std::string& walked, bool created) {
      if (walked == "/") return;
      struct stat st {};
      if (::fstat(directory, &st) != 0) {
        throw HelperFailure::rejected(RefusalCode::pluginDirectoryUninspectable);
      }
      // An explicit 0755 makes a new directory's mode independent of the
      // umask; only the fixed plug-in ancestors are ever widened otherwise.
      if (created || shouldRepairRestrictedPluginDirectory(walked, st.st_uid, st.st_mode)) {
        if (::fchmod(directory, 0755) != 0) throw HelperFailure::rejected(RefusalCode::pluginDirectoryUnrepairable);
      }
    };
  }
  // Each step is relative to the descriptor of the step before, with
  // O_NOFOLLOW: swapping a component for a link at any moment makes the walk
  // fail rather than leave the intended tree.
  PathWalk walk = walkFromRoot(pathComponents(path), hooks);
  if (walk) return std::move(walk.directory);
  if (walk.component.empty()) throw HelperFailure::rejected(RefusalCode::filesystemRootUnopenable);
  if (walk.error == ENOENT) throw HelperFailure::missingDirectory();
  throw HelperFailure::rejected(RefusalCode::directoryComponentRefused, {walk.component, std::to_string(walk.error)});
}

bool isTrustedDirectoryMetadata(std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0022) == 0;
}

bool shouldRepairRestrictedPluginDirectory(const std::string& path, std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0777) == 0700 && isPluginDirectoryAncestor(path);
}

void requireNoExtendedACL(const std::string& path) {
  const UniqueFd directory = openDirectory(path, false);
  switch (::acl_extended_fd(directory.get())) {
    case 0:
      return;
    case 1:
      throw HelperFailure::rejected(RefusalCode::redirectedFolderCustomRules, {path});
    default:
      throw HelperFailure::rejected(RefusalCode::folderRulesUnverifiable, {path});
  }
}

void requireTrustedDirectoryPath(const std::string& path) {
  // Proves first that the whole path is reachable without a link; the
  // descriptor is held while the ownership and mode checks run.
  const UniqueFd held = openDirectory(path, false);

  struct stat st {};
  if (::lstat("/", &st) != 0 || !isTrustedDirectoryMetadata(st.st_uid, st.st_mode)) {
    throw HelperFailure::rejected(RefusalCode::filesystemRootUnprotected);
  }
  requireNoExtendedACL("/");

  std::string prefix;
  for (const std::string& segment : pathComponents(path)) {
    prefix += "/" + segment;
    if (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !isTrustedDirectoryMetadata(st.st_uid, st.st_mode)) {
      throw HelperFailure::rejected(RefusalCode::redirectedFolderUnprotected, {path});
    }
    requireNoExtendedACL(prefix);
  }
}

}  // namespace zelkakiv::OperationSecurity
