// Opening directories by descriptor from "/" without following links, and the
// rules for directories protected for administrator installation. Returned
// descriptors belong to the caller.
// Refusals raise HelperFailure (rejected, or missingDirectory where stated).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::OperationSecurity {

// Walks `path` one component at a time with O_NOFOLLOW; with create, missing
// directories are made 0755 and restricted plug-in ancestors repaired.
enum class OpenDirectory { existing, create };
UniqueFd openDirectory(const std::string& path, OpenDirectory mode = OpenDirectory::existing);
// The same with the choice as a flag, for callers that carry it as data.
inline UniqueFd openDirectory(const std::string& path, bool create) {
  return openDirectory(path, create ? OpenDirectory::create : OpenDirectory::existing);
}

[[nodiscard]] bool isTrustedDirectoryMetadata(std::uint32_t owner, std::uint32_t mode) noexcept;

[[nodiscard]] bool shouldRepairRestrictedPluginDirectory(const std::string& path, std::uint32_t owner,
                                                         std::uint32_t mode) noexcept;

// Fails when the directory carries an extended ACL or that cannot be told.
void requireNoExtendedACL(const std::string& path);

// Fails unless "/" and every directory on `path` are real, root-owned, not
// group/other-writable and free of extended ACLs.
void requireTrustedDirectoryPath(const std::string& path);

}  // namespace zelkakiv::OperationSecurity
