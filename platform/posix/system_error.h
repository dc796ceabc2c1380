// Platform failures travel as std::system_error; what() is the text that reaches
// a reply ("<what>: <strerror>"), so callers name the failed step in `what`.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace zelkakiv {

[[noreturn]] inline void throwSystemError(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

[[noreturn]] inline void throwErrno(const std::string& what) { throwSystemError(errno, what); }

}  // namespace zelkakiv
