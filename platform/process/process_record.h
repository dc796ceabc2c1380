// A process's record: pid and parent as its pidfd reports them, and its start
// time since boot (the clock-tick count of /proc/<pid>/stat) as seconds and
// microseconds. processRecord raises std::system_error when the process is
// gone or its stat cannot be understood.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/process/process_handle.h"

namespace zelkakiv::process {

struct ProcessRecord {
  std::int32_t pid = 0;
  std::int32_t parent = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;
  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

ProcessRecord processRecord(const ProcessHandle& process);

// Field 22 of a /proc/<pid>/stat line (start time in clock ticks since boot).
// The fields are counted after the command name's last ')', since the name
// may itself hold spaces and parentheses. nullopt when the line is malformed.
std::optional<std::uint64_t> statStartTicks(std::string_view stat);

}  // namespace zelkakiv::process
