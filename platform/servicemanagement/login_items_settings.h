// Asks the desktop to show its settings for applications that start with the
// session, and returns at once without waiting for them. Never raises: a
// desktop without such settings simply shows nothing.
#pragma once

namespace zelkakiv::servicemanagement {

void openSystemSettingsLoginItems() noexcept;

}  // namespace zelkakiv::servicemanagement
