// The closed table of system plug-in folders and the bundle-name grammar.
// Pure string logic: nothing here touches the file system. Refusals raise
// HelperFailure::rejected with the fixed messages of this layer.
#pragma once

#include <map>
#include <string>

namespace zelkakiv {

// A direct child of one of the plug-in folders: root is always a key of roots(),
// name is one path component (never "." or ".."), bundleName is name without
// any transaction-artifact suffix.
struct Destination {
  std::string root;
  std::string name;
  std::string bundleName;
  friend bool operator==(const Destination&, const Destination&) = default;
};

namespace OperationSecurity {

// Folder path -> bundle extension; exactly three rows, compared as exact strings.
const std::map<std::string, std::string>& roots();

// True for the seven directories on the way to the plug-in folders whose 0700
// mode the helper may widen.
[[nodiscard]] bool isPluginDirectoryAncestor(const std::string& path);

// Parses an absolute path naming a bundle (or, with artifacts, a bundle's
// transaction artifact) directly inside a plug-in folder.
Destination destination(const std::string& path, bool artifacts = false);

// Parses a backup path and proves it is a backup of exactly `forDestination`.
Destination backup(const std::string& path, const Destination& forDestination);

}  // namespace OperationSecurity
}  // namespace zelkakiv
