#include "helper/security/trusted_directory.h"

#include <acl/libacl.h>
#include <sys/stat.h>

#include <cerrno>

#include "helper/security/plugin_roots.h"
#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"

namespace zelkakiv::OperationSecurity {

namespace {

HelperFailure walkRefusal(const PathWalk& walk) {
  if (walk.component.empty()) return HelperFailure::rejected(RefusalCode::filesystemRootUnopenable);
  if (walk.error == ENOENT) return HelperFailure::missingDirectory();
  return HelperFailure::rejected(RefusalCode::directoryComponentRefused, {walk.component, std::to_string(walk.error)});
}

// openDirectory's hooks; the walk names each directory after `base` ("" for
// a walk from "/", whose names are whole paths already).
PathWalkHooks openingHooks(OpenDirectory mode, const std::string& base) {
  PathWalkHooks hooks;
  if (mode == OpenDirectory::create) {
    hooks.createMissing = [](int parent, const std::string& component) {
      // EEXIST: another process created it in between; it is opened all the
      // same but does not count as created by this call.
      if (::mkdirat(parent, component.c_str(), 0755) == 0) return true;
      if (errno != EEXIST) throw HelperFailure::rejected(RefusalCode::pluginDirectoryUncreatable);
      return false;
    };
    hooks.opened = [base](int directory, const std::string& walked, bool created) {
      repairPassedDirectory(directory, base.empty() ? walked : joinPath(base, walked), created);
    };
  }
  return hooks;
}

}  // namespace

UniqueFd openDirectory(const std::string& path, OpenDirectory mode) {
  // An embedded NUL would make the kernel open a shorter name than the one
  // checked and reported; an over-long path is refused as a whole.
  if (!fitsKernelPath(path)) throw HelperFailure::rejected(RefusalCode::directoryPathInvalid);
  // Each step is relative to the descriptor of the step before, with
  // O_NOFOLLOW: swapping a component for a link at any moment makes the walk
  // fail rather than leave the intended tree.
  PathWalk walk = walkFromRoot(pathComponents(path), openingHooks(mode, ""));
  if (!walk) throw walkRefusal(walk);
  return std::move(walk.directory);
}

UniqueFd openDirectoryBelow(int start, const std::string& startPath, const std::vector<std::string>& components,
                            OpenDirectory mode) {
  PathWalk walk = walkBelow(start, components, openingHooks(mode, startPath));
  if (!walk) throw walkRefusal(walk);
  return std::move(walk.directory);
}

void repairPassedDirectory(int directory, const std::string& path, bool created) {
  if (path == "/") return;
  struct stat st {};
  if (::fstat(directory, &st) != 0) throw HelperFailure::rejected(RefusalCode::pluginDirectoryUninspectable);
  // An explicit 0755 makes a new directory's mode independent of the umask;
  // only the fixed plug-in ancestors are ever widened otherwise.
  if (created || shouldRepairRestrictedPluginDirectory(path, st.st_uid, st.st_mode)) {
    if (::fchmod(directory, 0755) != 0) throw HelperFailure::rejected(RefusalCode::pluginDirectoryUnrepairable);
  }
}

bool isTrustedDirectoryMetadata(std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0022) == 0;
}

bool shouldRepairRestrictedPluginDirectory(const std::string& path, std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0777) == 0700 && isPluginDirectoryAncestor(path);
}

namespace {

DirectoryStanding aclStanding(int directory) noexcept {
  switch (::acl_extended_fd(directory)) {
    case 0:
      return DirectoryStanding::trusted;
    case 1:
      return DirectoryStanding::customRules;
    default:
      return DirectoryStanding::rulesUnknown;
  }
}

}  // namespace

DirectoryStanding judgeDirectory(int directory) noexcept {
  struct stat st {};
  if (::fstat(directory, &st) != 0 || !isTrustedDirectoryMetadata(st.st_uid, st.st_mode)) {
    return DirectoryStanding::writableByOthers;
  }
  return aclStanding(directory);
}

std::optional<HelperFailure> trustedPathRefusal(DirectoryStanding standing, const std::string& path,
                                                const std::string& walked) {
  switch (standing) {
    case DirectoryStanding::trusted:
      return std::nullopt;
    case DirectoryStanding::writableByOthers:
      if (walked == "/") return HelperFailure::rejected(RefusalCode::filesystemRootUnprotected);
      return HelperFailure::rejected(RefusalCode::redirectedFolderUnprotected, {path});
    case DirectoryStanding::customRules:
      return HelperFailure::rejected(RefusalCode::redirectedFolderCustomRules, {walked});
    case DirectoryStanding::rulesUnknown:
      break;
  }
  return HelperFailure::rejected(RefusalCode::folderRulesUnverifiable, {walked});
}

void requireNoExtendedACL(const std::string& path) {
  const UniqueFd directory = openDirectory(path, OpenDirectory::existing);
  if (auto refusal = trustedPathRefusal(aclStanding(directory.get()), path, path)) throw *refusal;
}

TrustedPathFindings examineTrustedDirectoryPath(const std::string& path) {
  TrustedPathFindings findings;
  if (!fitsKernelPath(path)) {
    findings.walk = HelperFailure::rejected(RefusalCode::directoryPathInvalid);
    return findings;
  }
  // One descriptor walk from "/": each directory is judged by fstat and its
  // ACL through the descriptor the walk holds, so what is judged is what the
  // walk passes through, with no second lookup by path that a rename could
  // redirect.
  PathWalkHooks hooks;
  hooks.opened = [&](int directory, const std::string& walked, bool) {
    std::optional<HelperFailure>& slot = walked == "/" ? findings.root : findings.below;
    if (slot) return;
    slot = trustedPathRefusal(judgeDirectory(directory), path, walked);
  };
  PathWalk walk = walkFromRoot(pathComponents(path), hooks);
  if (!walk) findings.walk = walkRefusal(walk);
  return findings;
}

void requireTrustedDirectoryPath(const std::string& path) {
  // A path that cannot be walked at all is reported as such, as openDirectory
  // would; then "/", then the first directory below it.
  const TrustedPathFindings findings = examineTrustedDirectoryPath(path);
  for (const auto* found : {&findings.walk, &findings.root, &findings.below}) {
    if (*found) throw **found;
  }
}

}  // namespace zelkakiv::OperationSecurity
