// Whether the daemon takes the paths meant for older kernels even where the
// running kernel offers newer interfaces, so that tests exercise both on one
// machine. Only a development build (one without a release trust anchor)
// honours the request, made by setting ZELKAKIV_OLDER_KERNEL_PATHS=1 in the
// daemon's environment; a release build always answers false.
#pragma once

#include <string>

namespace zelkakiv::process {

bool kernelPathsForcedOlder() noexcept;

// The facility of the kernel floor ("SO_PASSPIDFD" or "SO_PEERPIDFD") that a
// development build is asked to treat as missing, so that the start on a
// kernel below the floor can be tested here: set by
// ZELKAKIV_WITHHELD_KERNEL_FACILITY in the daemon's environment. Empty when
// none, and always in a release build.
std::string kernelFacilityWithheld();

}  // namespace zelkakiv::process
