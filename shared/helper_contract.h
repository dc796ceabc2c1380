// The contract that the helper and its clients share: service name, version,
// operation records and the reply convention.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zelkakiv {

inline constexpr std::string_view kZelKaKivHelperMachServiceName = "com.zelkaaudio.kiv.helper";
inline constexpr std::string_view kHelperVersion = "2.0.13";

// Every failure text that reaches a peer starts with this marker.
inline constexpr std::string_view kRejectedMarker = "KIV_HELPER_SECURITY_REJECTED: ";

inline constexpr std::string_view kPingReply = "ZelKaKivHelper alive";

// Limits of a batch and of each value an operation reads.
inline constexpr std::size_t kMaxBatchRecords = 512;
inline constexpr std::size_t kMaxValueBytes = 4096;

// One privileged operation: "op" names it, the other keys are its arguments.
using OperationRecord = std::map<std::string, std::string>;
using OperationBatch = std::vector<OperationRecord>;

// Status 0 with an empty message, or -1 with a message opened by kRejectedMarker.
struct Reply {
  std::int32_t status = 0;
  std::string message;
  friend bool operator==(const Reply&, const Reply&) = default;
};

}  // namespace zelkakiv
