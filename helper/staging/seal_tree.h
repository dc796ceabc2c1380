// sealTree: makes a staged copy root-owned (0:0) with modes narrowed by 0755,
// depth-first, each entry before its children. Refuses, with HelperFailure::rejected
// and a fixed message, anything that could reach outside the copy or be changed
// through another name: links that dangle, loop or resolve outside `allowedRoot`
// (or to it), special files and regular files with more than one link. A
// directory that cannot be listed raises std::system_error.
#pragma once

#include <string>

namespace zelkakiv {

// `path` is the entry to seal, `allowedRoot` the canonical path of the staged
// copy (at the top level both are the same path).
void sealTree(const std::string& path, const std::string& allowedRoot);

}  // namespace zelkakiv
