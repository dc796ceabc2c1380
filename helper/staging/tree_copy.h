// copyTree: the staging copy. Reproduces the entry at an absolute, already
// resolved source path as `name` inside a directory descriptor: directories,
// regular files (content and permission bits), symbolic links as links, never
// followed anywhere in the source. Special files are never opened; they are
// reproduced as inert placeholders that sealing then refuses. An existing
// destination is refused. Failures raise std::system_error naming the step.
#pragma once

#include <string>

namespace zelkakiv {

void copyTree(const std::string& source, int destinationDirectory, const std::string& name);

}  // namespace zelkakiv
