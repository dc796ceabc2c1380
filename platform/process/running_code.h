// The code a running process executes, judged whole: the stand-in for a
// guest code object of the platform's code-signing services.
//
// forToken finds the process a token names, only while it still is that
// incarnation, with those credentials, running that executable.
// checkValidity holds when the executable is a protected file whose signature
// verifies (and satisfies the requirement, if one is given) and the process
// runs nothing but protected, untouched code (integrityProblem), the kernel
// started it cleanly (its saved group is the build's exec group, which only a
// set-group-ID start without tracer, no_new_privs, nosuid mount or user
// namespace grants), with the
// token unchanged from start to end. Nothing here throws: what cannot be established is absent or
// false.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process_handle.h"
#include "platform/process/process_token.h"

namespace zelkakiv::process {

class RunningCode {
 public:
  static std::optional<RunningCode> forToken(const ProcessToken& token) noexcept;

  // An empty requirement asks for a valid signature that chains to this
  // build's anchors and nothing more. With Start::provenEarlier the saved
  // group is not asked for: for a process whose clean start was proven
  // earlier, in this incarnation and program (an attested manager
  // application). A JIT the signed Info.plist declares (ZKAllowJIT) is
  // admitted (platform/process/code_declarations.h).
  enum class Start { cleanStartRequired, provenEarlier };
  [[nodiscard]] bool checkValidity(std::string_view requirement,
                                   Start start = Start::cleanStartRequired) const noexcept;

  // Why checkValidity would answer false, for diagnostics and tests; nothing
  // when it would answer true.
  [[nodiscard]] std::optional<std::string> validityProblem(std::string_view requirement,
                                                           Start start = Start::cleanStartRequired) const noexcept;

  // The executable's embedded Info.plist (XML; "" when it has none), or
  // nothing when it is not signed or cannot be read.
  std::optional<std::string> infoPlistXml() const noexcept;

  const ProcessHandle& process() const noexcept { return process_; }
  const ProcessToken& token() const noexcept { return token_; }

 private:
  RunningCode(ProcessHandle process, const ProcessToken& token) : process_(std::move(process)), token_(token) {}

  // The executable the token names, opened for reading once it proved to be
  // a protected file (raises otherwise).
  UniqueFd openExecutable() const;

  ProcessHandle process_;
  ProcessToken token_;
};

}  // namespace zelkakiv::process
