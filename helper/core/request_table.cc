#include "helper/core/request_table.h"

#include <array>
#include <utility>

namespace zelkakiv {
namespace {

void answerPing(HelperService& service, Wire::Request&&, const Answer& answer) { service.ping(answer.text); }

void answerVersion(HelperService& service, Wire::Request&&, const Answer& answer) { service.version(answer.text); }

void answerSelfTerminate(HelperService& service, Wire::Request&&, const Answer& answer) {
  service.selfTerminate(answer.granted);
}

void answerInstallPkg(HelperService& service, Wire::Request&& request, const Answer& answer) {
  service.installPkg(std::move(request.path), answer.status);
}

void answerCopyBundle(HelperService& service, Wire::Request&& request, const Answer& answer) {
  service.copyBundle(std::move(request.source), std::move(request.destination), answer.status);
}

void answerRemoveBundle(HelperService& service, Wire::Request&& request, const Answer& answer) {
  service.removeBundle(std::move(request.path), answer.status);
}

void answerRunBatch(HelperService& service, Wire::Request&& request, const Answer& answer) {
  service.runBatch(std::move(request.ops), answer.status);
}

// The client's seven requests and the five operations a batch record names.
// installPkg, copyBundle and removeBundle are both: the request is a batch of
// that one record. The manager's own requests (attest, issueTicket) have no
// row: its connection answers them, and a client that sends one gets nothing.
constexpr std::array<OperationEntry, 9> kOperations{{
    {"ping", Gate::none, answerPing, nullptr},
    {"version", Gate::none, answerVersion, nullptr},
    {"selfTerminate", Gate::restart, answerSelfTerminate, nullptr},
    {"runBatch", Gate::mutation, answerRunBatch, nullptr},
    {"installPkg", Gate::mutation, answerInstallPkg, &OperationProcedures::installPkg},
    {"copyBundle", Gate::mutation, answerCopyBundle, &OperationProcedures::copyBundle},
    {"removeBundle", Gate::mutation, answerRemoveBundle, &OperationProcedures::removeBundle},
    {"swapBundle", Gate::mutation, nullptr, &OperationProcedures::swapBundle},
    {"restoreBundle", Gate::mutation, nullptr, &OperationProcedures::restoreBundle},
}};

constexpr bool everyRecordIsAMutation() {
  for (const OperationEntry& entry : kOperations) {
    if (entry.procedure != nullptr && entry.gate != Gate::mutation) return false;
  }
  return true;
}
// The batch runner asks the mutation gate before every record, whatever it names.
static_assert(everyRecordIsAMutation());

}  // namespace

std::span<const OperationEntry> operationTable() noexcept { return kOperations; }

const OperationEntry* requestEntry(Wire::Method method) noexcept {
  const std::string_view name = Wire::methodName(method);
  for (const OperationEntry& entry : kOperations) {
    if (entry.request != nullptr && entry.operation == name) return &entry;
  }
  return nullptr;
}

const OperationEntry* recordEntry(std::string_view op) noexcept {
  for (const OperationEntry& entry : kOperations) {
    if (entry.procedure != nullptr && entry.operation == op) return &entry;
  }
  return nullptr;
}

bool dispatchRequest(HelperService& service, Wire::Request&& request, const Answer& answer) {
  const OperationEntry* entry = requestEntry(request.method);
  if (entry == nullptr) return false;
  entry->request(service, std::move(request), answer);
  return true;
}

}  // namespace zelkakiv
