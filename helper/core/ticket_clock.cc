#include "helper/core/ticket_clock.h"

#include <cstdlib>
#include <string>

#ifdef ZELKAKIV_TEST_TICKET_CLOCK_KNOB
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "platform/posix/unique_fd.h"
#endif

namespace zelkakiv {
namespace {

#ifdef ZELKAKIV_TEST_TICKET_CLOCK_KNOB
// The seconds the file holds; none when it is missing, not root's alone, or
// not a number from 0 to a year.
std::chrono::seconds addedSeconds(const std::string& path) noexcept {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
    return std::chrono::seconds(0);
  }
  char text[32];
  const ssize_t got = ::read(file.get(), text, sizeof text);
  if (got <= 0) return std::chrono::seconds(0);
  long seconds = 0;
  const auto [end, error] = std::from_chars(text, text + got, seconds);
  if (error != std::errc() || end == text || seconds < 0 || seconds > 366L * 24 * 3600) return std::chrono::seconds(0);
  return std::chrono::seconds(seconds);
}
#endif

}  // namespace

std::function<std::chrono::steady_clock::time_point()> ticketClock() {
#ifdef ZELKAKIV_TEST_TICKET_CLOCK_KNOB
  // secure_getenv: never from a set-ID start, where the environment is the
  // caller's. The daemon's environment is root's.
  if (const char* path = ::secure_getenv("ZELKAKIV_TEST_TICKET_CLOCK"); path != nullptr && path[0] == '/') {
    return [file = std::string(path)] { return std::chrono::steady_clock::now() + addedSeconds(file); };
  }
#endif
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace zelkakiv
