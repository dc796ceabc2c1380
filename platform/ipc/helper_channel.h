// The client's side of the request channel (docs/wire.md): one call is one
// connection, made to the helper's socket, that waits for the helper's
// greeting, sends one request frame and reads one reply frame, all before one
// monotonic deadline. Nothing here throws except on allocation failure: every
// way a call can end is an outcome.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zelkakiv::ipc {

struct CallOutcome {
  enum class Kind {
    replied,      // `payload` holds the reply
    unreachable,  // nothing is listening, or the socket could not be reached
    refused,      // the helper closed the connection without greeting: it refused the peer
    interrupted,  // the helper went away after greeting, before its reply was complete
    malformed,    // a frame that breaks the wire format, or an impostor's socket
    timedOut,     // the deadline passed first
  };
  Kind kind = Kind::unreachable;
  std::string payload;
  std::string description;  // why a call failed, in words fit for a diagnostic line
};

// The reply payload of `request` (a JSON object, without the frame header).
// The socket's owner must be root, so a socket file planted elsewhere by
// anyone else is never talked to.
CallOutcome callHelper(std::string_view socketPath, std::string_view request,
                       std::chrono::steady_clock::time_point deadline);

}  // namespace zelkakiv::ipc
