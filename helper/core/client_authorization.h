// ClientAuthorization: who may talk to the helper, and who may make it act.
// A connection is admitted only from the maker's signed client. Anything that
// changes the system is allowed only while that client, still the same
// process, was started by the maker's signed manager application, itself still
// running unchanged and, for ordinary operations, of exactly the helper's
// version. Nothing here throws: whatever cannot be established answers false
// or nothing. Nothing is cached but the verdicts on unchanged root-owned
// executables (platform/process).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/process/process_handle.h"
#include "platform/process/process_record.h"
#include "platform/process/process_token.h"
#include "platform/process/running_code.h"

namespace zelkakiv::ClientAuthorization {

inline constexpr std::string_view kClientIdentifier = "com.zelkaaudio.kiv.helper.client";
inline constexpr std::string_view kManagerIdentifier = "com.zelkaaudio.kiv";

using PeerToken = process::ProcessToken;
using ProcessRecord = process::ProcessRecord;

// The maker's code-signing team identifier.
std::string team();

// The requirement that code signed as `identifier` by the maker must satisfy.
std::string requirement(std::string_view identifier);

// The token of the process that a connection's pidfd names.
std::optional<PeerToken> auditData(int pidfd) noexcept;

// The running code that the token names, when it satisfies the requirement
// for `identifier` (and the kernel started it cleanly: RunningCode).
std::optional<process::RunningCode> code(const PeerToken& token, std::string_view identifier) noexcept;

std::optional<ProcessRecord> processInfo(pid_t pid) noexcept;
std::optional<PeerToken> processToken(pid_t pid) noexcept;
bool sameProcess(const ProcessRecord& a, const ProcessRecord& b) noexcept;

// The mutation gate, evaluated from scratch against the live system.
bool allowsMutation(const PeerToken& peerToken, pid_t peerPID,
                    std::optional<std::string_view> requiredVersion) noexcept;

// What a passing allowsMutation established: the peer and its parent, held
// open by descriptor, as they were when it passed.
struct MutationGrant {
  process::ProcessHandle peer;
  process::ProcessHandle parent;
  process::PidfdFacts peerFacts;
  process::PidfdFacts parentFacts;
  PeerToken peerToken;
  PeerToken parentToken;
};

std::optional<MutationGrant> grantMutation(const PeerToken& peerToken, pid_t peerPID,
                                           std::optional<std::string_view> requiredVersion) noexcept;

// Whether a grant still holds, rechecking what an outsider can change once
// the full check has passed: both processes alive with the same pid, parent,
// credentials and executable, still non-dumpable and still untraced. The rest
// (signatures, mappings, environment, namespace) only root or the processes'
// own signed code could change.
bool grantStillHolds(const MutationGrant& grant) noexcept;

}  // namespace zelkakiv::ClientAuthorization
