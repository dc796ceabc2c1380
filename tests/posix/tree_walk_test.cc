// DirectoryChain bounds the descriptors a deep walk holds. Coming back up from
// a level must lead to the very directory the walk came down through, and must
// cost the same at any depth: re-walking every name from the nearest held level
// made a comb-shaped tree a few thousand levels deep occupy the helper's only
// work queue for minutes.
#include "platform/posix/tree_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tests/staging/staging_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

Identity identityOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return {st.st_dev, st.st_ino};
}

struct Disturbance {
  const char* name;
  // Paths of the tree's levels (0 = top) and the scratch directory to use.
  void (*apply)(const std::vector<std::string>& levels, const std::string& scratch);
  // 0: the walk comes back up through every level it came down; else the
  // error its reopen step ends with.
  int reopenError = 0;
};

void renameOrFail(const std::string& from, const std::string& to) {
  ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

class ChainReturn : public ::testing::TestWithParam<Disturbance> {};

TEST_P(ChainReturn, LeadsBackThroughTheDirectoriesTheWalkCameDown) {
  ASSERT_SANDBOX();
  test::ScratchDirectory scratch;
  const std::string top = scratch / "tree";
  test::makeDirectory(top, 0755);
  constexpr int kDepth = static_cast<int>(DirectoryChain::kHeldLevels) + 6;
  test::makeChain(top, kDepth, "d");

  std::vector<std::string> levels{top};
  for (int i = 0; i < kDepth; ++i) levels.push_back(levels.back() + "/d");

  DirectoryChain chain(UniqueFd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "test");
  std::vector<Identity> seen{identityOf(chain.current())};
  for (int i = 0; i < kDepth; ++i) {
    chain.enter("d");
    seen.push_back(identityOf(chain.current()));
  }

  GetParam().apply(levels, scratch.path());

  int reopenError = 0;
  for (int depth = kDepth - 1; depth >= 0 && reopenError == 0; --depth) {
    chain.leave();
    ASSERT_EQ(chain.depth(), static_cast<std::size_t>(depth));
    try {
      EXPECT_EQ(identityOf(chain.current()), seen[static_cast<std::size_t>(depth)]) << "at depth " << depth;
    } catch (const WalkError& e) {
      EXPECT_EQ(e.step(), WalkError::Step::reopen) << e.what();
      reopenError = e.code().value();
    }
  }
  EXPECT_EQ(reopenError, GetParam().reopenError);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChainReturn,
    ::testing::Values(Disturbance{"nothing changes", [](const std::vector<std::string>&, const std::string&) {}},
                      Disturbance{"an ancestor that is not held is renamed",
                                  [](const std::vector<std::string>& levels, const std::string&) {
                                    const std::string& level = levels[DirectoryChain::kHeldLevels + 2];
                                    renameOrFail(level, level.substr(0, level.size() - 1) + "moved");
                                  }},
                      Disturbance{"the parent is swapped for another directory of the same name",
                                  [](const std::vector<std::string>& levels, const std::string& scratch) {
                                    const std::string& parent = levels[levels.size() - 2];
                                    renameOrFail(parent, scratch + "/old-parent");
                                    test::makeDirectory(parent, 0755);
                                    test::makeDirectory(parent + "/d", 0755);
                                  }},
                      Disturbance{"the innermost directory is moved elsewhere",
                                  [](const std::vector<std::string>& levels, const std::string& scratch) {
                                    renameOrFail(levels.back(), scratch + "/elsewhere");
                                  }},
                      Disturbance{"an ancestor that is not held is replaced by a chain of the same names",
                                  [](const std::vector<std::string>& levels, const std::string& scratch) {
                                    renameOrFail(levels.back(), scratch + "/elsewhere");
                                    const std::size_t replaced = DirectoryChain::kHeldLevels + 2;
                                    renameOrFail(levels[replaced], scratch + "/old-ancestor");
                                    test::makeDirectory(levels[replaced], 0755);
                                    test::makeChain(levels[replaced], static_cast<int>(levels.size() - replaced - 1), "d");
                                  },
                                  ESTALE}),
    test::CaseName{});

}  // namespace
}  // namespace zelkakiv
