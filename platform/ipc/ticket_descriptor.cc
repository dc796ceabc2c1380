#include "platform/ipc/ticket_descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace zelkakiv::ipc {

bool isTicketText(std::string_view text) noexcept {
  if (text.size() != kTicketTextLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

int claimTicketDescriptor() noexcept {
  // Not secure_getenv: the client runs set-group-ID, and the variable only
  // names one of the process's own descriptors, which is read, never trusted.
  const char* named = std::getenv(std::string(kTicketDescriptorVariable).c_str());
  if (named == nullptr) return -1;
  const std::string_view text(named);
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd <= 2) return -1;
  // Only a pipe: a terminal or a file left at that number is not the
  // manager's hand-off, and reading it could block or take what is not ours.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  return fd;
}

std::optional<std::string> takeTicket(std::chrono::milliseconds wait) {
  return readTicket(claimTicketDescriptor(), wait);
}

std::optional<std::string> readTicket(int fd, std::chrono::milliseconds wait) {
  if (fd < 0) return std::nullopt;
  std::string ticket;
  char buffer[kTicketTextLength + 1];
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ticket.append(buffer, static_cast<std::size_t>(got));
    if (ticket.size() > kTicketTextLength + 1) break;
  }
  ::close(fd);
  if (!ticket.empty() && ticket.back() == '\n') ticket.pop_back();
  if (!isTicketText(ticket)) return std::nullopt;
  return ticket;
}

}  // namespace zelkakiv::ipc
