/*
 * Cuts and joins path strings by searching for slashes. pathPieces makes the raw split, which
 * pathComponents filters and copies into owned strings; isPlainRelativePath makes the same scan
 * without allocating and puts each piece through isSingleName. The last-component and parent
 * functions strip trailing slashes first, then search backwards.
 */
#include "platform/posix/path_text.h"

#include <climits>

namespace zelkakiv {

std::vector<std::string> pathComponents(std::string_view path) {
  std::vector<std::string> components;
  for (const std::string_view piece : pathPieces(path)) {
    if (!piece.empty()) components.emplace_back(piece);
  }
  return components;
}

// The views point into the caller's text, which must outlive them. An empty path gives one empty
// piece.
std::vector<std::string_view> pathPieces(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string lastPathComponent(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Testing end for 0 keeps end - 1 from wrapping. For "/a/b/", end is 4 and slash 2, so one
  // character from index 3 is taken: "b".
  const std::size_t slash = end == 0 ? std::string_view::npos : path.rfind('/', end - 1);
  return std::string(slash == std::string_view::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1));
}

std::string parentPath(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return path.empty() ? std::string() : std::string("/");
  const std::size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return std::string();
  // Doubled slashes before the last component go too: in "/a//b" this starts at 3 and drops to 2,
  // leaving "/a". Reaching 0 means that only the root is left.
  std::size_t parentEnd = slash;
  while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
  return parentEnd == 0 ? std::string("/") : std::string(path.substr(0, parentEnd));
}

std::string joinPath(std::string_view directory, std::string_view name) {
  // Just the exact text "/" is replaced; an empty directory also gives "/name", an absolute path.
  std::string joined(directory == "/" ? std::string_view() : directory);
  joined += '/';
  joined += name;
  return joined;
}

bool isSingleName(std::string_view name) noexcept {
  return !name.empty() && name.size() <= NAME_MAX && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool isPlainRelativePath(std::string_view path) noexcept {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view piece =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // A leading, doubled or trailing slash shows up here as an empty piece and is refused.
    if (!isSingleName(piece)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool fitsKernelPath(std::string_view path) noexcept {
  return path.size() < PATH_MAX && path.find('\0') == std::string_view::npos;
}

}  // namespace zelkakiv
