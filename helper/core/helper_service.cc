#include "helper/core/helper_service.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "helper/core/bundle_operations.h"
#include "helper/core/package_installation.h"
#include "helper/core/request_table.h"
#include "helper/core/serial_queue.h"
#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

constexpr auto kExitDelay = std::chrono::milliseconds(200);

std::mutex exitSchedulerMutex;
ExitScheduler& exitScheduler() {
  static ExitScheduler* const scheduler = new ExitScheduler;  // leaked: used until _Exit
  return *scheduler;
}

void scheduleExit() {
  std::lock_guard lock(exitSchedulerMutex);
  if (exitScheduler()) {
    exitScheduler()(kExitDelay);
    return;
  }
  // The queue's worker runs this between two tasks: never inside an operation.
  operationsQueue().after(kExitDelay, [] { std::_Exit(0); });
}

std::string rejectedText(std::string_view cause) {
  std::string text(kRejectedMarker);
  text += cause;
  return text;
}

// The description that reaches the peer: HelperFailure's text, a platform
// error's what(). Anything else is still a failure and must never be taken for
// success or bring the helper down.
std::string describeCurrentException() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unexpected failure";
  }
}

}  // namespace

void setExitScheduler(ExitScheduler scheduler) {
  std::lock_guard lock(exitSchedulerMutex);
  exitScheduler() = std::move(scheduler);
}

const OperationProcedures& systemProcedures() {
  static const OperationProcedures procedures{
      PackageInstallation::installPkg, BundleOperations::copyBundle,    BundleOperations::swapBundle,
      BundleOperations::removeBundle,  BundleOperations::restoreBundle,
  };
  return procedures;
}

void perform(const OperationRecord& record, const OperationProcedures& procedures, const OperationContext& context) {
  const auto op = record.find("op");
  const OperationEntry* entry = op == record.end() ? nullptr : recordEntry(op->second);
  if (entry == nullptr) throw HelperFailure::rejected(RefusalCode::unknownOperation);
  const Procedure& procedure = procedures.*(entry->procedure);
  if (!procedure) throw HelperFailure::rejected(RefusalCode::operationUnavailable);
  procedure(record, context);
}

std::shared_ptr<HelperService> HelperService::create(Authorization authorize, Authorization authorizeRestart,
                                                     OperationProcedures procedures) {
  return create(std::move(authorize), std::move(authorizeRestart), OperationContext{}, std::move(procedures));
}

std::shared_ptr<HelperService> HelperService::create(Authorization authorize, Authorization authorizeRestart,
                                                     OperationContext context, OperationProcedures procedures) {
  if (!authorize) throw std::invalid_argument("HelperService needs an authorize callback");
  if (!authorizeRestart) authorizeRestart = authorize;
  return std::shared_ptr<HelperService>(
      new HelperService(std::move(authorize), std::move(authorizeRestart), std::move(context), std::move(procedures)));
}

HelperService::HelperService(Authorization authorize, Authorization authorizeRestart, OperationContext context,
                             OperationProcedures procedures)
    : authorize_(std::move(authorize)),
      authorizeRestart_(std::move(authorizeRestart)),
      context_(std::move(context)),
      procedures_(std::move(procedures)) {}

void HelperService::ping(const TextReply& reply) const { reply(std::string(kPingReply)); }

void HelperService::version(const TextReply& reply) const { reply(std::string(kHelperVersion)); }

void HelperService::selfTerminate(BoolReply reply) {
  operationsQueue().async([self = shared_from_this(), reply = std::move(reply)] {
    const bool granted = self->passes(Gate::restart);
    reply(granted);
    if (!granted) return;
    // The exit waits for the work item in progress, if any, to end: cutting a
    // bundle operation off between its two renames would leave the installed
    // bundle stranded in a staging directory.
    // _Exit: static destructors must not run while the daemon's loop thread
    // still uses what they destroy, and there is nothing to flush.
    scheduleExit();
  });
}

void HelperService::installPkg(std::string path, StatusReply reply) {
  runBatch({OperationRecord{{"op", "installPkg"}, {"path", std::move(path)}}}, std::move(reply));
}

void HelperService::copyBundle(std::string source, std::string destination, StatusReply reply) {
  runBatch(
      {OperationRecord{{"op", "copyBundle"}, {"source", std::move(source)}, {"destination", std::move(destination)}}},
      std::move(reply));
}

void HelperService::removeBundle(std::string path, StatusReply reply) {
  runBatch({OperationRecord{{"op", "removeBundle"}, {"path", std::move(path)}}}, std::move(reply));
}

void HelperService::runBatch(OperationBatch ops, StatusReply reply) {
  // Nothing is looked at here: the count, the right and every record are
  // judged when the item's turn comes, not when the request arrives.
  operationsQueue().async([self = shared_from_this(), ops = std::move(ops), reply = std::move(reply)] {
    const Reply result = self->execute(ops);
    reply(result.status, result.message);
  });
}

bool HelperService::passes(Gate gate) const noexcept {
  try {
    switch (gate) {
      case Gate::none:
        return true;
      case Gate::mutation:
        return authorize_();
      case Gate::restart:
        return authorizeRestart_();
    }
  } catch (...) {
    // a check that cannot answer is a refusal
  }
  return false;
}

Reply HelperService::execute(const OperationBatch& ops) const {
  // Every record runs behind the mutation gate, an unknown one too: its
  // refusal as unknown comes only once the right is confirmed.
  const auto allowed = [this] { return passes(Gate::mutation); };
  if (!allowed()) {
    return {-1, rejectedText("mutation requires the signed current Kiv main process")};
  }
  if (ops.empty() || ops.size() > kMaxBatchRecords) {
    return {-1, rejectedText("invalid operation count")};
  }
  for (std::size_t index = 0; index < ops.size(); ++index) {
    if (!allowed()) {
      return {-1, rejectedText("authorization expired before operation " + std::to_string(index))};
    }
    try {
      perform(ops[index], procedures_, context_);
    } catch (...) {
      return {-1, rejectedText("[op " + std::to_string(index) + "] " + describeCurrentException())};
    }
  }
  return {0, ""};
}

}  // namespace zelkakiv
