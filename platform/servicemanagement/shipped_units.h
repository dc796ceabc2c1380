// Where the application ships the systemd units of a service: beside the
// program that registers them, as <prefix>/lib/zelkakiv/systemd/<stem>.socket
// and <stem>.service when the program runs as <prefix>/bin/<name>. Only
// protectedUnitPaths raises (ServiceError); the others answer and never raise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zelkakiv::servicemanagement {

// Relative to the directory of the running program.
inline constexpr std::string_view kUnitDirectoryFromBin = "../lib/zelkakiv/systemd";

struct ShippedUnits {
  std::string directory;    // empty when the running program cannot be located
  std::string socketName;   // "<stem>.socket"; empty when the name is unusable
  std::string serviceName;  // "<stem>.service"
};

// The units for a property-list name "<stem>.plist", in the directory that
// belongs to the running program (/proc/self/exe).
ShippedUnits shippedUnitsFor(std::string_view plistName);

// The same, in a given directory.
ShippedUnits shippedUnitsIn(std::string directory, std::string_view plistName);

// Both unit files are present as regular files (a link is not followed).
bool unitsShipped(const ShippedUnits& units) noexcept;

// The absolute paths of the two unit files, [socket, service], once it is
// proven that only root can change them: root owns each file and every
// directory from "/" down, none is writable by group or others, and none is a
// link. systemd runs what a linked unit file says as root, so a file or a
// directory that a user could rewrite would hand that user root.
std::vector<std::string> protectedUnitPaths(const ShippedUnits& units);

}  // namespace zelkakiv::servicemanagement
