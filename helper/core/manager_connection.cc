#include "helper/core/manager_connection.h"

#include <charconv>

#include "platform/process/process_handle.h"
#include "shared/wire_codec.h"

namespace zelkakiv {
namespace {

std::optional<pid_t> childPid(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid < 2) return std::nullopt;
  return pid;
}

}  // namespace

void ManagerConnection::request(std::string payload, std::shared_ptr<ipc::Reply> reply) {
  std::optional<Wire::Request> request = Wire::decodeRequest(payload);
  if (!request) return;
  const auto refuse = [&](std::string gate, std::string check, std::string reason) {
    if (log_ != nullptr) log_->reject(peer_.rejection(std::move(gate), {std::move(check), std::move(reason)}));
  };
  if (!peer_.stillAdmitted()) {
    refuse("connection", "identity", "the manager is no longer the process admitted");
    return;
  }
  switch (request->method) {
    case Wire::Method::attest:
      // Admitted either with its start group still saved (the proof, made
      // now) or as an incarnation that attested before.
      if (cleanStart_) registry_.record(peer_.token);
      reply->send(Wire::encodeGrantedReply(true));
      return;
    case Wire::Method::issueTicket: {
      const std::optional<pid_t> pid = childPid(request->child);
      try {
        if (!pid) throw std::invalid_argument("not a pid");
        // The child is opened by pid and believed only as a child of this
        // very incarnation: its parent is the manager's pid, and the
        // manager, confirmed afterwards through its own pidfd, still holds
        // it. A pid is freed only when its process is reaped, so the opened
        // process cannot be anyone but one of this manager's children.
        const process::ProcessHandle child = process::ProcessHandle::open(*pid);
        const bool isChild = child.facts().parent == peer_.token.pid();
        if (!isChild || !peer_.stillAdmitted()) {
          refuse("issueTicket", "parent", "the pid named is not a child of the manager application");
          reply->send(Wire::encodeGrantedReply(false));
          return;
        }
        if (!registry_.attested(peer_.token)) {
          refuse("issueTicket", "attestation", "the manager application did not attest its start");
          reply->send(Wire::encodeGrantedReply(false));
          return;
        }
        reply->send(Wire::encodeTextReply(office_.issue(peer_.token, child.pidfsInode())));
      } catch (const std::exception&) {
        refuse("issueTicket", "identity", "the child named cannot be found");
        reply->send(Wire::encodeGrantedReply(false));
      }
      return;
    }
    default:
      return;  // the client's requests: the manager's connection gets no answer
  }
}

}  // namespace zelkakiv
