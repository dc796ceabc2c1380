// The walk behind openPluginDirectory: a plug-in folder (or a directory above
// it) that is a symbolic link is followed only when the link, every directory
// passed and the whole way to its target are protected for administrator
// installation. Refusals are sentences for the user naming the folder.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::OperationSecurity {

UniqueFd openRedirectedPluginDirectory(const std::string& path, bool create = false);

}  // namespace zelkakiv::OperationSecurity
