// ClientAuthorization: who may talk to the helper, and who may make it act.
// A connection is admitted only from the maker's signed client, or from the
// maker's signed manager application on its own connection (to attest its
// clean start, and then to ask for tickets for the clients it spawns).
// Anything that changes the system is allowed only while that client, still
// the same process, presents a ticket its parent, the same attested manager
// incarnation still running unchanged, asked for that very child; for
// ordinary operations the manager must be of exactly the helper's version.
// Every refusal says which check failed and why (Refusal). Nothing here
// throws: whatever cannot be established is a refusal. Nothing is cached but
// the verdicts on unchanged root-owned executables (platform/process) and
// the attestations (AttestationRegistry).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "helper/core/attestation_registry.h"
#include "helper/core/ticket_office.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_record.h"
#include "platform/process/process_token.h"
#include "platform/process/running_code.h"
#include "shared/verdict.h"

namespace zelkakiv::ClientAuthorization {

inline constexpr std::string_view kClientIdentifier = "com.zelkaaudio.kiv.helper.client";
inline constexpr std::string_view kManagerIdentifier = "com.zelkaaudio.kiv";

using PeerToken = process::ProcessToken;
using ProcessRecord = process::ProcessRecord;

// Which check failed (a short word: "identity", "code", "ticket", "parent",
// "manager", "version", "changed") and the reason in words.
struct Refusal {
  std::string check;
  std::string reason;
};

// The maker's code-signing team identifier.
std::string team();

// The requirement that code signed as `identifier` by the maker must satisfy.
std::string requirement(std::string_view identifier);

// The token of the process that a connection's pidfd names.
std::optional<PeerToken> auditData(int pidfd) noexcept;

// The running code that the token names, when it satisfies the requirement
// for `identifier` (and the kernel started it cleanly: RunningCode).
std::optional<process::RunningCode> code(const PeerToken& token, std::string_view identifier) noexcept;

// Why the token's process is not the signed client, cleanly started.
[[nodiscard]] std::optional<Refusal> clientProblem(const PeerToken& token) noexcept;

// Why the token's process is not the signed manager application with an
// information dictionary: cleanly started (`start` required) or attested
// earlier in this incarnation.
[[nodiscard]] std::optional<Refusal> managerProblem(const PeerToken& token, process::RunningCode::Start start,
                                                    AttestationRegistry& registry) noexcept;

// The manager's information dictionary (nothing when its signature carries
// none), with its short version string when it has one.
struct ManagerInfo {
  std::optional<std::string> shortVersion;
};
std::optional<ManagerInfo> managerInfo(const process::RunningCode& manager) noexcept;

std::optional<ProcessRecord> processInfo(pid_t pid) noexcept;
std::optional<PeerToken> processToken(pid_t pid) noexcept;
[[nodiscard]] bool sameProcess(const ProcessRecord& a, const ProcessRecord& b) noexcept;

// What a passing grantMutation established: the peer and its parent, held
// open by descriptor, as they were when it passed.
struct MutationGrant {
  process::ProcessHandle peer;
  process::ProcessHandle parent;
  process::PidfdFacts peerFacts;
  process::PidfdFacts parentFacts;
  PeerToken peerToken;
  PeerToken parentToken;
};

// What the peer presented with its request: the redeemed ticket, or why
// there is none.
struct Presented {
  std::optional<Ticket> ticket;
  std::string problem = "no ticket from the manager application was presented";
};

struct GrantOutcome {
  std::optional<MutationGrant> grant;
  Refusal refusal;
};

// The mutation gate, evaluated from scratch against the live system.
[[nodiscard]] GrantOutcome grantMutation(const PeerToken& peerToken, pid_t peerPID,
                                         std::optional<std::string_view> requiredVersion, const Presented& presented,
                                         AttestationRegistry& registry) noexcept;

// Whether a grant still holds, rechecking what an outsider can change once
// the full check has passed: both processes alive with the same pid, parent,
// credentials and executable, still non-dumpable and still untraced. The rest
// (signatures, mappings, environment, namespace) only root or the processes'
// own signed code could change. False names what changed (check "changed").
Verdict grantStillHolds(const MutationGrant& grant) noexcept;

}  // namespace zelkakiv::ClientAuthorization
