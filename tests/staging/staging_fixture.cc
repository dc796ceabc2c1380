/*
 * Creates, inspects and removes the file trees that the staging tests work on, and lowers or
 * counts the process's descriptors. Deep trees are handled one name at a time relative to an open
 * directory, since their full paths can exceed what a system call accepts. Setup calls that fail
 * throw with the errno text, while inspection reports a missing entry as a default Entry and
 * cleanup ignores errors.
 */
#include "tests/staging/staging_fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <random>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

ScratchDirectory::ScratchDirectory(const std::string& parent) {
  std::string pattern = parent + "/zk-staging-test.XXXXXX";
  // mkdtemp overwrites the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) fail("mkdtemp " + pattern);
  path_ = buffer.data();
}

namespace {

// Descriptor-relative rm -rf, so trees deeper than PATH_MAX go too.
void removeAt(int dir, const char* name) {
  // O_NOFOLLOW makes a link fail to open, so it is unlinked below and its target's contents are
  // left alone.
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dir, name, 0);
    return;
  }
  DIR* stream = ::fdopendir(fd);
  // Names are gathered before anything is deleted, so removals cannot disturb the directory stream
  // being read.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(stream)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names.emplace_back(e->d_name);
    }
  }
  for (const std::string& child : names) removeAt(fd, child.c_str());
  ::closedir(stream);
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

ScratchDirectory::~ScratchDirectory() { removeAt(AT_FDCWD, path_.c_str()); }

namespace {

Entry entryOf(const struct stat& st) {
  // The values follow the declaration order of Entry's fields.
  return Entry{true, st.st_mode & S_IFMT, st.st_mode & 07777, st.st_uid, st.st_gid, st.st_nlink};
}

}  // namespace

Entry inspect(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? entryOf(st) : Entry{};
}

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n < 0) fail("readlink " + path);
  // readlink adds no terminating NUL, so the length has to come from its result.
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::string makeChain(const std::string& top, int depth, const std::string& segment) {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("open " + top);
  std::string path = top;
  for (int i = 0; i < depth; ++i) {
    // The umask can strip bits from mkdirat's mode; the separate chmod gives exactly 0777.
    if (::mkdirat(dir, segment.c_str(), 0700) != 0 || ::fchmodat(dir, segment.c_str(), 0777, 0) != 0) {
      fail("mkdirat");
    }
    // The next level is opened before the current one is closed, so at most two descriptors are
    // held at any depth.
    const int next = ::openat(dir, segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(dir);
    if (next < 0) fail("openat");
    dir = next;
    path += "/" + segment;
  }
  ::close(dir);
  return path;
}

Entry inspectDeep(const std::string& top, int depth, const std::string& segment, const std::string& leaf) {
  int dir = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("open " + top);
  for (int i = 0; i < depth; ++i) {
    const int next = ::openat(dir, segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return {};
    dir = next;
  }
  struct stat st {};
  const Entry e = ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? entryOf(st) : Entry{};
  ::close(dir);
  return e;
}

DescriptorLimit::DescriptorLimit(rlim_t soft) {
  if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) fail("getrlimit");
  rlimit lowered = saved_;
  // Only the soft limit changes; with the hard limit kept, the destructor can raise it again
  // without privilege.
  lowered.rlim_cur = soft;
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) fail("setrlimit");
}

DescriptorLimit::~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

int openDescriptorCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) fail("opendir /proc/self/fd");
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

void writeIncompressible(const std::string& path, std::size_t bytes) {
  std::string content(bytes, '\0');
  // Seeding with the size makes the content repeatable: equal sizes give equal files.
  std::mt19937_64 random(bytes);
  for (char& c : content) c = static_cast<char>(random());
  writeFile(path, content);
}

}  // namespace zelkakiv::test
