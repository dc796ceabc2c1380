#include "platform/log/system_log.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace zelkakiv {

void SystemLog::error(std::string_view message) const noexcept {
  const std::string text(message);
  sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", LOG_ERR, "SYSLOG_IDENTIFIER=%s", subsystem_.c_str(),
                  "ZELKAKIV_SUBSYSTEM=%s", subsystem_.c_str(), "ZELKAKIV_CATEGORY=%s", category_.c_str(), nullptr);
}

}  // namespace zelkakiv
