// The one path grammar: how a path splits into components, its last component
// and its parent, and which names and paths may reach a descriptor-relative
// call at all.
#include "platform/posix/path_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace zelkakiv {
namespace {

// Dot components are kept, not resolved: "/a/./../b" has the parent "/a/./..", since cancelling
// ".." in the text could name another directory when a component is a symbolic link.
TEST(PathText, SplitsLikeADescriptorWalkReadsIt) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
    std::string last;
    std::string parent;
  };
  // The parent loses the last component and the slashes around it, but earlier slashes stay:
  // "//Library///Audio" gives "//Library". Root is its own parent, while a lone name has an empty
  // one.
  const Case cases[] = {
      {"/Library/Audio/Plug-Ins/VST3", {"Library", "Audio", "Plug-Ins", "VST3"}, "VST3", "/Library/Audio/Plug-Ins"},
      {"//Library///Audio", {"Library", "Audio"}, "Audio", "//Library"},
      {"/a/b/", {"a", "b"}, "b", "/a"},
      {"/a", {"a"}, "a", "/"},
      {"/", {}, "", "/"},
      {"", {}, "", ""},
      {"a", {"a"}, "a", ""},
      {"a//b", {"a", "b"}, "b", "a"},
      {"/a/./../b", {"a", ".", "..", "b"}, "b", "/a/./.."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathComponents(c.path), c.components) << c.path;
    EXPECT_EQ(lastPathComponent(c.path), c.last) << c.path;
    EXPECT_EQ(parentPath(c.path), c.parent) << c.path;
  }
  // Unlike pathComponents, pathPieces keeps the empty pieces, so "a//b/" gives four, not two.
  EXPECT_EQ(pathPieces("a//b/"), (std::vector<std::string_view>{"a", "", "b", ""}));
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(joinPath("/private/var/db", "x"), "/private/var/db/x");
}

TEST(PathText, OnlyASingleNameStaysInsideItsDirectory) {
  // NAME_MAX leaves out the terminating NUL, so a name of exactly that length passes. The explicit
  // length 3 keeps the embedded NUL; without it the string would be just "a", a valid name.
  const std::pair<std::string, bool> names[] = {
      {"ZelKa Reverb.vst3", true},
      {".hidden", true},
      {std::string(NAME_MAX, 'n'), true},
      {std::string(NAME_MAX + 1, 'n'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, single] : names) EXPECT_EQ(isSingleName(name), single) << name;

  // Doubled and trailing slashes, which pathComponents skips, are refused here.
  const std::pair<std::string, bool> paths[] = {
      {"Contents/MacOS/Reverb", true},
      {"Contents", true},
      {"/Contents", false},
      {"Contents/", false},
      {"a//b", false},
      {"a/./b", false},
      {"a/../b", false},
      {"", false},
  };
  for (const auto& [path, plain] : paths) EXPECT_EQ(isPlainRelativePath(path), plain) << path;

  // PATH_MAX counts the terminating NUL, so the longest path that fits is one byte shorter.
  EXPECT_TRUE(fitsKernelPath(std::string(PATH_MAX - 1, 'p')));
  EXPECT_FALSE(fitsKernelPath(std::string(PATH_MAX, 'p')));
  // A system call would stop at the NUL and act on "/tmp/a".
  EXPECT_FALSE(fitsKernelPath(std::string("/tmp/a\0/etc", 11)));
}

}  // namespace
}  // namespace zelkakiv
