// listDirectory: every entry name of an open directory, hidden ones included,
// without "." and "..", in the order the file system returns them. The given
// descriptor is borrowed and its position untouched. Raises std::system_error
// with `what` when the directory cannot be read.
#pragma once

#include <string>
#include <vector>

namespace zelkakiv {

std::vector<std::string> listDirectory(int directory, const std::string& what);

}  // namespace zelkakiv
