// The ticket a manager application hands the client it spawns: 64 lower-case
// hexadecimal characters written into a pipe whose read end only that child
// inherits, at the descriptor named by ZELKAKIV_TICKET_FD. claimTicketDescriptor
// finds that pipe and keeps it from any program this process starts;
// readTicket reads it once (waiting a bounded time for the manager to write
// it), closes the descriptor and returns the ticket, or nothing when there is
// none or it is not one. Never throws except on allocation failure.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelkakiv::ipc {

inline constexpr std::string_view kTicketDescriptorVariable = "ZELKAKIV_TICKET_FD";
inline constexpr std::size_t kTicketTextLength = 64;

// Whether `text` has the shape of a ticket.
bool isTicketText(std::string_view text) noexcept;

// The inherited ticket pipe, made close-on-exec; -1 when there is none.
int claimTicketDescriptor() noexcept;
std::optional<std::string> readTicket(int fd, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Both at once.
std::optional<std::string> takeTicket(std::chrono::milliseconds wait = std::chrono::seconds(10));

}  // namespace zelkakiv::ipc
