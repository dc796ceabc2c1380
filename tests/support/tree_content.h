// What a tree holds, for comparing bundles before and after an operation,
// whatever their owners and modes; and the staging directories a helper left.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>

namespace zelkakiv::test {

// Each entry's path relative to root ("." for root itself) mapped to its type:
// "dir", "link:" + the link's target, "file:" + a digest of the content,
// "special" for anything else (never opened). A root that is not a directory
// is {".": "other"}; a missing root is empty. Throws on an unreadable tree.
std::map<std::string, std::string> treeContent(const std::string& root);

// Each entry's permission bits (07777) by its path relative to root, as
// treeContent names them; links, which have none of their own, are left out.
std::map<std::string, mode_t> treeModes(const std::string& root);

// The full paths of the entries of directory named like a helper's staging
// directory. Empty when directory cannot be listed.
std::set<std::string> stagingDirectoriesIn(const std::string& directory);

}  // namespace zelkakiv::test
