// The helper's listening socket: the one systemd passes on socket activation
// (sd_listen_fds), or, when the helper was started directly, one it binds
// itself at the fixed path, mode 0666, replacing whatever stale entry is
// there without ever following a link. Raises std::system_error.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::ipc {

struct ListeningSocket {
  UniqueFd socket;         // non-blocking, close-on-exec, listening
  bool activated = false;  // passed by the service manager
};

ListeningSocket takeListeningSocket(const std::string& path);

}  // namespace zelkakiv::ipc
