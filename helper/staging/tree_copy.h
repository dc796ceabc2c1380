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

#include <string>

#include "helper/security/input_access.h"

namespace zelkakiv {

void copyTree(const std::string& source, int destinationDirectory, const std::string& name,
              const InputAccess& input = {});

}  // namespace zelkakiv
