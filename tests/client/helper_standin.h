// A stand-in for the helper daemon at its fixed socket path, for tests in the
// root sandbox. It accepts every connection, plays a script on each (every
// connection in its own thread) and records what clients sent. The script's
// steps speak the request channel's frames (docs/wire.md).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::test {

class HelperStandIn {
 public:
  using Script = std::function<void(HelperStandIn&, int connection)>;

  // Serves at the helper's socket path (made if missing) until destroyed.
  explicit HelperStandIn(Script script);
  ~HelperStandIn();  // stops serving, waits for every script, removes the socket
  HelperStandIn(const HelperStandIn&) = delete;
  HelperStandIn& operator=(const HelperStandIn&) = delete;

  // Steps of a script.
  void greet(int connection);
  void send(int connection, std::string_view payload);  // one frame
  // The request's payload (also recorded); nothing when none came in time.
  std::optional<std::string> readRequest(int connection);
  // Returns when the client has closed its end, or the stand-in stops.
  void waitForHangUp(int connection);

  int connections() const;
  std::vector<std::string> requests() const;

  // Greets, reads the request, answers with `payload` and closes.
  static Script replying(std::string payload);
  // Greets, reads the request and never answers.
  static Script silent();

 private:
  void serve();

  Script script_;
  UniqueFd listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::thread> scripts_;
  std::thread server_;
};

}  // namespace zelkakiv::test
