// Opening directories by descriptor from "/" without following links, and the
// rules for directories protected for administrator installation. Returned
// descriptors belong to the caller.
// Refusals raise HelperFailure (rejected, or missingDirectory where stated).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.h"
#include "shared/helper_failure.h"

namespace zelkakiv::OperationSecurity {

// Walks `path` one component at a time with O_NOFOLLOW; with create, missing
// directories are made 0755 and restricted plug-in ancestors repaired.
enum class OpenDirectory { existing, create };
UniqueFd openDirectory(const std::string& path, OpenDirectory mode = OpenDirectory::existing);
// The same with the choice as a flag, for callers that carry it as data.
inline UniqueFd openDirectory(const std::string& path, bool create) {
  return openDirectory(path, create ? OpenDirectory::create : OpenDirectory::existing);
}

// openDirectory's walk continued below `start` (borrowed), a directory already
// reached whose path is `startPath`: the same creation and repairs, the same
// refusals, with the directories named from `startPath`.
UniqueFd openDirectoryBelow(int start, const std::string& startPath, const std::vector<std::string>& components,
                            OpenDirectory mode);

// What openDirectory's create mode does to each directory it passes, `path`
// naming it: one it made, or a restricted plug-in ancestor, is set to 0755.
void repairPassedDirectory(int directory, const std::string& path, bool created);

[[nodiscard]] bool isTrustedDirectoryMetadata(std::uint32_t owner, std::uint32_t mode) noexcept;

[[nodiscard]] bool shouldRepairRestrictedPluginDirectory(const std::string& path, std::uint32_t owner,
                                                         std::uint32_t mode) noexcept;

// Fails when the directory carries an extended ACL or that cannot be told.
void requireNoExtendedACL(const std::string& path);

// How one directory stands, judged through a readable descriptor of it: its
// owner and mode first, then its extended ACL.
enum class DirectoryStanding { trusted, writableByOthers, customRules, rulesUnknown };
[[nodiscard]] DirectoryStanding judgeDirectory(int directory) noexcept;

// The refusal for directory `walked` on the way to `path` standing so; none
// for a trusted one.
[[nodiscard]] std::optional<HelperFailure> trustedPathRefusal(DirectoryStanding standing, const std::string& path,
                                                              const std::string& walked);

// Fails unless "/" and every directory on `path` are real, root-owned, not
// group/other-writable and free of extended ACLs.
void requireTrustedDirectoryPath(const std::string& path);

// The same walk's findings kept apart, for a caller that words them itself:
// the walk's own failure (it did not reach the end of `path`), the refusal of
// "/" and the first refusal of a directory below it. requireTrustedDirectoryPath
// raises the first of the three that is present, in that order.
struct TrustedPathFindings {
  std::optional<HelperFailure> walk;
  std::optional<HelperFailure> root;
  std::optional<HelperFailure> below;
};
[[nodiscard]] TrustedPathFindings examineTrustedDirectoryPath(const std::string& path);

}  // namespace zelkakiv::OperationSecurity
