// sealTree: makes a staged copy root-owned (0:0) with modes narrowed by 0755,
// depth-first, each entry before its children. Refuses, with HelperFailure::rejected
// and a fixed message, anything that could reach outside the copy or be changed
// through another name: links that dangle, loop or lead outside the copy (or to
// its top), special files and regular files with more than one link. A
// directory that cannot be listed raises std::system_error.
//
// Links are judged from the copy alone: each is resolved beneath the copy's
// top directory and refused as soon as it would leave it, so nothing outside
// the copy is ever looked up (an answer from root about the real file system
// would tell a peer what it may not see).
#pragma once

#include <string>

namespace zelkakiv {

// `name`: the staged copy, an entry of the staging directory `directory`.
void sealTree(int directory, const std::string& name);

}  // namespace zelkakiv
