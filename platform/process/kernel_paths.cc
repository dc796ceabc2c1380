#include "platform/process/kernel_paths.h"

#include <cstdlib>
#include <cstring>

namespace zelkakiv::process {

bool kernelPathsForcedOlder() noexcept {
#ifdef ZELKAKIV_OLDER_KERNEL_PATHS_KNOB
  // secure_getenv: never from a set-ID start, where the environment is the
  // caller's.
  const char* value = ::secure_getenv("ZELKAKIV_OLDER_KERNEL_PATHS");
  return value != nullptr && std::strcmp(value, "1") == 0;
#else
  return false;
#endif
}

std::string kernelFacilityWithheld() {
#ifdef ZELKAKIV_OLDER_KERNEL_PATHS_KNOB
  const char* value = ::secure_getenv("ZELKAKIV_WITHHELD_KERNEL_FACILITY");
  if (value != nullptr && (std::strcmp(value, "SO_PASSPIDFD") == 0 || std::strcmp(value, "SO_PEERPIDFD") == 0)) {
    return value;
  }
#endif
  return {};
}

}  // namespace zelkakiv::process
