/*
 * Turns an open process handle into a record of pid, parent and start time. The stat text is read
 * and parsed first, its tick count is checked, and the pidfd facts come last so that they vouch
 * for the stat already read. A failure at any of these steps raises, so no partly filled record
 * gets out.
 */
#include "platform/process/process_record.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/posix/system_error.h"

namespace zelkakiv::process {
namespace {

// A stat line is a few hundred bytes; the name inside it at most 64.
constexpr std::size_t kMaxStatBytes = 4096;
constexpr int kStartTimeField = 22;

}  // namespace

std::optional<std::uint64_t> statStartTicks(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  // A missing '(' is caught here too, since find then returns npos, which is greater than close.
  if (close == std::string_view::npos || stat.find('(') > close) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // Field 2 ends at the ')'; field 3 follows one space later.
  int field = 2;
  // On each round rest begins at the separator after the field just counted, so a doubled space
  // counts as an empty field.
  while (!rest.empty()) {
    if (rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    ++field;
    if (field == kStartTimeField) {
      std::uint64_t ticks = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (ec != std::errc() || ptr != value.data() + value.size() || value.empty()) return std::nullopt;
      return ticks;
    }
    if (end == std::string_view::npos || rest[end] == '\n') return std::nullopt;
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

ProcessRecord processRecord(const ProcessHandle& process) {
  const std::string stat = process.read("stat", kMaxStatBytes);
  const std::optional<std::uint64_t> ticks = statStartTicks(stat);
  if (!ticks) throwSystemError(EPROTO, "cannot understand the process's stat");
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) throwSystemError(EINVAL, "cannot read the clock tick rate");
  const auto perSecond = static_cast<std::uint64_t>(hz);
  // Read after stat: the process must still be the same one, and alive.
  const PidfdFacts facts = process.facts();
  if (facts.pid != process.pid()) throwSystemError(ESRCH, "process changed");
  ProcessRecord record;
  record.pid = facts.pid;
  record.parent = facts.parent;
  record.startSeconds = *ticks / perSecond;
  // Multiplying before dividing keeps the fraction: at 100 ticks per second, 12345 ticks give 123
  // s and 45 * 1000000 / 100 = 450000 us.
  record.startMicroseconds = (*ticks % perSecond) * 1'000'000 / perSecond;
  return record;
}

}  // namespace zelkakiv::process
