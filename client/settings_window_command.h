// "settings-window": where the settings application's (GNOME Settings', KDE
// System Settings' or one carrying the settings bundle identifier) frontmost
// large ordinary X window is on screen, as one line of JSON ("{}" when there
// is none, native Wayland windows included). Always ends the process with
// status 0, and writes nothing on standard error.
#pragma once

namespace zelkakiv::client {

[[noreturn]] void cmdSettingsWindow();

}  // namespace zelkakiv::client
