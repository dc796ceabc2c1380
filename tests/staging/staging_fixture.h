// Small fixtures shared by the staging tests: unique scratch directories in the
// sandbox, entry inspection, deep chains and a lowered descriptor limit.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cctype>
#include <string>

#include "tests/support/file_fixtures.h"

namespace zelkakiv::test {

// mkdtemp under `parent` (default: the sandbox's /private/tmp); removed again
// by the destructor.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& parent = "/private/tmp");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const std::string& path() const noexcept { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct Entry {
  bool exists = false;
  mode_t type = 0;  // S_IFMT bits
  mode_t perms = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  nlink_t links = 0;
};

Entry inspect(const std::string& path);  // lstat, never follows
std::string linkTarget(const std::string& path);

// Builds `depth` nested 0777 directories named `segment` under `top` and returns
// the innermost path (which may be longer than PATH_MAX; built with *at calls).
std::string makeChain(const std::string& top, int depth, const std::string& segment);

// inspect() of `leaf` at the bottom of such a chain, walked with *at calls.
Entry inspectDeep(const std::string& top, int depth, const std::string& segment, const std::string& leaf);

// Lowers the soft descriptor limit for one scope.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft);
  ~DescriptorLimit();
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Test names for tables whose rows carry a `name` sentence.
struct CaseName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
    std::string out;
    for (const char* c = row.param.name; *c != '\0'; ++c) {
      out += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return out;
  }
};

// Descriptors open in this process right now.
int openDescriptorCount();

// A file of `bytes` pseudo-random bytes (so no file system can store it in less).
void writeIncompressible(const std::string& path, std::size_t bytes);

}  // namespace zelkakiv::test
