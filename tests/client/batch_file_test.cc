// The batch command's input through the real program: what is read (a regular
// file, or standard input for "-"), the 4 MiB limit, the JSON shape, and that
// refused input never reaches the helper while accepted input reaches it as it
// is, every record of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "shared/wire_codec.h"
#include "tests/client/client_process.h"
#include "tests/client/helper_standin.h"
#include "tests/support/sandbox_env.h"
#include "tests/support/signing_fixtures.h"

namespace zelkakiv::test {
namespace {

// Equal to Wire::kMaxBatchInputBytes but not derived from it, so a change of that constant leaves
// the sizes tested here where they are.
constexpr std::size_t kLimit = 4'194'304;
// A whole batch, the array included, and not a bare record. It is 79 bytes long, so padded(kLimit)
// appends 4,194,225 spaces; a size below 79 would wrap the unsigned subtraction in padded.
const std::string kRecord = R"([{"op":"removeBundle","path":"/Library/Audio/Plug-Ins/VST3/ZelKa Reverb.vst3"}])";

// A valid batch padded with white space to exactly `size` bytes.
std::string padded(std::size_t size) { return kRecord + std::string(size - kRecord.size(), ' '); }

// `path` is the argument as typed, hence "-" for standard input. The final newline belongs to the
// text because the tests compare the whole of standard error.
std::string notAnArray(const std::string& path) {
  return "batch: " + path + " is not a JSON array of [String: String] objects\n";
}
// Input over the limit gets this message too, so the cases for 4,194,305 bytes expect the same
// text as a missing file.
std::string cannotRead(const std::string& path) { return "batch: cannot read " + path + "\n"; }

// The request the helper must receive for the batch `json`: its records
// re-encoded compactly, all of them, in order.
std::string requestFor(const std::string& json) {
  return R"({"method":"runBatch","ops":)" + nlohmann::json::parse(json).dump() + "}";
}

class BatchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_SANDBOX();
    dir_ = makeTempDir("batch-file");
    // Lets uid 65534 enter the directory, so that the case of the unreadable file turns on that
    // file's own 0600 mode.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { removeAll(dir_); }

  // Returns the path so that a table entry can create its file and name it in one expression.
  std::string file(const std::string& name, const std::string& content, unsigned mode = 0644) {
    const std::string path = dir_ + "/" + name;
    writeFile(path, content, mode);
    return path;
  }

