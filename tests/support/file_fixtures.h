// Small real-file-system fixtures shared by every test area: directories and
// links with a chosen owner and mode. Each raises std::runtime_error naming the
// step and the system's error when the file system refuses.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelkakiv::test {

// Raises std::runtime_error(what + ": " + strerror(errno)) unless ok.
void check(bool ok, const std::string& what);

// mkdir -p: the missing directories above `path` are made 0755; `path` itself
// (made when missing) gets `owner` as user and group and exactly `mode`,
// whatever the umask.
void makeDirectory(const std::string& path, mode_t mode = 0755, uid_t owner = 0);

// A symbolic link at `path` with the text `target`, owned by `owner`.
void makeLink(const std::string& target, const std::string& path, uid_t owner = 0);

// Moves the entry at `path` into a fresh directory "passage" beside it,
// root-owned and mode 0711 (others may pass through it but not list it), and
// returns its new path. A "passage" already there is removed first.
std::string belowTraverseOnlyDirectory(const std::string& path);

}  // namespace zelkakiv::test
