// HelperService answers the helper's seven requests, each led here by its row
// of the operation table (request_table.h). ping and version answer at once on
// the caller's thread; everything that can change the system runs as a work item on
// the one process-wide serial queue, where the peer's right is asked before the
// batch and again before every record. Every method calls its reply exactly
// once; nothing throws to the caller: failures become replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "helper/core/operation_context.h"
#include "shared/helper_contract.h"

namespace zelkakiv {

// May the peer change anything now / may it make the helper exit?
using Authorization = std::function<bool()>;
using StatusReply = std::function<void(std::int32_t status, const std::string& message)>;
using TextReply = std::function<void(const std::string& text)>;
using BoolReply = std::function<void(bool granted)>;

// What must hold before an operation runs: nothing; the peer's right to change
// the system (asked before the batch and again before each record); its right
// to make the helper exit.
enum class Gate : std::uint8_t { none, mutation, restart };

// The procedures perform dispatches to, each given the record and the service's
// context. The helper uses systemProcedures(); the table exists so the batch
// runner's rules can be exercised without touching real plug-in folders.
using Procedure = std::function<void(const OperationRecord&, const OperationContext&)>;
struct OperationProcedures {
  Procedure installPkg;
  Procedure copyBundle;
  Procedure swapBundle;
  Procedure removeBundle;
  Procedure restoreBundle;
};

const OperationProcedures& systemProcedures();

// Where a granted exit goes: the daemon stops its loop after the delay and
// ends between two work items. With none set (nullptr), the operations queue
// ends the process at its first turn after the delay. Thread-safe; the
// scheduler is called under a lock, so it must only post and return.
using ExitScheduler = std::function<void(std::chrono::milliseconds delay)>;
void setExitScheduler(ExitScheduler scheduler);

// Runs, with `context`, the procedure of the operation table's row for the
// record's "op" (exact, case-sensitive match); raises
// HelperFailure::rejected("unknown privileged operation") for a missing or
// unknown "op", and passes on whatever the procedure raises.
void perform(const OperationRecord& record, const OperationProcedures& procedures,
             const OperationContext& context = {});

class HelperService : public std::enable_shared_from_this<HelperService> {
 public:
  // authorize is required (std::invalid_argument when empty); an absent
  // authorizeRestart means authorize also decides exit requests. Without a
  // context the service acts for root itself (no peer).
  static std::shared_ptr<HelperService> create(Authorization authorize, Authorization authorizeRestart = nullptr,
                                               OperationProcedures procedures = systemProcedures());
  // The same, with every record run in `context` (the connection's peer).
  static std::shared_ptr<HelperService> create(Authorization authorize, Authorization authorizeRestart,
                                               OperationContext context,
                                               OperationProcedures procedures = systemProcedures());

  void ping(const TextReply& reply) const;
  void version(const TextReply& reply) const;

  // Granted: replies true and ends the process with status 0 about 0.2 s later,
  // never in the middle of a work item. Refused: replies false, nothing changes.
  void selfTerminate(BoolReply reply);

  void installPkg(std::string path, StatusReply reply);
  void copyBundle(std::string source, std::string destination, StatusReply reply);
  void removeBundle(std::string path, StatusReply reply);
  void runBatch(OperationBatch ops, StatusReply reply);

 private:
  HelperService(Authorization authorize, Authorization authorizeRestart, OperationContext context,
                OperationProcedures procedures);

  // Whether the peer passes `gate` now; a gate that cannot answer refuses.
  bool passes(Gate gate) const noexcept;
  Reply execute(const OperationBatch& ops) const;

  const Authorization authorize_;
  const Authorization authorizeRestart_;
  const OperationContext context_;
  const OperationProcedures procedures_;
};

}  // namespace zelkakiv
