// Daemon mode: what the helper does when started without arguments. Returns
// the process's exit status when it cannot serve.
#pragma once

namespace zelkakiv {

int runDaemon();

}  // namespace zelkakiv
