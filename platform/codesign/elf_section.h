// Finds a named section of a 64-bit little-endian ELF file by descriptor,
// within the first contentLength bytes (the signed part). Every offset and
// size read from the file is checked against that bound before use.
// Returns nullopt when the file is not such an ELF file or has no such
// section; raises CodeSignatureError when its headers are malformed or the
// section is larger than maxSize.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelkakiv::codesign {

std::optional<std::string> readElfSection(int fd, off_t contentLength, std::string_view name, std::size_t maxSize);

}  // namespace zelkakiv::codesign
