// Filling a large fresh buffer costs a page fault for every page it touches,
// and on a virtual machine each of those is dear. populateForWrite maps the
// whole pages of a buffer that is about to be filled in one call instead. It
// is only a hint: where the kernel cannot, the pages fault in as they are
// written, as they would have anyway.
#pragma once

#include <cstddef>

namespace zelkakiv {

void populateForWrite(void* data, std::size_t size) noexcept;

}  // namespace zelkakiv
