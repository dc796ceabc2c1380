#include "client/output.h"
#include "platform/posix/interrupt_retry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zelkakiv::client {
namespace {

// One write(2) of the whole text when the kernel takes it at once, so a line
// never interleaves with another writer's; a short write is finished, not lost.
void writeAll(int fd, const char* data, std::size_t size) noexcept {
  while (size > 0) {
    const ssize_t written = retryOnInterrupt([&] { return ::write(fd, data, size); });
    if (written <= 0) return;  // nowhere left to report to
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void stderrText(std::string_view text) noexcept { writeAll(STDERR_FILENO, text.data(), text.size()); }

void stderrLine(std::string_view message) noexcept {
  std::string line;
  try {
    line.reserve(message.size() + 1);
    line.append(message).push_back('\n');
  } catch (const std::exception&) {
    // Without memory for the joined line, the same bytes in two writes.
    stderrText(message);
    stderrText("\n");
    return;
  }
  stderrText(line);
}

void printAndExit(std::string_view message, int code) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fputc('\n', stdout);
  exitWith(code);
}

void exitWith(int code) {
  std::exit(code);  // flushes standard output
}

}  // namespace zelkakiv::client
