// The standalone reader and parser: exact command, bounded reads, and only an
// array of objects with string values gets through.
#include "helper/core/standalone_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/posix/unique_fd.h"

namespace zelkakiv {
namespace {

using StandaloneBatch::isStandaloneCommand;
using StandaloneBatch::parseBatch;

// A command passes only with exactly two arguments and a second one that matches byte for byte;
// the program name is free. The vectors carry no closing null pointer, so the check may read no
// further than argc: in the row with the name alone there is no argv[1] to look at.
TEST(StandaloneCommand, OnlyTheExactSingleArgument) {
  struct Case {
    std::vector<const char*> argv;
    bool accepted;
  };
  const Case cases[] = {
      {{"zelkakiv-helper", "--standalone-batch"}, true},
      {{"/any/name", "--standalone-batch"}, true},
      {{"zelkakiv-helper"}, false},
      {{"zelkakiv-helper", "--standalone-batch", "x"}, false},
      {{"zelkakiv-helper", "--standalone-batch", "--standalone-batch"}, false},
      {{"zelkakiv-helper", "--standalone-batchx"}, false},
      {{"zelkakiv-helper", "--standalone-batch="}, false},
      {{"zelkakiv-helper", "--Standalone-Batch"}, false},
      {{"zelkakiv-helper", "-standalone-batch"}, false},
      {{"zelkakiv-helper", ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStandaloneCommand(static_cast<int>(c.argv.size()), c.argv.data()), c.accepted)
        << (c.argv.size() > 1 ? c.argv[1] : "<none>");
  }
}

TEST(StandaloneParse, AcceptsOnlyAnArrayOfStringValuedObjects) {
  struct Case {
    const char* input;
    std::optional<OperationBatch> expected;
  };
  // An empty array is a batch with no records, not a parse failure; its count is refused at a
  // later stage. A leading byte order mark is skipped, and of a repeated key the last value wins,
  // so op x followed by op y gives y. The expected text with the NUL needs its explicit length of
  // 3, since a plain C string would end after the a.
  const Case cases[] = {
      {R"([{"op":"removeBundle","path":"/p"}])", OperationBatch{{{"op", "removeBundle"}, {"path", "/p"}}}},
      {R"( [ {"a":"1"} , {} ] )", OperationBatch{{{"a", "1"}}, {}}},
      {"[]", OperationBatch{}},
      {"\xEF\xBB\xBF[]", OperationBatch{}},
      {R"([{"op":"x","op":"y"}])", OperationBatch{{{"op", "y"}}}},
      {R"([{"k":"a\u0000b"}])", OperationBatch{{{"k", std::string("a\0b", 3)}}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"{}", std::nullopt},
      {R"({"op":"removeBundle"})", std::nullopt},
      {R"("[]")", std::nullopt},
      {"1", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {R"(["op"])", std::nullopt},
      {"[[]]", std::nullopt},
      {"[null]", std::nullopt},
      {R"([{"op":1}])", std::nullopt},
      {R"([{"op":true}])", std::nullopt},
      {R"([{"op":null}])", std::nullopt},
      {R"([{"op":["x"]}])", std::nullopt},
      {R"([{"op":{"x":"y"}}])", std::nullopt},
      {R"([{"op":"x"},2])", std::nullopt},
      {R"([{"op":"x"})", std::nullopt},
      {R"([{"op":"x"}] [])", std::nullopt},
      {R"([{"op":"x"}]x)", std::nullopt},
      {"[{\"op\":\"\xC0\xAF\"}]", std::nullopt},
      {R"([{'op':'x'}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parseBatch(c.input), c.expected);
  }
}

// The one record beyond the limit lets a later count check tell an oversized batch from a full
// one, while the other records are parsed but not kept.
TEST(StandaloneParse, KeepsOneRecordPastTheBatchLimitAndChecksTheRest) {
  std::string many = "[";
  for (int i = 0; i < 2000; ++i) many += std::string(i ? "," : "") + R"({"i":")" + std::to_string(i) + "\"}";
  // The text is left without its closing bracket so that the second parse below can append a bad
  // record to the same 2000.
  const auto batch = parseBatch(many + "]");
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), kMaxBatchRecords + 1);
  // Records are numbered from 0, so the 513 kept are 0 to 512: the first ones, not the last.
  EXPECT_EQ(batch->back().at("i"), "512");
  EXPECT_FALSE(parseBatch(many + R"(,{"i":5}])"));  // a bad record far past the limit still counts
}

// An array inside the outer array is invalid already, so the second bracket settles the answer. A
// parser that recursed for each of the million levels could exhaust the stack instead.
TEST(StandaloneParse, DeepNestingIsRefusedWithoutBuildingIt) {
  const std::string deep(1'000'000, '[');
  EXPECT_FALSE(parseBatch(deep));
}

// Feeds `total` bytes through a pipe and reports what readInput returned and
// how much was left unread.
std::pair<std::size_t, std::size_t> readThroughPipe(std::size_t total) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  // The writer needs its own thread because a pipe holds far less than these totals: writing
  // everything before reading would block forever.
  std::thread writer([&] {
    const std::string chunk(100'000, ' ');
    std::size_t sent = 0;
    while (sent < total) {
      // The last chunk is cut to reach the total exactly: 4,194,305 bytes are 41 full chunks and
      // one of 94,305.
      const std::size_t n = std::min(chunk.size(), total - sent);
      const ssize_t w = ::write(writeEnd.get(), chunk.data(), n);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    // Closing the write end gives the reader its end of file; otherwise an input below the limit
    // would leave it waiting.
    writeEnd.reset();
  });
  const std::string input = StandaloneBatch::readInput(readEnd.get());
  std::size_t rest = 0;
  char buffer[65536];
  // Draining has to come before the join, since a writer blocked on a full pipe would never
  // finish.
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;) rest += static_cast<std::size_t>(n);
  writer.join();
  return {input.size(), rest};
}

// The extra byte is how the caller tells an input of exactly the limit from a longer one. Of
// 5,000,000 bytes, 4,194,305 are kept and 805,695 stay in the pipe.
TEST(StandaloneRead, StopsOneBytePastFourMebibytes) {
  struct Case {
    std::size_t total, kept, left;
  };
  const Case cases[] = {
      {0, 0, 0},
      {100, 100, 0},
      {4'194'304, 4'194'304, 0},
      {4'194'305, 4'194'305, 0},
      {5'000'000, 4'194'305, 5'000'000 - 4'194'305},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    EXPECT_EQ(readThroughPipe(c.total), std::make_pair(c.kept, c.left));
  }
}

TEST(StandaloneWrite, WritesTheTextAndANewline) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  StandaloneBatch::writeMessage(writeEnd.get(), "KIV_HELPER_SECURITY_REJECTED: x");
  writeEnd.reset();
  char buffer[128];
  const ssize_t n = ::read(readEnd.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "KIV_HELPER_SECURITY_REJECTED: x\n");
}

}  // namespace
}  // namespace zelkakiv
