// `destination` and `backup`, the grammar every path in a request passes:
// two paths separated by a NUL. Each either parses or is refused with
// HelperFailure; a parsed destination is a direct child of a plug-in folder,
// and a parsed backup belongs to it.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "helper/security/plugin_roots.h"
#include "shared/helper_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelkakiv;
  const std::vector<std::string> paths = fuzz::parts(data, size, 3);
  const bool artifacts = !paths[0].empty() && (static_cast<unsigned char>(paths[0][0]) & 1) != 0;
  Destination parsed;
  try {
    parsed = OperationSecurity::destination(paths[0], artifacts);
  } catch (const HelperFailure&) {
    return 0;
  }
  if (OperationSecurity::roots().count(parsed.root) == 0 || parsed.name.empty() || parsed.name == "." ||
      parsed.name == ".." || parsed.name.find('/') != std::string::npos ||
      paths[0] != parsed.root + "/" + parsed.name || !parsed.name.starts_with(parsed.bundleName)) {
    std::abort();
  }
  if (paths.size() < 2) return 0;
  try {
    const Destination backup = OperationSecurity::backup(paths[1], parsed);
    if (backup.root != parsed.root || backup.bundleName != parsed.name ||
        !backup.name.starts_with(parsed.name + ".zelka-backup-")) {
      std::abort();
    }
  } catch (const HelperFailure&) {
  }
  return 0;
}
