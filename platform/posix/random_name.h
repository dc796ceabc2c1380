// Unpredictable names from the kernel's random source (getrandom), for
// entries that others must not be able to guess and create first: staging
// directories, tool output files, temporary sockets. Each function raises
// std::system_error when the random source cannot be read.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace zelkakiv {

// Fills `bytes` completely.
void fillRandomBytes(std::span<unsigned char> bytes);

// `count` letters and digits, each of the 62 equally likely.
std::string randomAlphanumeric(std::size_t count);

// A version-4 UUID in upper-case 8-4-4-4-12 form.
std::string randomUuid();

}  // namespace zelkakiv
