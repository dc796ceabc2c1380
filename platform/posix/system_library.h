// A system library loaded when it is first needed, and a table of its calls
// filled by name: whole, or not used at all. Never unloaded, since the calls
// stay in use until the process ends. Never throws.
//
// A table is written once, as a list macro LIST(CALL) that applies CALL to
// the name of each function: ZELKAKIV_SYSTEM_CALL_MEMBER declares the table's
// member for it, ZELKAKIV_SYSTEM_CALL_FIND looks it up inside the filling
// function of loadSystemCalls, whose parameters are named library and calls.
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

#define ZELKAKIV_SYSTEM_CALL_MEMBER(name) decltype(&::name) name;
#define ZELKAKIV_SYSTEM_CALL_FIND(name) library.find(calls.name, #name);

// The one table of type Calls, filled from the library `soname` by
// `fill(library, calls)`: every call found, or null.
template <typename Calls, typename Fill>
const Calls* loadSystemCalls(const char* soname, Fill fill) noexcept {
  SystemLibrary library(soname);
  if (!library) return nullptr;
  static Calls calls;
  fill(library, calls);
  return library.complete() ? &calls : nullptr;
}

}  // namespace zelkakiv
