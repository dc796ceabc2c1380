// Until the window list is wired in, the settings application is never found
// running, so there is never a window to report.
#include "client/settings_window_command.h"

#include "client/output.h"

namespace zelkakiv::client {

void cmdSettingsWindow() { printAndExit("{}"); }

}  // namespace zelkakiv::client
