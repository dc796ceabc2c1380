// Small real-file-system fixtures for the directory-trust tests: directories
// and links with a chosen owner and mode, access lists, identities of opened
// descriptors, and the outcome of a call as text.
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "shared/helper_failure.h"
#include "tests/support/file_fixtures.h"

namespace zelkakiv::test {

// Sets an access ACL such as "u::rwx,g::r-x,o::r-x,u:501:r-x,m::r-x".
inline void setAccessAcl(const std::string& path, const std::string& text, acl_type_t type = ACL_TYPE_ACCESS) {
  acl_t acl = ::acl_from_text(text.c_str());
  check(acl != nullptr, "acl_from_text " + text);
  const int rc = ::acl_set_file(path.c_str(), type, acl);
  ::acl_free(acl);
  check(rc == 0, "acl_set_file " + path);
}

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

inline FileId idOf(int fd) {
  struct stat st {};
  check(::fstat(fd, &st) == 0, "fstat");
  return {st.st_dev, st.st_ino};
}

inline FileId idOfPath(const std::string& path) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return {st.st_dev, st.st_ino};
}

inline mode_t permsOf(const std::string& path) {
  struct stat st {};
  check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
  return st.st_mode & 07777;
}

inline bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "" when fn returned, otherwise the failure's text; a missing directory and a
// platform error are marked so a test cannot mistake one kind for another.
template <typename F>
std::string outcomeOf(F&& fn) {
  try {
    fn();
    return "";
  } catch (const HelperFailure& e) {
    return e.isMissingDirectory() ? std::string("missing: ") + e.what() : e.what();
  } catch (const std::system_error& e) {
    return std::string("system_error: ") + e.what();
  }
}

inline constexpr const char* kMissing = "missing: plugin directory does not exist";

// The refusals a user sees for a redirected folder that an ordinary account
// could change.
inline std::string notProtected(const std::string& path) {
  return "The redirected plug-in folder at " + path +
         " is not protected for administrator installation. Give your account write access to that "
         "folder, then retry in Kiv.";
}
inline std::string customRules(const std::string& path) {
  return "The redirected plug-in folder at " + path +
         " has custom access rules. Give your account write access in Finder, then retry in Kiv.";
}

}  // namespace zelkakiv::test
