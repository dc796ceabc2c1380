#include "platform/servicemanagement/login_items_settings.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace zelkakiv::servicemanagement {

namespace {

// Each desktop's own settings program, at a fixed path (never looked up on
// PATH), opened at its page for startup applications.
struct SettingsProgram {
  std::string_view desktop;  // as named in XDG_CURRENT_DESKTOP
  const char* path;
  const char* page;  // the one argument, or nullptr
};

constexpr SettingsProgram kPrograms[] = {
    {"GNOME", "/usr/bin/gnome-control-center", "applications"},
    {"KDE", "/usr/bin/systemsettings", "kcm_autostart"},
    {"XFCE", "/usr/bin/xfce4-session-settings", nullptr},
};

bool executable(const SettingsProgram& p) { return ::access(p.path, X_OK) == 0; }

// The current desktop's program when it has one, otherwise the first that is
// installed. XDG_CURRENT_DESKTOP only chooses among the fixed entries above.
const SettingsProgram* chooseProgram() {
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view rest(desktops);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string_view name = rest.substr(0, colon);
      for (const SettingsProgram& p : kPrograms)
        if (p.desktop == name && executable(p)) return &p;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const SettingsProgram& p : kPrograms)
    if (executable(p)) return &p;
  return nullptr;
}

}  // namespace

void openSystemSettingsLoginItems() noexcept {
  const SettingsProgram* program = chooseProgram();
  if (program == nullptr) return;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // The settings program outlives this process. It must not hold the caller's
  // pipes open (a reader waiting for end of output would wait for the window
  // to close), nor share its session or signal dispositions.
  bool ready = true;
  for (const int fd : {0, 1, 2}) {
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  }
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  ready =
      ready && posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
      posix_spawnattr_setsigdefault(&attributes, &all) == 0 &&
      posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  if (ready) {
    char* argv[] = {const_cast<char*>(program->path), const_cast<char*>(program->page), nullptr};
    pid_t child = -1;
    // Not waited for: the program runs on by itself, and whoever inherits it
    // when this process ends collects it.
    (void)posix_spawn(&child, program->path, &actions, &attributes, argv, environ);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace zelkakiv::servicemanagement
