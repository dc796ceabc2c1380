#include "platform/process/running_code.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

#include "platform/codesign/build_identity.h"
#include "platform/posix/interrupt_retry.h"
#include "platform/posix/system_error.h"
#include "platform/process/code_declarations.h"
#include "platform/process/executable_verification.h"
#include "platform/process/process_integrity.h"

namespace zelkakiv::process {
namespace {

struct UnprotectedExecutable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

std::optional<RunningCode> RunningCode::forToken(const ProcessToken& token) noexcept {
  try {
    ProcessHandle process = ProcessHandle::open(token.pid());
    // The pidfs inode tells this incarnation from any later holder of the pid.
    if (process.pidfsInode() != token.pidfsInode()) return std::nullopt;
    if (tokenOf(process) != token) return std::nullopt;
    return RunningCode(std::move(process), token);
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

UniqueFd RunningCode::openExecutable() const {
  // First only a path to the file the process executes: opening it for
  // reading is a call into its file system, and a FUSE server could stall it.
  UniqueFd path(retryOnInterrupt([&] { return ::openat(process_.directory(), "exe", O_PATH | O_CLOEXEC); }));
  if (!path) throwErrno("cannot find the executable");
  ProcessMounts mounts(process_);
  const FileIdentity identity = fileIdentityAt(path.get(), "", AT_EMPTY_PATH, mounts.mountIdMask());
  if (identity.device != token_.executableDevice() || identity.inode != token_.executableInode()) {
    throwSystemError(ESRCH, "the process executes another program");
  }
  // Only a file that root alone can change is worth verifying: the verdict on
  // it can be remembered, and nobody can make the helper hash a file that
  // keeps changing.
  if (auto problem = unprotectedFileProblem(identity, mounts.ofId(identity.mountId), "the executable")) {
    throw UnprotectedExecutable(*problem);
  }
  // Reopening the pinned file through this process's own descriptor table
  // reads exactly the file examined above.
  const std::string self = "self/fd/" + std::to_string(path.get());
  UniqueFd file(retryOnInterrupt([&] { return ::openat(procRoot(), self.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC); }));
  if (!file) throwErrno("cannot open the executable");
  return file;
}

std::optional<std::string> RunningCode::validityProblem(std::string_view requirement, Start start) const noexcept {
  try {
    // The executable first: protected, then signed as required (cheap once
    // remembered). Only code that passes earns the reading of the whole
    // process.
    const UniqueFd executable = openExecutable();
    if (!executableSatisfies(executable.get(), requirement)) {
      return requirement.empty() ? "the executable's signature is not valid"
                                 : "the executable does not satisfy the requirement";
    }
    // What the signature covers may declare run-time code (a JIT).
    const CodeAllowances allowances = declaredAllowances(executableInfoPlist(executable.get()).value_or(""));
    if (auto problem = integrityProblem(process_, allowances)) return problem;
    // The signed programs are installed set-group-ID to a group without
    // members and keep it only as their saved group. The kernel grants it at
    // exec only when nobody could have steered the program from its first
    // instruction: not under a tracer without CAP_SYS_PTRACE, not with
    // no_new_privs, not from a nosuid mount, not in a user namespace that
    // cannot map the group. A process of the same user that started the
    // program as its traced child, steered it and let go leaves nothing else
    // to see. Executing any other program resets the saved group.
    if (start == Start::cleanStartRequired && process_.facts().credentials.savedGid != BuildIdentity::execGroup()) {
      return "the process was not started set-group-ID to the exec group";
    }
    // Everything above must describe this one incarnation and program.
    if (tokenOf(process_) != token_) return "the process changed while it was examined";
    return std::nullopt;
  } catch (const UnprotectedExecutable& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string(kCannotExamineProcess) + ": " + e.what();
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::string(kCannotExamineProcess);
  }
}

bool RunningCode::checkValidity(std::string_view requirement, Start start) const noexcept {
  return !validityProblem(requirement, start).has_value();
}

std::optional<std::string> RunningCode::infoPlistXml() const noexcept {
  try {
    const UniqueFd executable = openExecutable();
    return executableInfoPlist(executable.get());
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

}  // namespace zelkakiv::process
