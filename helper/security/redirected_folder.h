// Opening the plug-in folders. openPluginDirectory opens one of the three
// folders of roots() (anything else is "unsupported plugin directory") through
// the redirected-folder walk: a plug-in folder (or a directory above it) that
// is a symbolic link is followed only when the link, every directory passed and
// the whole way to its target are protected for administrator installation.
// It is one walk by descriptor from "/": each directory and link is judged as
// the object the walk goes on from, and the folder returned is where it ends.
// Refusals raise HelperFailure, sentences for the user naming the folder; the
// returned descriptor belongs to the caller.
#pragma once

#include <string>

#include "helper/security/trusted_directory.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv::OperationSecurity {

// `mode` as for openDirectory (trusted_directory.h).
UniqueFd openPluginDirectory(const std::string& path, OpenDirectory mode = OpenDirectory::existing);

// The walk itself, for any absolute path.
UniqueFd openRedirectedPluginDirectory(const std::string& path, OpenDirectory mode = OpenDirectory::existing);

// The same with the choice as a flag, for callers that carry it as data.
inline UniqueFd openPluginDirectory(const std::string& path, bool create) {
  return openPluginDirectory(path, create ? OpenDirectory::create : OpenDirectory::existing);
}
inline UniqueFd openRedirectedPluginDirectory(const std::string& path, bool create) {
  return openRedirectedPluginDirectory(path, create ? OpenDirectory::create : OpenDirectory::existing);
}

}  // namespace zelkakiv::OperationSecurity
