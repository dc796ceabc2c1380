// Runs the real zelkakiv-helper as a child process for end-to-end tests:
// standard input from a buffer, standard output and error captured separately,
// optionally as another user. Also reports how many bytes of the input the
// helper consumed (the child shares the input's file offset).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/helper_contract.h"

namespace zelkakiv::testing {

struct HelperRun {
  int exitStatus = -1;  // -1 when the helper did not exit normally
  std::string out;
  std::string err;
  off_t inputConsumed = 0;
};

std::string helperPath();

HelperRun runHelper(const std::vector<std::string>& arguments, const std::string& input,
                    std::optional<uid_t> asUser = std::nullopt);

// `zelkakiv-helper --standalone-batch` with the batch as its JSON input.
HelperRun runBatch(const OperationBatch& batch);

std::string batchJson(const OperationBatch& batch);

}  // namespace zelkakiv::testing
