// Opening the plug-in folders. openPluginDirectory opens one of the three
// folders of roots() (anything else is "unsupported plugin directory") through
// the redirected-folder walk: a plug-in folder (or a directory above it) that
// is a symbolic link is followed only when the link, every directory passed and
// the whole way to its target are protected for administrator installation.
// Refusals raise HelperFailure, sentences for the user naming the folder; the
// returned descriptor belongs to the caller.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::OperationSecurity {

UniqueFd openPluginDirectory(const std::string& path, bool create = false);

// The walk itself, for any absolute path.
UniqueFd openRedirectedPluginDirectory(const std::string& path, bool create = false);

}  // namespace zelkakiv::OperationSecurity
