// OperationSnapshot: one private, root-owned staging directory per operation, on
// the same volume as the plug-in folder it serves. Destruction deletes it with
// everything in it unless preserve() was called. Construction raises HelperFailure
// (or the failures of the directory checks); copy raises the copy's
// std::system_error or a sealing failure; run raises the start error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "helper/security/input_access.h"
#include "helper/staging/tool_runner.h"
#include "helper/staging/tree_copy.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

// Where staging directories live and what they are called: a child of
// "/private/var/db", or of a plug-in folder on another volume, named the prefix
// followed by eight generated letters and digits.
inline constexpr const char* kDefaultStagingParent = "/private/var/db";
inline constexpr const char* kStagingNamePrefix = ".zelkakiv-helper.";
inline constexpr std::size_t kStagingNameRandomLength = 8;

// Fails unless "/private/var/db" is fit to hold staging directories: reached
// from "/" without a link, and it and every directory above it root-owned, not
// writable by group or others, without extended ACLs. Raises the failures of
// requireTrustedDirectoryPath, except that a staging parent (or a directory
// below "/" above it) that others may change gets a sentence of its own, said
// before an unprotected "/" or a link further down: the plug-in folders'
// advice to give one's account write access is wrong here.
void requireTrustedStagingParent();

// The current path of an open directory, as the kernel knows it; raises
// HelperFailure "cannot locate redirected plugin staging directory".
std::string pathOfDirectory(int directory);

class OperationSnapshot {
 public:
  // destinationDirectory: borrowed descriptor of the plug-in folder, or none
  // (package installation), in which case staging lies under "/private/var/db".
  explicit OperationSnapshot(std::optional<int> destinationDirectory = std::nullopt);
  ~OperationSnapshot();
  OperationSnapshot(const OperationSnapshot&) = delete;
  OperationSnapshot& operator=(const OperationSnapshot&) = delete;

  const std::string& path() const noexcept { return path_; }
  int fd() const noexcept { return fd_.get(); }

  // While the snapshot lives, its directory's descriptor holds an exclusive
  // flock: the mark of a live owner that recovery respects.

  // Leave the directory and its contents on disk at destruction.
  void preserve() noexcept { preserved_ = true; }

  // Copies `source` to path()/as, reading it with `input`'s rights, seals it,
  // and returns that path. Refuses, before copying anything, an input that
  // would not leave the staging volume its reserve (staging_space.h).
  std::string copy(const std::string& source, const std::string& as, const InputAccess& input = {});

  // Copies the entry `name` of the staging directory to `as` beside it and
  // seals it, reaching both through the directory's descriptor only; modeOf
  // gives each copied entry its permission bits (see tree_copy.h).
  void copyStaged(const std::string& name, const std::string& as, const CopiedMode& modeOf = {});

  // Runs a tool by absolute path with a fixed environment; output captured in
  // a private file inside the staging directory.
  ToolResult run(const std::string& executable, const std::vector<std::string>& arguments);

 private:
  std::string path_;
  UniqueFd fd_;
  bool preserved_ = false;
  UniqueFd cleanupParent_;
};

}  // namespace zelkakiv
