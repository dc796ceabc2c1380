// The commands that register, unregister and report the helper's service and
// open the desktop's settings for startup applications. Each ends the process.
#pragma once

namespace zelkakiv::client {

[[noreturn]] void cmdStatus();
[[noreturn]] void cmdRegister();
[[noreturn]] void cmdUnregister();
[[noreturn]] void cmdOpenLoginItems();

}  // namespace zelkakiv::client
