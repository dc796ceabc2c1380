/*
 * Takes snapshots of a directory tree as ordered maps keyed by relative path, so that two of them
 * can be compared directly. The walks do not descend through links, and the root is examined with
 * lstat first, so a missing root gives an empty map instead of an exception. A separate listing
 * picks out staging directories by their name prefix.
 */
#include "tests/support/tree_content.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {

namespace fs = std::filesystem;

std::map<std::string, std::string> treeContent(const std::string& root) {
  std::map<std::string, std::string> tree;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return tree;
  tree["."] = S_ISDIR(st.st_mode) ? "dir" : "other";
  if (!S_ISDIR(st.st_mode)) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    // The link's own status is needed here: following it would record a link to a directory as
    // "dir".
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      tree[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      tree[rel] = "dir";
    } else if (fs::is_regular_file(status)) {
      // std::hash is only sure to repeat its result within one run of a program, so these digests
      // must not be stored and compared later.
      tree[rel] = "file:" + std::to_string(std::hash<std::string>{}(readFile(it->path().string())));
    } else {
      tree[rel] = "special";
    }
  }
  return tree;
}

std::map<std::string, mode_t> treeModes(const std::string& root) {
  std::map<std::string, mode_t> modes;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return modes;
  modes["."] = st.st_mode & 07777;
  if (!S_ISDIR(st.st_mode)) return modes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + it->path().string());
    if (!S_ISLNK(st.st_mode)) modes[it->path().lexically_relative(root).string()] = st.st_mode & 07777;
  }
  return modes;
}

std::set<std::string> stagingDirectoriesIn(const std::string& directory) {
  std::set<std::string> found;
  std::error_code ec;
  // If the directory cannot be opened, ec takes the error and the loop has nothing to visit.
  for (const auto& entry : fs::directory_iterator(directory, ec)) {
    if (entry.path().filename().string().starts_with(".zelkakiv-helper.")) found.insert(entry.path().string());
  }
  return found;
}

}  // namespace zelkakiv::test
