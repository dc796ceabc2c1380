#include "helper/staging/tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/posix/descriptors.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/random_name.h"
#include "platform/posix/spawn_handles.h"
#include "platform/posix/system_error.h"
#include "platform/posix/thread_priority.h"
#include "platform/posix/unique_fd.h"
#include "platform/text/utf8_text.h"

namespace zelkakiv {

namespace {

// The whole environment a tool gets: nothing the helper inherited (library
// preload paths, locale or proxy settings of whoever started it) may change
// what a root tool does or prints.
constexpr std::array<const char*, 3> kToolEnvironment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "LC_ALL=C"};

bool isContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// The length of the longest prefix of `text` that does not end inside a UTF-8
// sequence. Bytes that are no UTF-8 at all are left for the validity check.
std::size_t wholeCharacters(std::string_view text) {
  std::size_t lead = text.size();
  while (lead > 0 && text.size() - lead < 3 && isContinuation(text[lead - 1])) --lead;
  if (lead == 0) return text.size();
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  std::size_t length = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return text.size();
  }
  return lead - 1 + length > text.size() ? lead - 1 : text.size();
}

// Owns the output file: closes it and removes it relative to the staging
// descriptor on every way out, including a failed start.
class OutputFile {
 public:
  OutputFile(int directory, std::string name) : directory_(directory), name_(std::move(name)) {
    // O_EXCL | O_NOFOLLOW: the file is new and ours, never something already
    // there; 0600 keeps the tool's report to root while it is being written.
    fd_.reset(::openat(directory_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) throwErrno("cannot open tool output file");
    // The child's descriptors 0-2 are rebuilt from this one; it must not sit
    // among them itself.
    if (fd_.get() <= STDERR_FILENO) {
      UniqueFd high = duplicateDescriptor(fd_.get(), STDERR_FILENO + 1);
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

  // What the tool wrote: whole when it is small, else its first and last
  // kToolOutputKeptBytes with a note between them. Reading stops at those
  // bounds, whatever the tool wrote. Empty when it cannot be read.
  ToolResult boundedContents() const {
    ToolResult result;
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0 || st.st_size < 0) return result;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size <= 2 * kToolOutputKeptBytes) {
      if (!readRange(0, static_cast<std::size_t>(size), result.output)) result.output.clear();
      return result;
    }
    std::string head;
    std::string tail;
    if (!readRange(0, kToolOutputKeptBytes, head) ||
        !readRange(static_cast<off_t>(size - kToolOutputKeptBytes), kToolOutputKeptBytes, tail)) {
      return result;
    }
    // Cut on character boundaries: drop a sequence the head ends inside of,
    // and the continuation bytes the tail starts with.
    const std::size_t headEnd = wholeCharacters(head);
    std::size_t tailStart = 0;
    while (tailStart < 3 && tailStart < tail.size() && isContinuation(tail[tailStart])) ++tailStart;
    result.omittedBytes = size - headEnd - (tail.size() - tailStart);
    result.output = head.substr(0, headEnd) + "\n[" + std::to_string(result.omittedBytes) +
                    " bytes of output left out]\n" + tail.substr(tailStart);
    return result;
  }

 private:
  bool readRange(off_t offset, std::size_t length, std::string& into) const {
    into.resize(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = retryOnInterrupt(
          [&] { return ::pread(fd_.get(), into.data() + done, length - done, offset + static_cast<off_t>(done)); });
      if (n < 0) return false;
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    into.resize(done);
    return true;
  }

  void remove() noexcept {
    fd_.reset();
    ::unlinkat(directory_, name_.c_str(), 0);  // a failure is left to teardown
  }

  int directory_;
  std::string name_;
  UniqueFd fd_;
};

void check(int rc, const char* what) {
  if (rc != 0) throwSystemError(rc, what);
}

// Any step of setting up the tool's start that fails.
constexpr const char* kCannotPrepareToolStart = "cannot prepare tool start";

// "tool-" + a fresh random UUID: a name nobody can create first.
std::string toolOutputName() { return "tool-" + randomUuid(); }

}  // namespace

ToolResult runTool(int stagingDirectory, const std::string& executable, const std::vector<std::string>& arguments) {
  // Only an absolute path: the tool is never looked up anywhere.
  if (executable.empty() || executable.front() != '/') {
    throwSystemError(EINVAL, "cannot start " + executable);
  }
  OutputFile output(stagingDirectory, toolOutputName());

  SpawnActions actions(kCannotPrepareToolStart);
  check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        kCannotPrepareToolStart);
  check(::posix_spawn_file_actions_adddup2(actions.get(), output.fd(), STDOUT_FILENO), kCannotPrepareToolStart);
  check(::posix_spawn_file_actions_adddup2(actions.get(), output.fd(), STDERR_FILENO), kCannotPrepareToolStart);
  // Nothing else of the helper's reaches the tool, even a descriptor some
  // library opened without close-on-exec.
  check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1), kCannotPrepareToolStart);
  // Not wherever the helper happened to be started.
  check(::posix_spawn_file_actions_addchdir_np(actions.get(), "/"), kCannotPrepareToolStart);

  // The tool starts with default signal dispositions and nothing blocked,
  // whatever the helper's threads had set up.
  SpawnAttributes attributes(kCannotPrepareToolStart);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  check(::posix_spawnattr_setsigmask(attributes.get(), &none), kCannotPrepareToolStart);
  check(::posix_spawnattr_setsigdefault(attributes.get(), &all), kCannotPrepareToolStart);
  check(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        kCannotPrepareToolStart);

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
  {
    // Nor with the lower priority of the thread that runs operations: an
    // installer may start programs that outlive the operation.
    const NormalPriorityWhileStarting normal;
    // posix_spawn, not posix_spawnp: no search along PATH.
    if (const int rc =
            ::posix_spawn(&child, executable.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
        rc != 0) {
      throwSystemError(rc, "cannot start " + executable);
    }
  }

  int wstatus = 0;
  if (retryOnInterrupt([&] { return ::waitpid(child, &wstatus, 0); }) < 0) {
    throwErrno("cannot wait for " + executable);
  }

  ToolResult result = output.boundedContents();
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.status = WTERMSIG(wstatus);
  }
  if (!isWellFormedUtf8(result.output)) result.output.clear();
  return result;
}

}  // namespace zelkakiv
