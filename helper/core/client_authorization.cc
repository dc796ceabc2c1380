#include "helper/core/client_authorization.h"

#include <fcntl.h>
#include <plist/plist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>

#include "platform/codesign/build_identity.h"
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
  } catch (...) {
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

bool stillSame(const process::ProcessHandle& handle, const process::PidfdFacts& facts, const PeerToken& token) {
  if (handle.facts() != facts) return false;
  const process::FileIdentity executable = process::fileIdentityAt(handle.directory(), "exe", 0);
  if (executable.device != token.executableDevice() || executable.inode != token.executableInode()) return false;
  return !process::tamperingProblem(handle).has_value();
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
    UniqueFd copy(::fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    return process::tokenOf(process::ProcessHandle::fromPidfd(std::move(copy)));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<process::RunningCode> code(const PeerToken& token, std::string_view identifier) noexcept {
  std::optional<process::RunningCode> running = process::RunningCode::forToken(token);
  if (!running) return std::nullopt;
  if (!running->checkValidity(requirement(identifier))) return std::nullopt;
  return running;
}

std::optional<ProcessRecord> processInfo(pid_t pid) noexcept {
  try {
    return process::processRecord(process::ProcessHandle::open(pid));
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PeerToken> processToken(pid_t pid) noexcept {
  std::optional<OpenedProcess> opened = openProcess(pid);
  if (!opened) return std::nullopt;
  return opened->token;
}

bool sameProcess(const ProcessRecord& a, const ProcessRecord& b) noexcept { return a == b; }

std::optional<MutationGrant> grantMutation(const PeerToken& peerToken, pid_t peerPID,
                                           std::optional<std::string_view> requiredVersion) noexcept {
  try {
    // 1. The peer is still the signed client.
    if (!code(peerToken, kClientIdentifier)) return std::nullopt;
    // 2. The peer pid still belongs to that process.
    std::optional<OpenedProcess> peer = openProcess(peerPID);
    if (!peer || peer->token != peerToken) return std::nullopt;
    // 3. Its parent: never process 0 or 1, which a client left behind by its
    //    application would have.
    const ProcessRecord peerRecord = process::processRecord(peer->handle);
    const pid_t parentPID = peerRecord.parent;
    if (parentPID < 2) return std::nullopt;
    // 4. A parent that started after its child holds a reused pid.
    std::optional<OpenedProcess> parent = openProcess(parentPID);
    if (!parent) return std::nullopt;
    const ProcessRecord parentRecord = process::processRecord(parent->handle);
    if (!startedNoLaterThan(parentRecord, peerRecord)) return std::nullopt;
    // 5. The parent is the signed manager application.
    const PeerToken parentToken = parent->token;
    std::optional<process::RunningCode> parentCode = code(parentToken, kManagerIdentifier);
    if (!parentCode) return std::nullopt;
    // 6. Its signing information carries an information dictionary, even
    //    when no version is asked for.
    const std::optional<std::string> plist = parentCode->infoPlistXml();
    if (!plist) return std::nullopt;
    const std::optional<InfoDictionary> info = readInfoDictionary(*plist);
    if (!info) return std::nullopt;
    // 7. Exactly the required version.
    if (requiredVersion && info->shortVersion != *requiredVersion) return std::nullopt;
    // 8.-10. The slow work above gave a process time to exit and its pid time
    //    to be taken over: both must still be the ones examined.
    const std::optional<ProcessRecord> peerAgain = processInfo(peerPID);
    const std::optional<ProcessRecord> parentAgain = processInfo(parentPID);
    if (!peerAgain || !parentAgain || !sameProcess(*peerAgain, peerRecord) ||
        !sameProcess(*parentAgain, parentRecord)) {
      return std::nullopt;
    }
    if (processToken(peerPID) != peerToken || processToken(parentPID) != parentToken) return std::nullopt;
    if (!parentCode->checkValidity({})) return std::nullopt;
    process::PidfdFacts peerFacts = peer->handle.facts();
    process::PidfdFacts parentFacts = parent->handle.facts();
    if (peerFacts.parent != parentPID) return std::nullopt;
    return MutationGrant{
        std::move(peer->handle), std::move(parent->handle), peerFacts, parentFacts, peerToken, parentToken};
  } catch (...) {
    return std::nullopt;
  }
}

bool allowsMutation(const PeerToken& peerToken, pid_t peerPID,
                    std::optional<std::string_view> requiredVersion) noexcept {
  return grantMutation(peerToken, peerPID, requiredVersion).has_value();
}

bool grantStillHolds(const MutationGrant& grant) noexcept {
  try {
    return stillSame(grant.peer, grant.peerFacts, grant.peerToken) &&
           stillSame(grant.parent, grant.parentFacts, grant.parentToken);
  } catch (...) {
    return false;
  }
}

}  // namespace zelkakiv::ClientAuthorization
