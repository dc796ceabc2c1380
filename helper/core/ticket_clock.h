// The clock the daemon's ticket office reads: the monotonic clock. Only a
// development build (one without a release trust anchor) also honours
// ZELKAKIV_TEST_TICKET_CLOCK in the daemon's own environment: the path of a
// root-owned file holding a whole number of seconds, read at every look and
// added to the monotonic clock, so that a test can move the office past a
// ticket's lifetime without waiting for it. Never throws.
#pragma once

#include <chrono>
#include <functional>

namespace zelkakiv {

std::function<std::chrono::steady_clock::time_point()> ticketClock();

}  // namespace zelkakiv
