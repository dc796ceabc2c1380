/*
 * Both methods build journal fields from a message, a priority and the stored names. error()
 * formats a fixed set through sd_journal_send, while warning() assembles NAME=value strings and
 * passes them by pointer and length, so it can append the caller's fields.
 */
#include "platform/log/system_log.h"

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>

#include <string>
#include <vector>

namespace zelkakiv {

void SystemLog::error(std::string_view message) const noexcept {
  // %s needs a terminated string, which a string_view doesn't promise.
  const std::string text(message);
  sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", LOG_ERR, "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(),
                  "ZELKAKIV_SUBSYSTEM=%s", subsystem_.c_str(), "ZELKAKIV_CATEGORY=%s", category_.c_str(), nullptr);
}

}  // namespace zelkakiv

namespace zelkakiv {

void SystemLog::warning(std::string_view message, const Fields& fields) const noexcept {
  try {
    std::vector<std::string> lines{"MESSAGE=" + std::string(message), "PRIORITY=" + std::to_string(LOG_WARNING),
                                   "SYSLOG_IDENTIFIER=" + subsystem_, "ZELKAKIV_SUBSYSTEM=" + subsystem_,
                                   "ZELKAKIV_CATEGORY=" + category_};
    for (const auto& [name, value] : fields) lines.push_back(name + "=" + value);
    std::vector<iovec> parts;
    parts.reserve(lines.size());
    // Pointers are taken only once lines is complete, since growing it could move the strings and
    // leave them dangling.
    for (std::string& line : lines) parts.push_back({line.data(), line.size()});
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  } catch (...) {
    // A log that cannot be written loses the entry, never the caller.
  }
}

}  // namespace zelkakiv
