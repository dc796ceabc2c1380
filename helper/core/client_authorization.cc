#include "helper/core/client_authorization.h"

#include <fcntl.h>
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include "platform/codesign/build_identity.h"
#include "platform/posix/descriptors.h"
#include "platform/process/process_integrity.h"

namespace zelkakiv::ClientAuthorization {
namespace {

struct OpenedProcess {
  process::ProcessHandle handle;
  PeerToken token;
};

std::optional<OpenedProcess> openProcess(pid_t pid) noexcept {
  try {
    process::ProcessHandle handle = process::ProcessHandle::open(pid);
    const PeerToken token = process::tokenOf(handle);
    return OpenedProcess{std::move(handle), token};
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

// The information property list of the manager's code: a dictionary (its keys
// are strings by construction), and its short version string if it has one.
struct InfoDictionary {
  std::optional<std::string> shortVersion;
};

std::optional<InfoDictionary> readInfoDictionary(const std::string& xml) {
  if (xml.empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
  const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  InfoDictionary info;
  plist_t version = plist_dict_get_item(root, "CFBundleShortVersionString");
  if (version != nullptr && plist_get_node_type(version) == PLIST_STRING) {
    // Not plist_get_string_val, which aborts the process on a string that
    // holds a NUL byte.
    std::uint64_t length = 0;
    if (const char* value = plist_get_string_ptr(version, &length)) {
      info.shortVersion = std::string(value, static_cast<std::size_t>(length));
    }
  }
  return info;
}

// (seconds, microseconds) compared as a pair, seconds first.
bool startedNoLaterThan(const ProcessRecord& a, const ProcessRecord& b) {
  return std::tie(a.startSeconds, a.startMicroseconds) <= std::tie(b.startSeconds, b.startMicroseconds);
}

Verdict stillSame(const process::ProcessHandle& handle, const process::PidfdFacts& facts, const PeerToken& token,
                  const std::string& who) {
  if (handle.facts() != facts) return Verdict::fail("changed", who + " changed its pid, parent or credentials");
  const process::FileIdentity executable = process::fileIdentityAt(handle.directory(), "exe", 0);
  if (executable.device != token.executableDevice() || executable.inode != token.executableInode()) {
    return Verdict::fail("changed", who + " now runs another executable");
  }
  if (auto problem = process::tamperingProblem(handle)) return Verdict::fail("changed", who + ": " + *problem);
  return Verdict::pass();
}

Refusal refusal(std::string check, std::string reason) { return Refusal{std::move(check), std::move(reason)}; }

std::optional<Refusal> codeProblem(const PeerToken& token, std::string_view identifier,
                                   process::RunningCode::Start start) {
  std::optional<process::RunningCode> running = process::RunningCode::forToken(token);
  if (!running) return refusal("identity", "the process is gone or changed");
  if (auto problem = running->validityProblem(requirement(identifier), start)) return refusal("code", *problem);
  return std::nullopt;
}

}  // namespace

std::string team() { return std::string(BuildIdentity::teamIdentifier()); }

std::string requirement(std::string_view identifier) {
  return "anchor apple generic and identifier \"" + std::string(identifier) +
         "\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
         team() + "\"";
}

std::optional<PeerToken> auditData(int pidfd) noexcept {
  try {
    UniqueFd copy = duplicateDescriptor(pidfd);
    if (!copy) return std::nullopt;
    return process::tokenOf(process::ProcessHandle::fromPidfd(std::move(copy)));
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

std::optional<process::RunningCode> code(const PeerToken& token, std::string_view identifier) noexcept {
  std::optional<process::RunningCode> running = process::RunningCode::forToken(token);
  if (!running) return std::nullopt;
  if (!running->checkValidity(requirement(identifier))) return std::nullopt;
  return running;
}

std::optional<Refusal> clientProblem(const PeerToken& token) noexcept {
  try {
    return codeProblem(token, kClientIdentifier, process::RunningCode::Start::cleanStartRequired);
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return refusal("code", std::string(process::kCannotExamineProcess));
  }
}

namespace {

// The manager judged whole, with what the judgement found, so that a gate
// need not read it again.
struct ManagerJudgement {
  std::optional<Refusal> refusal;
  std::optional<process::RunningCode> code;
  std::optional<InfoDictionary> info;
};

ManagerJudgement judgeManager(const PeerToken& token, process::RunningCode::Start start,
                              AttestationRegistry& registry) {
  // An attested manager may have given up its start group (a toolkit that
  // refuses to run with a saved group other than the real one); the
  // attestation, bound to this incarnation and program, stands for it.
  if (start == process::RunningCode::Start::provenEarlier && !registry.attested(token)) {
    return {refusal("attestation", "the manager application did not attest its start on its own connection"), {}, {}};
  }
  std::optional<process::RunningCode> running = process::RunningCode::forToken(token);
  if (!running) return {refusal("identity", "the process is gone or changed"), {}, {}};
  if (auto problem = running->validityProblem(requirement(kManagerIdentifier), start)) {
    return {refusal("code", *problem), {}, {}};
  }
  const std::optional<std::string> plist = running->infoPlistXml();
  std::optional<InfoDictionary> info = plist ? readInfoDictionary(*plist) : std::nullopt;
  if (!info) {
    return {refusal("manager", "the manager application's signature carries no information dictionary"), {}, {}};
  }
  return {std::nullopt, std::move(running), std::move(info)};
}

}  // namespace

std::optional<Refusal> managerProblem(const PeerToken& token, process::RunningCode::Start start,
                                      AttestationRegistry& registry) noexcept {
  try {
    return judgeManager(token, start, registry).refusal;
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return refusal("code", std::string(process::kCannotExamineProcess));
  }
}

std::optional<ManagerInfo> managerInfo(const process::RunningCode& manager) noexcept {
  try {
    const std::optional<std::string> plist = manager.infoPlistXml();
    const std::optional<InfoDictionary> info = plist ? readInfoDictionary(*plist) : std::nullopt;
    if (!info) return std::nullopt;
    return ManagerInfo{info->shortVersion};
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

std::optional<ProcessRecord> processInfo(pid_t pid) noexcept {
  try {
    return process::processRecord(process::ProcessHandle::open(pid));
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

namespace {

std::optional<ProcessRecord> recordNow(const process::ProcessHandle& handle) noexcept {
  try {
    return process::processRecord(handle);
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

std::optional<PeerToken> tokenNow(const process::ProcessHandle& handle) noexcept {
  try {
    return process::tokenOf(handle);
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return std::nullopt;
  }
}

}  // namespace

std::optional<PeerToken> processToken(pid_t pid) noexcept {
  std::optional<OpenedProcess> opened = openProcess(pid);
  if (!opened) return std::nullopt;
  return opened->token;
}

bool sameProcess(const ProcessRecord& a, const ProcessRecord& b) noexcept { return a == b; }

GrantOutcome grantMutation(const PeerToken& peerToken, pid_t peerPID, std::optional<std::string_view> requiredVersion,
                           const Presented& presented, AttestationRegistry& registry) noexcept {
  const auto refuse = [](std::string check, std::string reason) {
    return GrantOutcome{std::nullopt, refusal(std::move(check), std::move(reason))};
  };
  try {
    // 1. The peer is still the signed client.
    if (auto problem = clientProblem(peerToken)) return GrantOutcome{std::nullopt, *problem};
    // 2. The peer pid still belongs to that process.
    std::optional<OpenedProcess> peer = openProcess(peerPID);
    if (!peer || peer->token != peerToken) return refuse("identity", "the client is gone or changed");
    // 3. A ticket, issued for exactly this process. Only the manager's own
    //    code asks for one, naming a child it has just spawned; a process it
    //    did not spawn itself (one forked before the manager was executed,
    //    one adopted as a subreaper's orphan) never has one.
    if (!presented.ticket) return refuse("ticket", presented.problem);
    const Ticket& ticket = *presented.ticket;
    if (ticket.childPidfsInode != peerToken.pidfsInode()) {
      return refuse("ticket", "the ticket was issued for another process");
    }
    // 4. Its parent: the very manager incarnation that asked for the ticket.
    const ProcessRecord peerRecord = process::processRecord(peer->handle);
    const pid_t parentPID = peerRecord.parent;
    if (parentPID < 2) return refuse("parent", "the client has no parent application");
    std::optional<OpenedProcess> parent = openProcess(parentPID);
    if (!parent) return refuse("parent", "the parent is gone");
    if (parent->handle.pidfsInode() != ticket.manager.pidfsInode()) {
      return refuse("parent", "the parent is not the manager application that issued the ticket");
    }
    // 5. A parent that started after its child holds a reused pid.
    const ProcessRecord parentRecord = process::processRecord(parent->handle);
    if (!startedNoLaterThan(parentRecord, peerRecord)) return refuse("parent", "the parent started after the client");
    const PeerToken parentToken = parent->token;
    if (parentToken != ticket.manager) {
      return refuse("parent", "the manager application changed since it issued the ticket");
    }
    // 6. The parent is still the signed, attested manager application, and
    //    its signing information carries an information dictionary.
    ManagerJudgement manager = judgeManager(parentToken, process::RunningCode::Start::provenEarlier, registry);
    if (manager.refusal) {
      manager.refusal->check = "manager " + manager.refusal->check;
      return GrantOutcome{std::nullopt, *manager.refusal};
    }
    std::optional<process::RunningCode>& parentCode = manager.code;
    const std::optional<InfoDictionary>& info = manager.info;
    // 7. Exactly the required version.
    if (requiredVersion && info->shortVersion != *requiredVersion) {
      return refuse("version", "the manager application is not of the helper's version");
    }
    // 8.-10. The slow work above gave a process time to exit and its pid time
    //    to be taken over: both must still be the ones examined. Asked
    //    through the handles opened above: they fail once their process is
    //    gone, and a pid is not given to another process while its holder
    //    exists, so a handle that still answers is the pid's holder now.
    const std::optional<ProcessRecord> peerAgain = recordNow(peer->handle);
    const std::optional<ProcessRecord> parentAgain = recordNow(parent->handle);
    if (!peerAgain || !parentAgain || !sameProcess(*peerAgain, peerRecord) ||
        !sameProcess(*parentAgain, parentRecord) || tokenNow(peer->handle) != peerToken ||
        tokenNow(parent->handle) != parentToken) {
      return refuse("changed", "the client or its parent changed while they were examined");
    }
    if (!parentCode->checkValidity({}, process::RunningCode::Start::provenEarlier)) {
      return refuse("changed", "the manager application changed while it was examined");
    }
    process::PidfdFacts peerFacts = peer->handle.facts();
    process::PidfdFacts parentFacts = parent->handle.facts();
    if (peerFacts.parent != parentPID) return refuse("changed", "the client's parent changed");
    return GrantOutcome{
        MutationGrant{std::move(peer->handle), std::move(parent->handle), peerFacts, parentFacts, peerToken,
                      parentToken},
        {}};
  } catch (...) {  // must not throw: what cannot be examined is not believed
    return refuse("identity", "cannot examine the client or its parent");
  }
}

Verdict grantStillHolds(const MutationGrant& grant) noexcept {
  // Whatever escapes a judge that must answer is a "no" (noexcept boundary).
  try {
    Verdict peer = stillSame(grant.peer, grant.peerFacts, grant.peerToken, "the client");
    if (!peer) return peer;
    return stillSame(grant.parent, grant.parentFacts, grant.parentToken, "the manager application");
  } catch (...) {
    return Verdict::fail("changed", "the client or its parent is gone or cannot be examined");
  }
}

}  // namespace zelkakiv::ClientAuthorization
