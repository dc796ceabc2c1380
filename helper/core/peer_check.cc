/*
 * Diagnoses whether the process with a given pid would be served, by walking from the client to
 * its parent and printing a line for each check. A missing process, parent or parent identity ends
 * the walk early, since later checks build on it. Other failures are only remembered, so one run
 * shows as many reasons as it can. The two closing verdicts are drawn from that memory, at
 * different points of the walk.
 */
#include "helper/core/peer_check.h"

#include <charconv>
#include <cstring>
#include <string>

#include "helper/core/attestation_registry.h"
#include "helper/core/client_authorization.h"
#include "platform/codesign/build_identity.h"
#include "platform/log/rejection_log.h"
#include "shared/helper_contract.h"

namespace zelkakiv {
namespace {

using process::RunningCode;

// allAllowed only ever goes from true to false, so one failed check refuses authorize however many
// later ones pass.
struct Report {
  std::ostream& out;
  bool allAllowed = true;

  // An empty problem means the check passed. The result lets the caller stop where the next check
  // would have nothing to work on.
  bool line(const std::string& subject, const std::string& check, const std::optional<std::string>& problem) {
    out << subject << ' ' << check << ": "
        << (problem ? "refused: " + RejectionLog::escaped(*problem) : std::string("ok")) << '\n';
    if (problem) allAllowed = false;
    return !problem;
  }
};

}  // namespace

std::optional<pid_t> checkPeerArgument(int argc, const char* const* argv) noexcept {
  if (argc != 3 || std::strcmp(argv[1], "--check-peer") != 0) return std::nullopt;
  const std::string_view text(argv[2]);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be the number: "12x" stops at the x, "-5" parses but falls below 1, and an
  // empty or overflowing text sets error. With nothing returned, main goes on to its standalone
  // test.
  if (error != std::errc() || end != text.data() + text.size() || pid < 1) return std::nullopt;
  return pid;
}

int checkPeer(pid_t pid, std::ostream& out) noexcept {
  try {
    const std::optional<ClientAuthorization::PeerToken> token = ClientAuthorization::processToken(pid);
    if (!token) {
      out << "process " << pid << ": no such process\n";
      return 2;
    }
    Report report{out};
    const std::string client = "client " + std::to_string(pid);
    // The connection: the client's code, signature to clean start.
    std::optional<std::string> clientCode;
    if (auto refusal = ClientAuthorization::clientProblem(*token)) clientCode = refusal->reason;
    report.line(client, "connection (signed client, untouched, started cleanly)", clientCode);

    // The gates: the parent is the manager application.
    const std::optional<ClientAuthorization::ProcessRecord> record = ClientAuthorization::processInfo(pid);
    // Zero stands for a record that could not be read. It fails the test below just as pid 1 does,
    // so a client whose parent is pid 1 counts as having no application above it.
    const pid_t parentPid = record ? record->parent : 0;
    if (!report.line(client, "parent",
                     parentPid >= 2 ? std::nullopt : std::optional<std::string>("the client has no parent application"))) {
      out << "authorize: refused\nauthorizeRestart: refused\n";
      return 1;
    }
    const std::string manager = "manager " + std::to_string(parentPid);
    const std::optional<ClientAuthorization::PeerToken> parentToken = ClientAuthorization::processToken(parentPid);
    std::optional<RunningCode> parentCode = parentToken ? RunningCode::forToken(*parentToken) : std::nullopt;
    if (!report.line(manager, "identity",
                     parentCode ? std::nullopt : std::optional<std::string>("the parent is gone or changed"))) {
      out << "authorize: refused\nauthorizeRestart: refused\n";
      return 1;
    }
    report.line(manager, "code (signed manager application, untouched)",
                parentCode->validityProblem(ClientAuthorization::requirement(ClientAuthorization::kManagerIdentifier),
                                            RunningCode::Start::provenEarlier));
    AttestationRegistry& registry = attestationRegistry();
    const bool attested = registry.attested(*parentToken);
    // This only picks the wording of a refusal. A clean start that was not attested is still
    // refused.
    const bool cleanNow = parentCode->process().facts().credentials.savedGid == BuildIdentity::execGroup();
    report.line(manager, "start proof",
                attested ? std::nullopt
                         : std::optional<std::string>(cleanNow ? "started cleanly, but it has not attested its start"
                                                               : "it did not attest a clean start"));
    const std::optional<ClientAuthorization::ManagerInfo> info = ClientAuthorization::managerInfo(*parentCode);
    // Taken before the version line can clear allAllowed. With everything else in order and a
    // manager of another version, authorizeRestart is allowed, authorize is refused and the result
    // is 1.
    const bool restartAllowed = report.allAllowed && info.has_value();
    report.line(manager, "information dictionary",
                info ? std::nullopt : std::optional<std::string>("its signature carries no information dictionary"));
    report.line(manager, "version " + std::string(kHelperVersion),
                info && info->shortVersion == kHelperVersion
                    ? std::nullopt
                    : std::optional<std::string>("not of the helper's version"));
    out << client << " ticket: not checked (the running helper holds it; the manager hands one to each client it "
                     "spawns)\n";
    out << "authorizeRestart: " << (restartAllowed ? "allowed" : "refused") << '\n';
    out << "authorize: " << (report.allAllowed ? "allowed" : "refused") << '\n';
    return report.allAllowed ? 0 : 1;
  } catch (const std::exception&) {
    // Lines already printed stay, but neither verdict line follows them.
    out << "cannot examine process " << pid << '\n';
    return 1;
  }
}

}  // namespace zelkakiv