  std::string dir_;
};

TEST_F(BatchFile, EachInputGetsItsOutcome) {
  const std::string valid = file("valid.json", kRecord);
  const std::string missing = dir_ + "/missing.json";
  const std::string fifo = dir_ + "/fifo.json";
  // Nothing ever opens the writing end. A client that opened the FIFO in the ordinary blocking way
  // would hang until runProgram's deadline and fail the case with status -1, so the refusal has to
  // come without waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;                // standard input
    // Holds the JSON before re-encoding, as requestFor brings it to the form on the wire. An empty
    // optional demands more than no request: the client must not even connect.
    std::optional<std::string> sent;  // the batch JSON the helper must receive, if any
    std::string err;
    int status;
    std::optional<uid_t> asUser = std::nullopt;
  };
  // The file() calls run while the array is being built, so all the files exist before the first
  // client starts.
  const Case cases[] = {
      {"a file", {"batch", valid}, "", kRecord, "", 0},
      {"standard input", {"batch", "-"}, kRecord, kRecord, "", 0},
      {"a file of exactly 4 MiB", {"batch", file("limit.json", padded(kLimit))}, "", kRecord, "", 0},
      {"4 MiB on standard input", {"batch", "-"}, padded(kLimit), kRecord, "", 0},
      {"a file one byte larger",
       {"batch", file("over.json", padded(kLimit + 1))},
       "",
       std::nullopt,
       cannotRead(dir_ + "/over.json"),
       2},
      {"standard input one byte larger", {"batch", "-"}, padded(kLimit + 1), std::nullopt, cannotRead("-"), 2},
      {"an empty file", {"batch", file("empty.json", "")}, "", std::nullopt, notAnArray(dir_ + "/empty.json"), 2},
      {"empty standard input", {"batch", "-"}, "", std::nullopt, notAnArray("-"), 2},
      {"a directory", {"batch", dir_}, "", std::nullopt, cannotRead(dir_), 2},
      {"a missing file", {"batch", missing}, "", std::nullopt, cannotRead(missing), 2},
      {"a FIFO", {"batch", fifo}, "", std::nullopt, cannotRead(fifo), 2},
      {"a file the caller may not read",
       {"batch", file("secret.json", kRecord, 0600)},
       "",
       std::nullopt,
       cannotRead(dir_ + "/secret.json"),
       2,
       65534},
      {"an object",
       {"batch", file("object.json", R"({"op":"removeBundle","path":"/x"})")},
       "",
       std::nullopt,
       notAnArray(dir_ + "/object.json"),
       2},
      {"a number", {"batch", "-"}, "1", std::nullopt, notAnArray("-"), 2},
      {"null", {"batch", "-"}, "null", std::nullopt, notAnArray("-"), 2},
      {"a bare string", {"batch", "-"}, R"("removeBundle")", std::nullopt, notAnArray("-"), 2},
      {"a nested value", {"batch", "-"}, R"([{"op":{"path":"/x"}}])", std::nullopt, notAnArray("-"), 2},
      {"a numeric value", {"batch", "-"}, R"([{"op":"removeBundle","path":1}])", std::nullopt, notAnArray("-"), 2},
      {"a null value", {"batch", "-"}, R"([{"op":null}])", std::nullopt, notAnArray("-"), 2},
      {"an array in the array", {"batch", "-"}, "[[]]", std::nullopt, notAnArray("-"), 2},
      {"a string in the array", {"batch", "-"}, R"(["op"])", std::nullopt, notAnArray("-"), 2},
      {"invalid JSON", {"batch", "-"}, R"([{"op":"removeBundle")", std::nullopt, notAnArray("-"), 2},
      {"trailing bytes", {"batch", "-"}, kRecord + " x", std::nullopt, notAnArray("-"), 2},
      {"bytes that are not UTF-8", {"batch", "-"}, "[{\"op\":\"\xFF\"}]", std::nullopt, notAnArray("-"), 2},
      {"two paths: only the first is used", {"batch", valid, missing}, "", kRecord, "", 0},
      {"two paths: the first is missing", {"batch", missing, valid}, "", std::nullopt, cannotRead(missing), 2},
      {"an empty array is sent", {"batch", "-"}, "[]", "[]", "", 0},
      {"records are sent as they are",
       {"batch", "-"},
       "\xEF\xBB\xBF [ {\"op\" : \"x\", \"k\\u00e9\":\"\\\"q\\\"\\n\\u0001\\/\"}, {}, {\"\":\"\"} ]\n",
       R"([{"op":"x","k\u00e9":"\"q\"\n\u0001/"},{},{"":""}])",
       "",
       0},
  };

  HelperStandIn helper(HelperStandIn::replying(Wire::encodeStatusReply({0, ""})));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = helper.requests().size();
    const int connectionsBefore = helper.connections();
    const ProgramRun run = runClient(c.args, c.input, c.asUser);
    EXPECT_EQ(run.exitStatus, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> requests = helper.requests();
    if (c.sent) {
      // Exactly one more: a batch sent twice would fail here. The check is fatal so that back() is
      // never read from an empty list or taken from an earlier case.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back(), requestFor(*c.sent));
    } else {
      // Counting requests would miss a client that connects and hangs up without sending, so
      // connections are compared instead.
      EXPECT_EQ(helper.connections(), connectionsBefore) << "refused input must never reach the helper";
    }
  }
}

TEST_F(BatchFile, StandardInputIsReadNoFurtherThanOneBytePastTheLimit) {
  // The first size ends just where reading has to stop; the second leaves 1,805,695 bytes that a
  // client reading to the end, or ahead in large blocks, would wrongly take.
  for (const std::size_t size : {kLimit + 1, std::size_t{6'000'000}}) {
    SCOPED_TRACE(size);
    const ProgramRun run = runClient({"batch", "-"}, padded(size));
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.err, cannotRead("-"));
    // One byte past the limit is enough to tell input that is too long from input of exactly 4
    // MiB.
    EXPECT_EQ(run.inputConsumed, static_cast<off_t>(kLimit + 1));
  }
}

TEST_F(BatchFile, EveryRecordIsSentUncounted) {
  HelperStandIn helper(HelperStandIn::replying(Wire::encodeStatusReply({0, ""})));
  nlohmann::json records = nlohmann::json::array();
  // The numbers "0" to "599" make each record distinct, so a lost, repeated or reordered one
  // changes the payload. They are strings because a numeric value would be refused.
  for (int i = 0; i < 600; ++i) records.push_back({{"op", "removeBundle"}, {"i", std::to_string(i)}});
  const ProgramRun run = runClient({"batch", "-"}, records.dump());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  ASSERT_EQ(helper.requests().size(), 1u);
  // Compares the raw payload, since decodeRequest keeps no more than kMaxBatchRecords + 1 records
  // and could hide a difference after them.
  EXPECT_EQ(helper.requests().front(), requestFor(records.dump()));
}

}  // namespace
}  // namespace zelkakiv::test
