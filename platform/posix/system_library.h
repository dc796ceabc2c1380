// A system library loaded when it is first needed, and a table of its calls
// filled by name: whole, or not used at all. Never unloaded, since the calls
// stay in use until the process ends. Never throws.
#pragma once

#include <dlfcn.h>

#include <type_traits>

namespace zelkakiv {

class SystemLibrary {
 public:
  // By its soname, from the system's library directories only: a set-ID
  // process's loader ignores LD_LIBRARY_PATH. Invalid when it is not there.
  explicit SystemLibrary(const char* soname) noexcept : handle_(::dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {}

  explicit operator bool() const noexcept { return handle_ != nullptr; }

  // Sets call to the library's symbol `name`; a missing one leaves the table
  // incomplete.
  template <typename Call>
  void find(Call& call, const char* name) noexcept {
    call = reinterpret_cast<std::remove_reference_t<Call>>(::dlsym(handle_, name));
    complete_ = complete_ && call != nullptr;
  }

  // Whether every call looked up was found.
  bool complete() const noexcept { return complete_; }

 private:
  void* handle_;
  bool complete_ = true;
};

}  // namespace zelkakiv
