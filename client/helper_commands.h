// "ping", "version" and "kick": one call each to the helper, with a 5-second
// time-out. Each prints its result word and ends the process (0 for an answer,
// 3 for none; kick also 3 when the helper declines to exit).
#pragma once

namespace zelkakiv::client {

inline constexpr double kCallTimeoutSeconds = 5;

[[noreturn]] void cmdPing();
[[noreturn]] void cmdVersion();
[[noreturn]] void cmdKick();

}  // namespace zelkakiv::client
