// Minimal output functions for the registration and settings-window commands;
// the command driver's own version replaces this file.
#include "client/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelkakiv::client {

void stderrLine(std::string_view message) noexcept {
  try {
    std::string line(message);
    line.push_back('\n');
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  } catch (...) {
  }
}

void printAndExit(std::string_view message, int code) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  std::exit(code);
}

}  // namespace zelkakiv::client
