/*
 * Turns a property-list name into the paths of a socket and a service unit, and checks who can
 * change them. shippedUnitsFor finds the running program and passes its unit directory to
 * shippedUnitsIn, which builds the two file names or leaves them empty. Empty fields carry failure
 * onward: unitsShipped answers false for them, and protectedUnitPaths raises ENOENT. Otherwise
 * protectedUnitPaths walks the directory from the root and examines both files relative to the
 * descriptor the walk returned, so they belong to the directory that was walked.
 */
#include "platform/servicemanagement/shipped_units.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/posix/path_text.h"
#include "platform/posix/path_walk.h"
#include "platform/posix/unique_fd.h"
#include "platform/servicemanagement/service_error.h"

namespace zelkakiv::servicemanagement {

namespace {

constexpr std::string_view kPlistSuffix = ".plist";

// A unit name stem as systemd accepts it, and nothing that could step out of
// the unit directory.
bool plainStem(std::string_view stem) {
  // The cap keeps the longest name, stem plus ".service", at 208 bytes, below Linux's NAME_MAX of
  // 255.
  if (stem.empty() || stem.front() == '.' || stem.size() > 200) return false;
  for (const char c : stem) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string programDirectory() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty result makes shippedUnitsFor leave the directory empty too, so units are not looked
  // up relative to the current directory.
  if (ec || !exe.is_absolute()) return {};
  return exe.parent_path().string();
}

bool regularAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

[[noreturn]] void refuseUnprotected(const std::string& path) {
  throw ServiceError::fromErrno(EPERM, "refusing to register " + path + ", which a user other than root can change");
}

void requireProtected(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw ServiceError::fromErrno(errno, "cannot examine " + path);
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuseUnprotected(path);
}

}  // namespace

ShippedUnits shippedUnitsIn(std::string directory, std::string_view plistName) {
  ShippedUnits units;
  units.directory = std::move(directory);
  if (!plistName.ends_with(kPlistSuffix)) return units;
  // "foo.plist" gives "foo"; ".plist" alone passes the suffix test but leaves an empty stem, which
  // plainStem refuses.
  const std::string_view stem = plistName.substr(0, plistName.size() - kPlistSuffix.size());
  if (!plainStem(stem)) return units;
  units.socketName = std::string(stem) + ".socket";
  units.serviceName = std::string(stem) + ".service";
  return units;
}

ShippedUnits shippedUnitsFor(std::string_view plistName) {
  const std::string bin = programDirectory();
  std::string directory;
  // Normalizing works on the text alone: "/opt/x/bin" becomes "/opt/x/lib/zelkakiv/systemd",
  // whether or not that directory exists.
  if (!bin.empty()) directory = (std::filesystem::path(bin) / kUnitDirectoryFromBin).lexically_normal().string();
  return shippedUnitsIn(std::move(directory), plistName);
}

bool unitsShipped(const ShippedUnits& units) noexcept {
  try {
    if (units.directory.empty() || units.socketName.empty() || units.serviceName.empty()) return false;
    const UniqueFd dir(::open(units.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir && regularAt(dir.get(), units.socketName) && regularAt(dir.get(), units.serviceName);
  } catch (...) {  // must not throw: what cannot be seen is not shipped
    return false;
  }
}

std::vector<std::string> protectedUnitPaths(const ShippedUnits& units) {
  if (!unitsShipped(units)) {
    throw ServiceError::fromErrno(ENOENT, "the application does not ship " + units.socketName + " and " +
                                              units.serviceName + " in " + units.directory);
  }
  // Resolve once, then walk the resolved path from "/" without following any
  // link: a link that appears after realpath fails the walk instead of being
  // taken.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(units.directory.c_str(), nullptr), &std::free);
  if (!resolved) throw ServiceError::fromErrno(errno, "cannot resolve " + units.directory);
  const std::filesystem::path directory(resolved.get());

  PathWalkHooks hooks;
  hooks.access = O_PATH;
  hooks.opened = [](int fd, const std::string& walked, bool) { requireProtected(fd, walked); };
  PathWalk walk = walkFromRoot(pathComponents(resolved.get()), hooks);
  if (!walk) {
    if (walk.component.empty()) throw ServiceError::fromErrno(walk.error, "cannot open /");
    // A component that is no directory, or is a link, no longer matches what realpath resolved, so
    // it is reported as changeable rather than as a plain open failure.
    if (walk.error == ENOTDIR || walk.error == ELOOP) refuseUnprotected(walk.walked);
    throw ServiceError::fromErrno(walk.error, "cannot open " + walk.walked);
  }
  const UniqueFd current = std::move(walk.directory);

  std::vector<std::string> paths;
  for (const std::string& name : {units.socketName, units.serviceName}) {
    const std::string path = (directory / name).string();
    // With O_PATH, O_NOFOLLOW does not fail on a link but opens the link itself; the S_ISREG test
    // below is what turns it away. Ownership and mode are then read from this same descriptor, so
    // a swap of the name between the checks cannot mix two files.
    const UniqueFd file(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw ServiceError::fromErrno(errno, "cannot open " + path);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw ServiceError::fromErrno(errno, "cannot examine " + path);
    if (!S_ISREG(st.st_mode)) refuseUnprotected(path);
    requireProtected(file.get(), path);
    paths.push_back(path);
  }
  return paths;
}

}  // namespace zelkakiv::servicemanagement
