#include "helper/core/standalone_batch.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "helper/core/helper_service.h"
#include "helper/core/request_table.h"
#include "helper/core/startup_recovery.h"
#include "platform/posix/bounded_read.h"
#include "platform/posix/interrupt_retry.h"
#include "shared/batch_json.h"

namespace zelkakiv::StandaloneBatch {
bool isStandaloneCommand(int argc, const char* const* argv) noexcept {
  return argc == 2 && argv != nullptr && argv[1] != nullptr && argv[1] == kCommandArgument;
}

std::string readInput(int fd) {
  // One allocation for the largest input: pages are only touched as bytes
  // arrive, and growing by copies would briefly hold the input twice. A read
  // error ends the input; what came before it is judged as it is.
  return readAtMost(fd, kMaxInputBytes + 1, {.reserve = kMaxInputBytes + 1, .chunk = kReadChunkBytes, .prefault = false})
      .data;
}

std::optional<OperationBatch> parseBatch(std::string_view input) { return parseBatchJson(input, kMaxBatchRecords + 1); }

void writeMessage(int fd, std::string_view text) noexcept {
  std::string line;
  try {
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
  } catch (const std::exception&) {
    return;
  }
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t written = retryOnInterrupt([&] { return ::write(fd, data, left); });
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void run() {
  std::optional<OperationBatch> batch;
  {
    const std::string input = readInput(STDIN_FILENO);
    if (input.size() <= kMaxInputBytes) batch = parseBatch(input);
  }
  if (!batch) {
    writeMessage(STDERR_FILENO, kInvalidBatch);
    std::exit(kExitRefused);
  }

  // Whatever a helper that died left in staging goes back before this batch
  // touches a plug-in folder.
  recoverAtStart(nullptr);

  // The batch goes through the daemon's own row for runBatch, its gate being
  // root's: the same runner, the same operations.
  const auto service = HelperService::create([] { return ::geteuid() == 0; });
  Wire::Request request;
  request.method = Wire::Method::runBatch;
  request.ops = std::move(*batch);
  Answer answer;
  answer.status = [](std::int32_t status, const std::string& message) {
    if (!message.empty()) writeMessage(STDERR_FILENO, message);
    std::exit(status == 0 ? kExitSuccess : kExitBatchFailed);
  };
  dispatchRequest(*service, std::move(request), answer);

  // The batch runs on the work queue; its reply ends the process.
  for (;;) ::pause();
}

}  // namespace zelkakiv::StandaloneBatch
