// The one table of what the helper does. Each row names an operation (a
// client request's method, a batch record's "op", or both), the gate it passes
// (none, mutation, restart) and its handlers: the one that answers it as a
// request and the procedure that runs it as a batch record. A request decodes
// once (Wire::decodeRequest) and goes from its row to its operation; a name
// without a row, or a row without the handler asked for, is refused as an
// unknown request or operation is. Nothing here throws but std::bad_alloc.
#pragma once

#include <span>
#include <string_view>

#include "helper/core/helper_service.h"
#include "shared/wire_codec.h"

namespace zelkakiv {

// The three reply shapes; a handler calls exactly one of them, once.
struct Answer {
  TextReply text;
  BoolReply granted;
  StatusReply status;
};

using RequestHandler = void (*)(HelperService& service, Wire::Request&& request, const Answer& answer);

struct OperationEntry {
  std::string_view operation;
  Gate gate;
  RequestHandler request;                     // null: no client request of this name
  Procedure OperationProcedures::*procedure;  // null: no batch record of this name
};

std::span<const OperationEntry> operationTable() noexcept;

// The row that answers the client request `method`, or null (refused).
const OperationEntry* requestEntry(Wire::Method method) noexcept;

// The row that runs a batch record named `op` (exact, case-sensitive), or null.
const OperationEntry* recordEntry(std::string_view op) noexcept;

// Answers `request` through its row; false, with nothing answered, when it
// has none.
bool dispatchRequest(HelperService& service, Wire::Request&& request, const Answer& answer);

}  // namespace zelkakiv
