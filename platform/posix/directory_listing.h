// listDirectory: every entry of an open directory, hidden ones included,
// without "." and "..", in the order the file system returns them, each with
// the type the listing reports (a hint: the entry may change after it was
// listed, and some file systems report DT_UNKNOWN). The given descriptor is
// borrowed and its position untouched. Raises std::system_error with `what`
// when the directory cannot be read, or E2BIG when it holds more than `limit`
// entries (checked while reading, so a huge directory costs no more memory).
#pragma once

#include <dirent.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace zelkakiv {

struct DirectoryEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;  // DT_DIR, DT_REG, DT_LNK, ... or DT_UNKNOWN
};

std::vector<DirectoryEntry> listDirectory(int directory, const std::string& what,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace zelkakiv
