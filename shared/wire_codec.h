// The request channel's wire format, shared by the helper and its client (see
// docs/wire.md). A frame is a 4-byte big-endian length and then that many bytes
// of one JSON object. On each connection the helper speaks first, with a
// greeting, once it has admitted its peer; then the client sends one request
// and the helper sends one reply.
//
// Decoding is strict and bounded: a payload that is not exactly one of the
// shapes below (unknown method, missing, extra or repeated field, wrong type,
// bad UTF-8, trailing bytes) decodes to nothing. Nothing here throws except on
// allocation failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/helper_contract.h"

namespace zelkakiv::Wire {

// Only root can create entries in /var/run, so nobody can squat the name.
inline constexpr std::string_view kSocketPath = "/var/run/com.zelkaaudio.kiv.helper.socket";

inline constexpr std::size_t kFrameHeaderBytes = 4;

// The client sends at most 4 MiB of batch JSON. It re-encodes the batch
// compactly (no white space, UTF-8 kept as is, the same escapes or fewer), which
// never makes it longer, and the request envelope adds a few dozen bytes; the
// rest of the margin is slack.
inline constexpr std::size_t kMaxBatchInputBytes = 4'194'304;
inline constexpr std::size_t kMaxRequestFrameBytes = kMaxBatchInputBytes + 65'536;

// Every reply the helper makes fits: messages are paths and short texts, and an
// installer's output is cut to a bounded excerpt before it reaches a reply.
// encodeStatusReply still shortens a message that would not fit.
inline constexpr std::size_t kMaxReplyFrameBytes = 1'048'576;

// The seven requests of the client, named by their selectors' stems, and the
// two of the manager application's own connection: attest (right after its
// start) and issueTicket (for a child it has just spawned).
enum class Method { ping, installPkg, copyBundle, removeBundle, runBatch, version, selfTerminate, attest, issueTicket };

std::string_view methodName(Method method) noexcept;

// What each method carries: path (installPkg, removeBundle), source and
// destination (copyBundle), ops (runBatch), child (issueTicket: the decimal
// pid of the child the ticket is for); nothing for ping, version and attest.
// The five requests that need a gate (selfTerminate and the four that change
// the system) may carry a ticket: the text the manager handed the client,
// encoded only when it is not empty.
struct Request {
  Method method = Method::ping;
  std::string path;
  std::string source;
  std::string destination;
  OperationBatch ops;
  std::string child;
  std::string ticket;
  friend bool operator==(const Request&, const Request&) = default;
};

// Whether the method goes through a gate, and so may carry a ticket.
bool isGated(Method method) noexcept;

std::string encodeRequest(const Request& request);

// A runBatch request keeps at most kMaxBatchRecords + 1 records: every longer
// batch is refused alike by the batch runner, and the rest is only checked, so
// memory stays bounded whatever the peer sends.
std::optional<Request> decodeRequest(std::string_view payload);
// The same, taking the frame and releasing its memory as it is read, so a
// large frame and its decoded records are never both whole in memory.
std::optional<Request> decodeConsumedRequest(std::string&& payload);

std::string encodeGreeting();
bool isGreeting(std::string_view payload);

std::string encodeTextReply(std::string_view text);
std::optional<std::string> decodeTextReply(std::string_view payload);

std::string encodeGrantedReply(bool granted);
std::optional<bool> decodeGrantedReply(std::string_view payload);

// Always fits in kMaxReplyFrameBytes: a message that would not is cut (on a
// UTF-8 boundary) and says so at its end.
std::string encodeStatusReply(const Reply& reply);
std::optional<Reply> decodeStatusReply(std::string_view payload);

std::array<unsigned char, kFrameHeaderBytes> frameHeader(std::uint32_t length) noexcept;
std::uint32_t frameLength(const std::array<unsigned char, kFrameHeaderBytes>& header) noexcept;

}  // namespace zelkakiv::Wire
