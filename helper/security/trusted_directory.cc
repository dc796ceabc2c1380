#include "helper/security/trusted_directory.h"

#include <acl/libacl.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "helper/security/plugin_roots.h"
#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {

namespace {

[[noreturn]] void throwWalkFailure(const PathWalk& walk) {
  if (walk.component.empty()) throw HelperFailure::rejected(RefusalCode::filesystemRootUnopenable);
  if (walk.error == ENOENT) throw HelperFailure::missingDirectory();
  throw HelperFailure::rejected(RefusalCode::directoryComponentRefused, {walk.component, std::to_string(walk.error)});
}

}  // namespace

UniqueFd openDirectory(const std::string& path, OpenDirectory mode) {
  const bool create = mode == OpenDirectory::create;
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
  if (!walk) throwWalkFailure(walk);
  return std::move(walk.directory);
}

bool isTrustedDirectoryMetadata(std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0022) == 0;
}

bool shouldRepairRestrictedPluginDirectory(const std::string& path, std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0777) == 0700 && isPluginDirectoryAncestor(path);
}

namespace {

// The ACL judgement of one open directory; `path` names it to the user.
void requireNoExtendedACLOn(int directory, const std::string& path) {
  switch (::acl_extended_fd(directory)) {
    case 0:
      return;
    case 1:
      throw HelperFailure::rejected(RefusalCode::redirectedFolderCustomRules, {path});
    default:
      throw HelperFailure::rejected(RefusalCode::folderRulesUnverifiable, {path});
  }
}

}  // namespace

void requireNoExtendedACL(const std::string& path) {
  const UniqueFd directory = openDirectory(path, OpenDirectory::existing);
  requireNoExtendedACLOn(directory.get(), path);
}

void requireTrustedDirectoryPath(const std::string& path) {
  if (!fitsKernelPath(path)) throw HelperFailure::rejected(RefusalCode::directoryPathInvalid);
  // One descriptor walk from "/": each directory is judged by fstat and its
  // ACL through the descriptor the walk holds, so what is judged is what the
  // walk passes through, with no second lookup by path that a rename could
  // redirect. The first refusal is kept until the walk is over, so a path
  // that cannot be walked at all is reported as such, as openDirectory would.
  std::exception_ptr refusal;
  PathWalkHooks hooks;
  hooks.opened = [&](int directory, const std::string& walked, bool) {
    if (refusal) return;
    try {
      struct stat st {};
      const bool trusted = ::fstat(directory, &st) == 0 && isTrustedDirectoryMetadata(st.st_uid, st.st_mode);
      if (walked == "/") {
        if (!trusted) throw HelperFailure::rejected(RefusalCode::filesystemRootUnprotected);
      } else if (!trusted) {
        throw HelperFailure::rejected(RefusalCode::redirectedFolderUnprotected, {path});
      }
      requireNoExtendedACLOn(directory, walked);
    } catch (const HelperFailure&) {
      refusal = std::current_exception();
    }
  };
  PathWalk walk = walkFromRoot(pathComponents(path), hooks);
  if (!walk) throwWalkFailure(walk);
  if (refusal) std::rethrow_exception(refusal);
}

}  // namespace zelkakiv::OperationSecurity
