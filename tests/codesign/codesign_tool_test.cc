// zelkakiv-codesign as users and the build run it: exit statuses and messages.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv {
namespace {

using test::PkiIdentity;

// The status is the tool's exit status, or -1 when it could not be started or did not exit
// normally.
struct ToolRun {
  int status;
  std::string output;  // stdout and stderr
};

// Wraps a text in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Spaces and double quotes then reach the tool
// unchanged.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The arguments are pasted into a shell command, so the caller must quote each path and
// requirement.
ToolRun run(const std::string& args) {
  const std::string command = quote(test::codesignTool()) + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // The output is read to its end first, so the tool cannot block on a full pipe while pclose
  // waits for it.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Each test gets its own directory with a newly made bundle, whose name holds a space to exercise
// the quoting.
class CodesignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::makeTempDir("zk-tool");
    bundle_ = dir_ + "/Tool Test.vst3";
    test::makeSampleBundle(bundle_, "tool");
  }
  void TearDown() override { test::removeAll(dir_); }
  // Only builds the arguments; nothing is signed until they are passed to run.
  std::string sign(PkiIdentity identity) {
    return "sign --key " + quote(test::keyPath(identity)) + " --cert " + quote(test::certificatePath(identity)) + " " +
           quote(bundle_);
  }
  std::string dir_;
  std::string bundle_;
};

// The steps share one bundle and depend on their order: it starts unsigned, is signed by the
// maker, then signed again with the self-signed identity, which display still reads but verify
// rejects. Status 1 means the request was understood but failed, 2 that the command line or the
// requirement was malformed.
TEST_F(CodesignTool, SignVerifyDisplay) {
  const std::string makerRequirement =
      "anchor apple generic and certificate leaf[subject.OU] = \"" + test::teamIdentifier() + "\"";
  struct Step {
    std::string args;
    int status;
    std::string expected;  // part of the output
  };
  const Step steps[] = {
      {"verify " + quote(bundle_), 1, "code is not signed"},
      {sign(PkiIdentity::maker), 0, "signed"},
      {"verify " + quote(bundle_), 0, "valid on disk"},
      {"verify --requirement " + quote(makerRequirement) + " " + quote(bundle_), 0, "satisfies its requirement"},
      {"verify --requirement " + quote("identifier \"com.other\"") + " " + quote(bundle_), 1, "does not satisfy"},
      {"verify --requirement " + quote("identifier") + " " + quote(bundle_), 2, "bad requirement"},
      {"display " + quote(bundle_), 0, "Identifier=com.zelkaaudio.sample.Tool-Test\n"},
      {"display " + quote(bundle_), 0, "TeamIdentifier=" + test::teamIdentifier() + "\n"},
      {sign(PkiIdentity::selfSigned), 0, "signed"},
      {"verify " + quote(bundle_), 1, "trust anchor"},
      {"display " + quote(bundle_), 0, "Format=bundle"},
      {"verify", 2, "usage"},
      {"frobnicate " + quote(bundle_), 2, "usage"},
      {"sign --key " + quote(test::keyPath(PkiIdentity::maker)) + " " + quote(bundle_), 2, "usage"},
      {"sign --key " + quote(test::keyPath(PkiIdentity::otherTeam)) + " --cert " +
           quote(test::certificatePath(PkiIdentity::maker)) + " " + quote(bundle_),
       1, "does not belong"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    const ToolRun result = run(step.args);
    EXPECT_EQ(result.status, step.status) << result.output;
    // Messages are matched in part, while the status above must be exact.
    EXPECT_NE(result.output.find(step.expected), std::string::npos) << result.output;
  }
}

}  // namespace
}  // namespace zelkakiv
