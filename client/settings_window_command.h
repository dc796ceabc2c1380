// "settings-window": where the settings application's frontmost large ordinary
// window is on screen, as one line of JSON ("{}" when there is none). Always
// ends the process with status 0.
#pragma once

namespace zelkakiv::client {

[[noreturn]] void cmdSettingsWindow();

}  // namespace zelkakiv::client
