// zelkakiv-xpc-client: the command-line tool the manager application runs.
// The command driver is not built yet; until then it refuses every command.
#include <cstdio>

#include "shared/helper_contract.h"

int main() {
  std::fprintf(stderr, "zelkakiv-xpc-client %.*s: no commands are available in this build\n",
               static_cast<int>(zelkakiv::kHelperVersion.size()), zelkakiv::kHelperVersion.data());
  return 2;
}
