#include "client/batch_command.h"

#include <utility>

#include "client/batch_input.h"
#include "client/helper_connection.h"
#include "client/output.h"
#include "shared/batch_json.h"
#include "shared/wire_codec.h"

namespace zelkakiv::client {

std::optional<Reply> sendBatch(OperationBatch ops, double timeout) {
  return withProxy<Reply>(timeout, [&ops](HelperProxy& proxy, const Completion<Reply>& done) {
    proxy.runBatch(std::move(ops), [done](std::int32_t status, std::string message) {
      done(Reply{status, std::move(message)});
    });
  });
}

void cmdBatch(const std::string& jsonPath) {
  std::optional<OperationBatch> ops;
  {
    const std::optional<std::string> input = readBatchInput(jsonPath);
    if (!input || input->size() > Wire::kMaxBatchInputBytes) {
      stderrLine("batch: cannot read " + jsonPath);
      exitWith(kExitUsage);
    }
    // Every record is sent: the helper counts them and refuses a batch of none
    // or of more than it takes.
    ops = parseBatchJson(*input);
  }
  if (!ops) {
    stderrLine("batch: " + jsonPath + " is not a JSON array of [String: String] objects");
    exitWith(kExitUsage);
  }

  const std::optional<Reply> reply = sendBatch(std::move(*ops));
  if (!reply) printAndExit("helper unreachable", kExitNoAnswer);
  if (reply->status != 0) {
    stderrLine(reply->message);  // an empty message still gives its line
    exitWith(kExitBatchFailed);
  }
  if (!reply->message.empty()) stderrLine(reply->message);
  exitWith(kExitSuccess);
}

}  // namespace zelkakiv::client
