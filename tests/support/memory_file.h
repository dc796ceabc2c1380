// In-memory files for a child's standard streams: the input a test hands it,
// and everything it wrote. Each raises std::runtime_error when the system
// refuses.
#pragma once

#include <string>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::test {

// A fresh, empty, close-on-exec memory file.
UniqueFd memoryFile(const char* name);

// Writes all of `data` and rewinds, so a child given the file reads it from the start.
void writeAll(int fd, const std::string& data);

// Everything in the file, read by position: the offset a child may still be
// writing at (it shares it) is never moved.
std::string readAll(int fd);

}  // namespace zelkakiv::test
