// Verifies one bundle with the helper's own check (OperationSecurity::verifyBundle:
// the maker's requirement, nested code, strict) and prints the wall time in
// seconds. Used by bench/verify_bundle.sh, which compares it with sha256sum.
#include <chrono>
#include <cstdio>
#include <exception>

#include "helper/security/signature_verification.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelkakiv-verify-bench BUNDLE\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  try {
    zelkakiv::OperationSecurity::verifyBundle(argv[1]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zelkakiv-verify-bench: %s\n", e.what());
    return 1;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", elapsed.count());
  return 0;
}
