#include "helper/security/trusted_directory.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "helper/security/path_segments.h"
#include "helper/security/plugin_roots.h"
#include "helper/security/redirected_folder.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {
namespace {

constexpr int kComponentFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

using detail::segmentsOf;

}  // namespace

UniqueFd openDirectory(const std::string& path, bool create) {
  // An embedded NUL would make the kernel open a shorter name than the one
  // checked and reported; an over-long path is refused as a whole.
  if (path.size() >= PATH_MAX || path.find('\0') != std::string::npos) {
    throw HelperFailure::rejected("invalid directory path");
  }
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current) throw HelperFailure::rejected("cannot open filesystem root");

  std::string prefix;
  for (const std::string& segment : segmentsOf(path)) {
    prefix += "/" + segment;
    // Each step is relative to the descriptor of the step before, with
    // O_NOFOLLOW: swapping a component for a link at any moment makes the
    // walk fail rather than leave the intended tree.
    UniqueFd next(::openat(current.get(), segment.c_str(), kComponentFlags));
    bool created = false;
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), segment.c_str(), 0755) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        throw HelperFailure::rejected("cannot create required system plugin directory");
      }
      next.reset(::openat(current.get(), segment.c_str(), kComponentFlags));
    }
    const int openError = errno;
    current.reset();
    if (!next) {
      if (openError == ENOENT) throw HelperFailure::missingDirectory();
      throw HelperFailure::rejected("directory component " + segment + " is missing or contains a symlink (" +
                                    std::to_string(openError) + ")");
    }
    if (create) {
      struct stat st {};
      if (::fstat(next.get(), &st) != 0) {
        throw HelperFailure::rejected("cannot inspect system plugin directory permissions");
      }
      // An explicit 0755 makes a new directory's mode independent of the
      // umask; only the fixed plug-in ancestors are ever widened otherwise.
      if (created || shouldRepairRestrictedPluginDirectory(prefix, st.st_uid, st.st_mode)) {
        if (::fchmod(next.get(), 0755) != 0) {
          throw HelperFailure::rejected("cannot make system plugin directory readable");
        }
      }
    }
    current = std::move(next);
  }
  return current;
}

bool isTrustedDirectoryMetadata(std::uint32_t owner, std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0022) == 0;
}

bool shouldRepairRestrictedPluginDirectory(const std::string& path, std::uint32_t owner,
                                           std::uint32_t mode) noexcept {
  return owner == 0 && (mode & 0777) == 0700 && isPluginDirectoryAncestor(path);
}

void requireNoExtendedACL(const std::string& path) {
  const UniqueFd directory = openDirectory(path, false);
  switch (::acl_extended_fd(directory.get())) {
    case 0:
      return;
    case 1:
      throw HelperFailure::rejected("The redirected plug-in folder at " + path +
                                    " has custom access rules. Give your account write access in Finder, "
                                    "then retry in Kiv.");
    default:
      throw HelperFailure::rejected("Cannot verify access rules on plug-in folder " + path +
                                    ". Check its permissions in Finder, then retry in Kiv.");
  }
}

void requireTrustedDirectoryPath(const std::string& path) {
  // Proves first that the whole path is reachable without a link; the
  // descriptor is held while the ownership and mode checks run.
  const UniqueFd held = openDirectory(path, false);

  struct stat st {};
  if (::lstat("/", &st) != 0 || !isTrustedDirectoryMetadata(st.st_uid, st.st_mode)) {
    throw HelperFailure::rejected("filesystem root is not protected for administrator installation");
  }
  requireNoExtendedACL("/");

  std::string prefix;
  for (const std::string& segment : segmentsOf(path)) {
    prefix += "/" + segment;
    if (::lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !isTrustedDirectoryMetadata(st.st_uid, st.st_mode)) {
      throw HelperFailure::rejected("The redirected plug-in folder at " + path +
                                    " is not protected for administrator installation. Give your account "
                                    "write access to that folder, then retry in Kiv.");
    }
    requireNoExtendedACL(prefix);
  }
}

UniqueFd openPluginDirectory(const std::string& path, bool create) {
  if (roots().count(path) == 0) throw HelperFailure::rejected("unsupported plugin directory");
  return openRedirectedPluginDirectory(path, create);
}

}  // namespace zelkakiv::OperationSecurity
