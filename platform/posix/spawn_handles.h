// The posix_spawn file actions and attributes as owned objects: initialised
// on construction (raising std::system_error with `what` when that fails) and
// destroyed on every way out.
#pragma once

#include <spawn.h>

#include <string>

#include "platform/posix/system_error.h"

namespace zelkakiv {

template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnHandle {
 public:
  explicit SpawnHandle(const std::string& what) {
    if (const int rc = Init(&value_); rc != 0) throwSystemError(rc, what);
  }
  ~SpawnHandle() { Destroy(&value_); }
  SpawnHandle(const SpawnHandle&) = delete;
  SpawnHandle& operator=(const SpawnHandle&) = delete;
  T* get() noexcept { return &value_; }

 private:
  T value_{};
};

using SpawnActions =
    SpawnHandle<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnHandle<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;

}  // namespace zelkakiv
