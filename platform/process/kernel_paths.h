// Whether the daemon takes the paths meant for older kernels even where the
// running kernel offers newer interfaces, so that tests exercise both on one
// machine. Only a development build (one without a release trust anchor)
// honours the request, made by setting ZELKAKIV_OLDER_KERNEL_PATHS=1 in the
// daemon's environment; a release build always answers false.
#pragma once

namespace zelkakiv::process {

bool kernelPathsForcedOlder() noexcept;

}  // namespace zelkakiv::process
