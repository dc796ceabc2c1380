// Verifies one bundle with the helper's own check (OperationSecurity::verifyBundle:
// the maker's requirement, nested code, strict) and prints the wall time in
// seconds. Used by bench/verify_bundle.sh, which compares it with sha256sum.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <exception>

#include "helper/security/signature_verification.h"
#include "platform/posix/path_text.h"
#include "platform/posix/unique_fd.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelkakiv-verify-bench BUNDLE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    const std::string parent = zelkakiv::parentPath(argv[1]);
    const zelkakiv::UniqueFd directory(
        ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    zelkakiv::OperationSecurity::verifyBundle(zelkakiv::lastPathComponent(argv[1]), directory.get());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelkakiv-verify-bench: %s\n", e.what());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count());
  return 0;
}
