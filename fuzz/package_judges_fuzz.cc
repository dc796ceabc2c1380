// The two package judges, which read the output of the package signature
// checker and of the install assessment: four bytes of exit status, then the
// output. Whatever it is, they answer and never throw; a failed tool is
// never approved.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "helper/security/signature_verification.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  std::int32_t exitCode = 0;
  if (size >= sizeof exitCode) {
    std::memcpy(&exitCode, data, sizeof exitCode);
    data += sizeof exitCode;
    size -= sizeof exitCode;
  }
  const std::string output(reinterpret_cast<const char*>(data), size);
  const bool signature = OperationSecurity::packageSignatureIsApproved(exitCode, output);
  const bool assessment = OperationSecurity::packageAssessmentIsApproved(exitCode, output);
  if (exitCode != 0 && (signature || assessment)) std::abort();
  return 0;
}
