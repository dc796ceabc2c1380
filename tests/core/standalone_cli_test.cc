// The real zelkakiv-helper in standalone mode, in the root sandbox: the command
// and root tests, the input limits and shapes, and the exit statuses. Nothing
// ever appears on standard output.
#include <gtest/gtest.h>

#include "tests/core/helper_process.h"
#include "tests/support/sandbox_env.h"

namespace zelkakiv::test {
namespace {

// Wrong arguments and a caller who is not root get this same text and status 2, so the reply does
// not tell which test failed.
const std::string kRefused =
    "KIV_HELPER_SECURITY_REJECTED: standalone batch requires root and the exact supported command\n";
// Size and shape failures share this text, also with status 2.
const std::string kInvalid = "KIV_HELPER_SECURITY_REJECTED: invalid or oversized standalone batch\n";
// A well-formed batch with an operation the helper does not know. Status 4 and a message naming op
// 0 therefore prove that the input was read and parsed, while nothing on the system is changed.
const std::string kBadOp = R"([{"op":"noSuchOperation"}])";

// Refused before a single byte of input is read, and nothing on standard output.
void expectRefusedUnread(const HelperRun& run) {
  EXPECT_EQ(run.exitStatus, 2);
  EXPECT_EQ(run.err, kRefused);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.inputConsumed, 0);
}

TEST(StandaloneCommandLine, AnythingButTheExactArgumentIsRefusedWithoutReadingInput) {
  ASSERT_SANDBOX();
  const std::vector<std::vector<std::string>> refused = {
      {"--standalone-batch", "extra"},
      {"--standalone-batch", ""},
      {"--standalone-batchx"},
      {"--STANDALONE-BATCH"},
      {"-standalone-batch"},
      {"standalone-batch"},
      {""},
      {"--help"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args.front());
    // The input is a valid batch, so a helper that wrongly went on would end with status 4 instead
    // of 2 and show a nonzero count of consumed bytes.
    expectRefusedUnread(runHelper(args, kBadOp));
  }
}

// The second argument list fails both tests at once and must still give the one shared reply.
TEST(StandaloneCommandLine, ANonRootCallerIsRefusedWithoutReadingInput) {
  ASSERT_SANDBOX();
  for (const auto& args : std::vector<std::vector<std::string>>{{"--standalone-batch"}, {"--standalone-batch", "x"}}) {
    expectRefusedUnread(runHelper(args, kBadOp, 65534));
  }
}

TEST(StandaloneInput, SizeLimitIsFourMebibytesAndReadingStopsOneBytePast) {
  ASSERT_SANDBOX();
  // Trailing spaces are legal after the array, so only the size differs between the runs. The size
  // must be at least that of kBadOp, or the unsigned subtraction wraps around.
  const auto padded = [](std::size_t size) { return kBadOp + std::string(size - kBadOp.size(), ' '); };
  {
    // Exactly at the limit the batch still reaches the operations, where the unknown one fails
    // with status 4.
    const HelperRun run = runHelper({"--standalone-batch"}, padded(4'194'304));
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.err, "KIV_HELPER_SECURITY_REJECTED: [op 0] unknown privileged operation\n");
    EXPECT_EQ(run.out, "");
  }
  for (const std::size_t size : {std::size_t{4'194'305}, std::size_t{6'000'000}}) {
    SCOPED_TRACE(size);
    const HelperRun run = runHelper({"--standalone-batch"}, padded(size));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, kInvalid);
    EXPECT_EQ(run.out, "");
    // The count is the same for both sizes: of 6,000,000 bytes, 1,805,695 are never read.
    EXPECT_EQ(run.inputConsumed, 4'194'305);
  }
}

TEST(StandaloneInput, AnythingButAnArrayOfStringValuedObjectsIsRefused) {
  ASSERT_SANDBOX();
  for (const std::string input : {"", "\n", "{}", R"({"op":"removeBundle","path":"/x"})", "1", R"("x")", "null", "[1]",
                                  R"([{"op":1}])", R"([{"op":"removeBundle","path":null}])", R"([{"op":["x"]}])",
                                  "[[]]", "[", R"([{"op":"x"}] trailing)", "\xFF"}) {
    SCOPED_TRACE(input);
    const HelperRun run = runHelper({"--standalone-batch"}, input);
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, kInvalid);
    EXPECT_EQ(run.out, "");
  }
}

// These inputs all parse, so they get past the status 2 checks and fail in the batch itself. A
// record without an op is reported like an unknown one, and operation names are case-sensitive.
TEST(StandaloneBatchReply, FailuresGoToStandardErrorWithStatusFour) {
  ASSERT_SANDBOX();
  struct Case {
    std::string input;
    std::string err;
  };
  std::string tooMany = "[";
  // The substr strips the outer brackets of kBadOp, leaving the bare object to repeat. With 513 of
  // them the count is refused before any operation is looked at, which is why the expected message
  // names no op.
  for (int i = 0; i < 513; ++i) tooMany += std::string(i ? "," : "") + kBadOp.substr(1, kBadOp.size() - 2);
  tooMany += "]";
  const Case cases[] = {
      {"[]", "KIV_HELPER_SECURITY_REJECTED: invalid operation count\n"},
      {tooMany, "KIV_HELPER_SECURITY_REJECTED: invalid operation count\n"},
      {R"([{"path":"/x"}])", "KIV_HELPER_SECURITY_REJECTED: [op 0] unknown privileged operation\n"},
      {R"([{"op":"CopyBundle"}])", "KIV_HELPER_SECURITY_REJECTED: [op 0] unknown privileged operation\n"},
  };
  for (const Case& c : cases) {
    // The oversized batch runs to thousands of characters, so the trace is cut short.
    SCOPED_TRACE(c.input.substr(0, 60));
    const HelperRun run = runHelper({"--standalone-batch"}, c.input);
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
}  // namespace zelkakiv::test
