// What the fuzz targets share: the input as a file (for readers that take a
// descriptor), and a split of the input into parts at NUL bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/unique_fd.h"

namespace zelkakiv::fuzz {

// A memory file holding exactly `bytes`, positioned at its start.
UniqueFd memoryFileWith(std::string_view bytes);

// The input cut at NUL bytes into at most `count` parts (the last keeps the rest).
std::vector<std::string> parts(const std::uint8_t* data, std::size_t size, std::size_t count);

}  // namespace zelkakiv::fuzz
