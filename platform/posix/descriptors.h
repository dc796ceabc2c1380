// Small descriptor primitives written once: the close-on-exec duplicate, and
// the start-up rule that descriptors 0, 1 and 2 are always open.
#pragma once

#include "platform/posix/unique_fd.h"

namespace zelkakiv {

// A close-on-exec duplicate of `fd` numbered `lowest` or above; invalid, with
// errno set, when it cannot be made. `fd` is borrowed.
UniqueFd duplicateDescriptor(int fd, int lowest = 0) noexcept;

// Opens /dev/null on whichever of 0, 1 and 2 is closed. A process started with
// one of them closed would hand that number to the next file it opens, and a
// later diagnostic would land inside it. False when one cannot be filled; the
// caller then ends the process its own way.
[[nodiscard]] bool occupyStandardDescriptors() noexcept;

}  // namespace zelkakiv
