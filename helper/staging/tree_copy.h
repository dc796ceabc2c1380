// copyTree: the staging copy. Reproduces the entry at an absolute, already
// resolved source path as `name` inside a directory descriptor: directories,
// regular files (content, with holes kept as holes, and permission bits),
// symbolic links as links, never followed anywhere in the source. Special files
// are never opened; they are reproduced as inert placeholders that sealing then
// refuses. An existing destination is refused. Every lookup and open in the
// source is made with `input`'s rights.
//
// Before anything is created, the space the copy will take (each name's
// allocated blocks) is measured and must fit the destination's volume
// (staging_space.h); each write is checked again. Failures raise
// std::system_error naming the step, or StagingSpace's HelperFailure.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>

#include "helper/security/input_access.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

void copyTree(const std::string& source, int destinationDirectory, const std::string& name,
              const InputAccess& input = {});

// The permission bits a copied entry gets, from the source entry's status;
// empty: the source's own.
using CopiedMode = std::function<mode_t(const struct stat&)>;

// The same copy from `sourceName` in a directory already open (a staging
// directory, read with root's rights), never reached by a path.
void copyTree(int sourceDirectory, const std::string& sourceName, int destinationDirectory, const std::string& name,
              const CopiedMode& modeOf = {});

// The copy of `leaf` below an open source parent, which it takes over.
void copyTree(UniqueFd sourceParent, const std::string& leaf, int destinationDirectory, const std::string& name,
              const InputAccess& input, const CopiedMode& modeOf = {});

}  // namespace zelkakiv
