// Small path-text helpers shared by the directory walks: splitting into
// non-empty segments and dropping the last component the way a file URL does.
// Pure string work; nothing here touches the file system or throws.
#pragma once

#include <string>
#include <vector>

namespace zelkakiv::OperationSecurity::detail {

// "//Library///Audio" -> {"Library", "Audio"}; "." and ".." are kept as they are.
inline std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> segments;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) segments.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return segments;
}

// "/a/b/" -> "/a", "/a" -> "/", "a" -> "": trailing slashes are ignored and the
// result carries none (except "/" itself).
inline std::string deletingLastComponent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? std::string() : std::string("/");
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return std::string();
  std::size_t parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  return parentEnd == 0 ? std::string("/") : path.substr(0, parentEnd);
}

}  // namespace zelkakiv::OperationSecurity::detail
