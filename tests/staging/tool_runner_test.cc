// Running a system tool from a snapshot: exact arguments and environment, no
// input, both output streams in one private file that never outlives the call.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helper/staging/operation_snapshot.h"
#include "platform/posix/thread_priority.h"
#include "platform/posix/unique_fd.h"
#include "tests/staging/staging_fixture.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv {
namespace {

// Names in the staging directory that start with "tool-".
std::vector<std::string> toolFiles(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return {"(unreadable)"};
  while (const dirent* e = ::readdir(dir)) {
    if (std::string(e->d_name).rfind("tool-", 0) == 0) names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return names;
}

struct ToolCase {
  const char* name;
  const char* script;  // body of a /bin/sh script; nullptr: run /usr/bin/env itself
  std::vector<std::string> arguments;
  std::int32_t status;
  std::string output;
};

const ToolCase kTools[] = {
    {"both streams interleaved in one text", "echo out; echo err >&2; echo more; exit 3", {}, 3, "out\nerr\nmore\n"},
    {"no output", "exit 0", {}, 0, ""},
    {"output that is not UTF-8 reads as empty", "printf 'ok \\377\\n'; exit 5", {}, 5, ""},
    {"an overlong UTF-8 form reads as empty", "printf '\\300\\257'", {}, 0, ""},
    {"a surrogate encoded in UTF-8 reads as empty", "printf '\\355\\240\\200'", {}, 0, ""},
    {"well-formed multibyte UTF-8 is kept",
     "printf 'Zel\\303\\244 \\360\\237\\216\\271'",
     {},
     0,
     "Zel\xc3\xa4 \xf0\x9f\x8e\xb9"},
    {"killed by a signal reports the signal", "echo before; kill -KILL $$; echo after", {}, 9, "before\n"},
    {"terminated by a signal reports the signal", "kill -TERM $$", {}, 15, ""},
    {"standard input is at end of file at once",
     "if read line; then echo \"got $line\"; else echo eof; fi",
     {},
     0,
     "eof\n"},
    {"arguments arrive unchanged",
     "for a in \"$@\"; do printf '[%s]' \"$a\"; done",
     {"a b", "", "$HOME", "--flag=*"},
     0,
     "[a b][][$HOME][--flag=*]"},
    {"the environment is exactly the three variables",
     nullptr,
     {},
     0,
     "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\nLC_ALL=C\n"},
};

class ToolRun : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolRun, ReturnsStatusAndOutput) {
  ASSERT_SANDBOX();
  const ToolCase& c = GetParam();
  test::ScratchDirectory tools;
  std::string executable = "/usr/bin/env";
  if (c.script != nullptr) {
    executable = tools / "tool";
    test::writeFile(executable, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
  }
  // Whatever the helper's own environment holds stays out of the tool's.
  ::setenv("ZELKAKIV_SECRET", "leak", 1);
  ::setenv("LD_PRELOAD", "/nonexistent.so", 1);
  OperationSnapshot snapshot;
  const ToolResult result = snapshot.run(executable, c.arguments);
  ::unsetenv("ZELKAKIV_SECRET");
  ::unsetenv("LD_PRELOAD");
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.output, c.output);
  EXPECT_TRUE(toolFiles(snapshot.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolRun, ::testing::ValuesIn(kTools), test::CaseName());

// The output file is "tool-" + an upper-case UUID, mode 0600, owned by root.
TEST(ToolRunOutputFile, IsPrivateAndNamedByAUuid) {
  ASSERT_SANDBOX();
  OperationSnapshot snapshot;
  const ToolResult result = snapshot.run(
      "/bin/sh", {"-c", "cd \"$1\" && for f in tool-*; do stat -c '%n %a %u' \"$f\"; done", "sh", snapshot.path()});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(std::regex_match(
      result.output, std::regex("tool-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12} 600 0\n")))
      << result.output;
  EXPECT_TRUE(toolFiles(snapshot.path()).empty());
}

// A descriptor the helper left inheritable still never reaches the tool.
TEST(ToolRunOutputFile, NoOtherDescriptorReachesTheTool) {
  ASSERT_SANDBOX();
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  UniqueFd inheritable(::fcntl(null.get(), F_DUPFD, 50));
  ASSERT_EQ(inheritable.get(), 50);
  OperationSnapshot snapshot;
  const ToolResult result =
      snapshot.run("/bin/sh", {"-c", "if [ -e /proc/self/fd/50 ]; then echo leaked; else echo clean; fi"});
  EXPECT_EQ(result.output, "clean\n");
}

struct StartCase {
  const char* name;
  std::string (*executable)(const std::string& scratch);
  int error;
};

const StartCase kStarts[] = {
    {"a missing executable", [](const std::string& s) { return s + "/absent"; }, ENOENT},
    {"a file without execute permission",
     [](const std::string& s) {
       test::writeFile(s + "/plain", "#!/bin/sh\nexit 0\n", 0644);
       return s + "/plain";
     },
     EACCES},
    {"a directory", [](const std::string& s) { return s; }, EACCES},
    {"a name that would need a PATH search", [](const std::string&) { return std::string("env"); }, EINVAL},
};

class ToolStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(ToolStart, FailsWithTheStartErrorAndLeavesNoOutputFile) {
  ASSERT_SANDBOX();
  const StartCase& c = GetParam();
  test::ScratchDirectory scratch;
  OperationSnapshot snapshot;
  try {
    snapshot.run(c.executable(scratch.path()), {});
    FAIL() << "started";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), c.error) << e.what();
  }
  EXPECT_TRUE(toolFiles(snapshot.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolStart, ::testing::ValuesIn(kStarts), test::CaseName());

// A tool that prints more than twice the kept amount comes back as its start
// and its end with a note of what was left out between them, cut only on
// character boundaries; reading never takes more than the kept amounts.
TEST(ToolRunOutputBound, KeepsTheFirstAndLastPartsAndSaysWhatWasLeftOut) {
  ASSERT_SANDBOX();
  test::ScratchDirectory tools;
  const std::string tool = tools / "tool";
  // 65,535 'a', then a two-byte character across the head's end; 300,000
  // 'b'; a three-byte character across the tail's start, then 65,534 'c'.
  test::writeFile(tool,
                  "#!/bin/sh\n"
                  "head -c 65535 /dev/zero | tr '\\0' a\n"
                  "printf '\\303\\251'\n"
                  "head -c 300000 /dev/zero | tr '\\0' b\n"
                  "printf '\\342\\202\\254'\n"
                  "head -c 65534 /dev/zero | tr '\\0' c\n",
                  0755);
  OperationSnapshot snapshot;
  const ToolResult result = snapshot.run(tool, {});
  const std::uint64_t total = 65535 + 2 + 300000 + 3 + 65534;
  // The head's last 'a' is followed by only the first byte of the two-byte
  // character; the tail's first two bytes end the three-byte one. Both
  // characters are left out whole.
  EXPECT_EQ(result.omittedBytes, total - 65535 - 65534);
  EXPECT_EQ(result.output, std::string(65535, 'a') + "\n[" + std::to_string(result.omittedBytes) +
                               " bytes of output left out]\n" + std::string(65534, 'c'));
}

TEST(ToolRunOutputBound, OutputUpToTwiceTheKeptAmountIsWhole) {
  ASSERT_SANDBOX();
  test::ScratchDirectory tools;
  const std::string tool = tools / "tool";
  test::writeFile(tool, "#!/bin/sh\nhead -c 131072 /dev/zero | tr '\\0' z\n", 0755);
  OperationSnapshot snapshot;
  const ToolResult result = snapshot.run(tool, {});
  EXPECT_EQ(result.omittedBytes, 0u);
  EXPECT_EQ(result.output, std::string(131072, 'z'));
}

TEST(ToolRunStart, ToolsStartInTheRootDirectory) {
  ASSERT_SANDBOX();
  OperationSnapshot snapshot;
  EXPECT_EQ(snapshot.run("/bin/sh", {"-c", "pwd"}).output, "/\n");
}

// The thread that runs operations has a lower priority than the rest of the
// daemon; an installer, and what it starts, does not inherit it, and the
// thread has it again afterwards.
TEST(ToolRunStart, ToolsStartAtTheNormalPriorityFromABulkThread) {
  ASSERT_SANDBOX();
  std::string output;
  int afterwards = -100;
  std::thread([&] {
    setThisThreadPriority(ThreadPriority::bulk);
    OperationSnapshot snapshot;
    output = snapshot.run("/usr/bin/nice", {}).output;
    afterwards = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  }).join();
  EXPECT_EQ(output, "0\n");
  EXPECT_EQ(afterwards, 10);
}

}  // namespace
}  // namespace zelkakiv
