/*
 * Runs each file system step through check, so the first refusal ends the fixture with an
 * exception and leaves the earlier steps in place.
 */
#include "tests/support/file_fixtures.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

void makeDirectory(const std::string& path, mode_t mode, uid_t owner) {
  // Starting at 1 skips the root slash: "/a/b/c" makes "/a", then "/a/b", and leaves the last name
  // to the code below.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0) check(errno == EEXIST, "mkdir " + part);
  }
  // 0700 keeps others out of a new directory until its owner and final mode are set.
  if (::mkdir(path.c_str(), 0700) != 0) check(errno == EEXIST, "mkdir " + path);
  check(::chown(path.c_str(), owner, owner) == 0, "chown " + path);
  check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void makeLink(const std::string& target, const std::string& path, uid_t owner) {
  check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
  // lchown acts on the link itself; chown would follow it to a target that may not exist.
  check(::lchown(path.c_str(), owner, owner) == 0, "lchown " + path);
}

std::string belowTraverseOnlyDirectory(const std::string& path) {
  const std::filesystem::path item(path);
  const std::string passage = item.parent_path().string() + "/passage";
  removeAll(passage);
  makeDirectory(passage, 0711);
  const std::string moved = passage + "/" + item.filename().string();
  check(::rename(path.c_str(), moved.c_str()) == 0, "rename " + path);
  return moved;
}

}  // namespace zelkakiv::test
