// A system call interrupted by a signal before it did anything is simply made
// again; every other result, success or failure, is the caller's to judge.
#pragma once

#include <cerrno>

namespace zelkakiv {

template <typename Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace zelkakiv
