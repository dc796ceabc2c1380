// A stand-in for the client's command driver, for tests only: it runs one of
// the registration or settings-window commands named by its first argument,
// exactly as the client does, so that the tests can run the commands as a
// program of their own until they run the real client.
#include <cstdio>
#include <string_view>

#include "client/registration_commands.h"
#include "client/settings_window_command.h"

int main(int argc, char** argv) {
  using namespace zelkakiv::client;
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "status") cmdStatus();
  if (command == "register") cmdRegister();
  if (command == "unregister") cmdUnregister();
  if (command == "open-login-items") cmdOpenLoginItems();
  if (command == "settings-window") cmdSettingsWindow();
  std::fprintf(stderr, "test driver: unknown command\n");
  return 2;
}
