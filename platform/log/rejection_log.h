// RejectionLog: the one journal entry "Rejected XPC peer signature", with the
// reason of each refusal as fields of its own (ZELKAKIV_GATE, ZELKAKIV_CHECK,
// ZELKAKIV_REASON, ZELKAKIV_PEER_PID, ZELKAKIV_PEER_UID, ZELKAKIV_PEER_EXE).
// Values are escaped to printable ASCII: nothing the peer chose reaches the
// journal raw. Writing never blocks: entries go as single datagrams on a
// non-blocking socket, and one the journal cannot take at once is counted,
// not waited for. Each peer user gets kBurst entries per kWindow; what is
// held back beyond that is summed up in one entry (ZELKAKIV_SUPPRESSED) once
// its window has passed. Thread-safe; never throws.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv {

// The entry's MESSAGE, the same for every refusal.
inline constexpr std::string_view kRejectedMessage = "Rejected XPC peer signature";

struct RejectionEntry {
  std::string gate;    // "connection", "authorize", "authorizeRestart", "attest", "issueTicket"
  std::string check;   // which check failed
  std::string reason;  // in words
  pid_t pid = 0;
  uid_t uid = 0;
  std::string executable;  // as /proc shows it; escaped when written
};

class RejectionLog {
 public:
  static constexpr std::size_t kBurst = 10;
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::size_t kMaxUsers = 1024;

  RejectionLog(std::string subsystem, std::string category,
               std::string socketPath = "/run/systemd/journal/socket");

  void reject(const RejectionEntry& entry) noexcept;

  // Writes the summaries still owed, whatever their windows (at exit).
  void flush() noexcept;

  // The text written for a value: printable ASCII kept, everything else (and
  // the backslash) as \xNN.
  static std::string escaped(std::string_view value);

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::size_t written = 0;
    std::size_t suppressed = 0;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;

  void send(const Fields& fields) noexcept;
  void summarize(uid_t uid, Window& window) noexcept;
  void summarizeExpired(std::chrono::steady_clock::time_point now) noexcept;

  std::mutex mutex_;
  std::string subsystem_;
  std::string category_;
  std::string socketPath_;
  UniqueFd socket_;
  std::map<uid_t, Window> windows_;
};

}  // namespace zelkakiv
