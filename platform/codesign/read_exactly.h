// Positioned reads of signed files by descriptor. readExactly fills the whole
// buffer or raises CodeSignatureError("executable cannot be read"): a file
// that ends early or fails to read is never judged on partial bytes.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zelkakiv::codesign {

void readExactly(int fd, void* buf, std::size_t size, off_t offset);

}  // namespace zelkakiv::codesign
