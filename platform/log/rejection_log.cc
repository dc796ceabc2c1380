#include "platform/log/rejection_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>

#include <cstring>

namespace zelkakiv {

RejectionLog::RejectionLog(std::string subsystem, std::string category, std::string socketPath)
    : subsystem_(std::move(subsystem)),
      category_(std::move(category)),
      socketPath_(std::move(socketPath)),
      socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}

std::string RejectionLog::escaped(std::string_view value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(value.size());
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
      text += c;
    } else {
      text += "\\x";
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xF];
    }
  }
  return text;
}

void RejectionLog::send(const Fields& fields) noexcept {
  try {
    if (!socket_) socket_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket_ || socketPath_.size() >= sizeof(sockaddr_un::sun_path)) return;
    // The journal's native protocol: one "NAME=value\n" line per field. Every
    // value here is escaped or made by the helper, so none holds a newline.
    std::string datagram = "MESSAGE=" + std::string(kRejectedMessage) + "\nPRIORITY=" + std::to_string(LOG_ERR) +
                           "\nSYSLOG_IDENTIFIER=" + subsystem_ + "\nZELKAKIV_SUBSYSTEM=" + subsystem_ +
                           "\nZELKAKIV_CATEGORY=" + category_ + "\n";
    for (const auto& [name, value] : fields) datagram += name + "=" + escaped(value) + "\n";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath_.data(), socketPath_.size());
    // A journal that does not read loses the entry: the daemon never waits.
    (void)::sendto(socket_.get(), datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } catch (...) {  // must not throw: a lost entry never holds up a request
  }
}

void RejectionLog::summarize(uid_t uid, Window& window) noexcept {
  if (window.suppressed == 0) return;
  send({{"ZELKAKIV_PEER_UID", std::to_string(uid)},
        {"ZELKAKIV_SUPPRESSED", std::to_string(window.suppressed)},
        {"ZELKAKIV_REASON", std::to_string(window.suppressed) + " more refusals of this user's processes were not logged"}});
  window.suppressed = 0;
}

void RejectionLog::summarizeExpired(std::chrono::steady_clock::time_point now) noexcept {
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now - it->second.start < kWindow) {
      ++it;
      continue;
    }
    summarize(it->first, it->second);
    it = windows_.erase(it);
  }
}

void RejectionLog::reject(const RejectionEntry& entry) noexcept {
  try {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    summarizeExpired(now);
    auto found = windows_.find(entry.uid);
    if (found == windows_.end()) {
      // Past the cap every new user shares the oldest window's fate: it is
      // summed up and dropped, so the table stays bounded under a flood.
      if (windows_.size() >= kMaxUsers) {
        auto oldest = windows_.begin();
        for (auto it = windows_.begin(); it != windows_.end(); ++it) {
          if (it->second.start < oldest->second.start) oldest = it;
        }
        summarize(oldest->first, oldest->second);
        windows_.erase(oldest);
      }
      found = windows_.emplace(entry.uid, Window{now, 0, 0}).first;
    }
    Window& window = found->second;
    if (window.written >= kBurst) {
      ++window.suppressed;
      return;
    }
    ++window.written;
    send({{"ZELKAKIV_GATE", entry.gate},
          {"ZELKAKIV_CHECK", entry.check},
          {"ZELKAKIV_REASON", entry.reason},
          {"ZELKAKIV_PEER_PID", std::to_string(entry.pid)},
          {"ZELKAKIV_PEER_UID", std::to_string(entry.uid)},
          {"ZELKAKIV_PEER_EXE", entry.executable}});
  } catch (...) {  // must not throw: a lost entry never holds up a request
  }
}

void RejectionLog::flush() noexcept {
  try {
    std::lock_guard lock(mutex_);
    for (auto& [uid, window] : windows_) summarize(uid, window);
  } catch (...) {  // must not throw: a lost entry never holds up a request
  }
}

}  // namespace zelkakiv
