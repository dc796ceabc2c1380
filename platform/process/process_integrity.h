// Whether a running process executes nothing but protected code, untouched by
// anyone else: the one place where a process is judged beyond its
// executable's signature (docs/peer-identity.md gives the threat model).
//
// integrityProblem returns the first reason the process cannot be trusted, or
// nothing. It never throws: whatever cannot be read is itself a reason. It
// never opens a file the process chose: mapped files are examined through the
// kernel's links to them (statx, not open) and without calls into their file
// system's server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/mount_facts.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_token.h"

namespace zelkakiv::process {

// The reason given for a process whose state could not be read: what cannot
// be examined is not believed.
inline constexpr std::string_view kCannotExamineProcess = "cannot examine the process";

// What the signed executable declares about itself, in its Info.plist:
// anonymous executable memory (a JIT) is then part of what its maker vouches
// for.
struct CodeAllowances {
  bool anonymousCode = false;
};

std::optional<std::string> integrityProblem(const ProcessHandle& process, CodeAllowances allowances = {}) noexcept;

// What an outsider could change after integrityProblem passed: whether the
// process is still non-dumpable and no thread of it is traced. Cheap enough
// to ask before every step of a long job. Never throws.
[[nodiscard]] std::optional<std::string> tamperingProblem(const ProcessHandle& process) noexcept;

// The pieces, exposed for tests.

// The first variable of a NUL-separated environment block that can change the
// code a process runs and that no other check covers, or nothing. In a secure
// start (AT_SECURE: set-group-ID) the loader and the C library ignore their
// variables, so only GLIBC_TUNABLES, which the loader parses even then, is
// refused. Otherwise the loader's variables (LD_*), GLIBC_TUNABLES,
// GCONV_PATH, LOCPATH, NLSPATH and the allocator's debugging variables are.
// Module search variables (GTK_MODULES, GIO_EXTRA_MODULES, QT_PLUGIN_PATH) and
// the allocator's tuning variables (MALLOC_ARENA_MAX...) are never refused:
// whatever module is loaded is a mapped file, judged like every other, and
// tuning changes no code.
std::optional<std::string> forbiddenEnvironmentVariable(std::string_view environment, bool secure = false);

// Whether a /proc/<pid>/auxv block holds AT_SECURE with a value other than 0.
[[nodiscard]] bool secureStart(std::string_view auxv);

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool executable = false;
  dev_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
  std::optional<std::uint64_t> anonymousKiB;  // "Anonymous:" of smaps
};

// The mappings of a /proc/<pid>/smaps text; nullopt when it is malformed.
std::optional<std::vector<Mapping>> parseSmaps(std::string_view smaps);

// Whether a mount type is FUSE's, whose files are whatever its server says.
[[nodiscard]] bool isFuseType(std::string_view type) noexcept;

// Why a file whose code a process runs cannot be trusted: not a regular file,
// not owned by root, writable by group or others, on FUSE, or on a mount that
// could not be identified (`mount` empty). `what` names the file in the reason.
std::optional<std::string> unprotectedFileProblem(const FileIdentity& file, const std::optional<MountFacts>& mount,
                                                  const std::string& what);

// Whether the file `file`, on `mount`, is the one a smaps entry shows. The
// entry names the superblock's device, which on btrfs and on overlays of
// several file systems is not the one the file itself reports.
[[nodiscard]] bool isMappedFile(const Mapping& mapping, const FileIdentity& file,
                                const std::optional<MountFacts>& mount) noexcept;

}  // namespace zelkakiv::process
