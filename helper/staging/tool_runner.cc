#include "helper/staging/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/posix/system_error.h"
#include "platform/posix/unique_fd.h"

namespace zelkakiv {

namespace {

// The whole environment a tool gets: nothing the helper inherited (library
// preload paths, locale or proxy settings of whoever started it) may change
// what a root tool does or prints.
constexpr std::array<const char*, 3> kToolEnvironment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                                         "LANG=C", "LC_ALL=C"};

// Owns the output file: closes it and removes it relative to the staging
// descriptor on every way out, including a failed start.
class OutputFile {
 public:
  OutputFile(int directory, std::string name) : directory_(directory), name_(std::move(name)) {
    // O_EXCL | O_NOFOLLOW: the file is new and ours, never something already
    // there; 0600 keeps the tool's report to root while it is being written.
    fd_.reset(::openat(directory_, name_.c_str(),
                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throwErrno("cannot open tool output file");
    // The child's descriptors 0-2 are rebuilt from this one; it must not sit
    // among them itself.
    if (fd_.get() <= STDERR_FILENO) {
      UniqueFd high(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
      if (!high) {
        const int err = errno;
        remove();
        throwSystemError(err, "cannot open tool output file");
      }
      fd_ = std::move(high);
    }
  }
  ~OutputFile() { remove(); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const noexcept { return fd_.get(); }

  // The whole file as written by the tool; "" when it cannot be read.
  std::string contents() const {
    std::string text;
    char buffer[65536];
    off_t offset = 0;
    for (;;) {
      const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {};
      }
      if (n == 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

 private:
  void remove() noexcept {
    fd_.reset();
    ::unlinkat(directory_, name_.c_str(), 0);  // a failure is left to teardown
  }

  int directory_;
  std::string name_;
  UniqueFd fd_;
};

class SpawnActions {
 public:
  SpawnActions() {
    if (const int rc = ::posix_spawn_file_actions_init(&actions_); rc != 0) {
      throwSystemError(rc, "cannot prepare tool start");
    }
  }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (const int rc = ::posix_spawnattr_init(&attributes_); rc != 0) {
      throwSystemError(rc, "cannot prepare tool start");
    }
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
};

void check(int rc, const char* what) {
  if (rc != 0) throwSystemError(rc, what);
}

}  // namespace

std::string toolOutputName() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno("cannot generate tool output name");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return std::string("tool-") + text;
}

bool isValidUtf8(const std::string& text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

ToolResult runTool(int stagingDirectory, const std::string& executable,
                   const std::vector<std::string>& arguments) {
  // Only an absolute path: the tool is never looked up anywhere.
  if (executable.empty() || executable.front() != '/') {
    throwSystemError(EINVAL, "cannot start " + executable);
  }
  OutputFile output(stagingDirectory, toolOutputName());

  SpawnActions actions;
  check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "cannot prepare tool start");
  check(::posix_spawn_file_actions_adddup2(actions.get(), output.fd(), STDOUT_FILENO),
        "cannot prepare tool start");
  check(::posix_spawn_file_actions_adddup2(actions.get(), output.fd(), STDERR_FILENO),
        "cannot prepare tool start");
  // Nothing else of the helper's reaches the tool, even a descriptor some
  // library opened without close-on-exec.
  check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
        "cannot prepare tool start");

  // The tool starts with default signal dispositions and nothing blocked,
  // whatever the helper's threads had set up.
  SpawnAttributes attributes;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(::posix_spawnattr_setsigmask(attributes.get(), &none), "cannot prepare tool start");
  check(::posix_spawnattr_setsigdefault(attributes.get(), &all), "cannot prepare tool start");
  check(
      ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
      "cannot prepare tool start");

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::array<char*, kToolEnvironment.size() + 1> envp{};
  for (std::size_t i = 0; i < kToolEnvironment.size(); ++i) {
    envp[i] = const_cast<char*>(kToolEnvironment[i]);
  }

  pid_t child = -1;
  // posix_spawn, not posix_spawnp: no search along PATH.
  if (const int rc = ::posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(),
                                   argv.data(), envp.data());
      rc != 0) {
    throwSystemError(rc, "cannot start " + executable);
  }

  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) throwErrno("cannot wait for " + executable);
  }

  ToolResult result;
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = WTERMSIG(wstatus);
  }
  result.output = output.contents();
  if (!isValidUtf8(result.output)) result.output.clear();
  return result;
}

}  // namespace zelkakiv
