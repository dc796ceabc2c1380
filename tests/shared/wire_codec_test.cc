// The request channel's codec: every request and reply survives a round trip,
// and every payload that is not exactly one of the shapes is refused.
#include "shared/wire_codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "shared/batch_json.h"

namespace zelkakiv::Wire {
namespace {

TEST(WireRequest, EveryMethodRoundTrips) {
  const Request requests[] = {
      {Method::ping, "", "", "", {}, "", ""},
      {Method::version, "", "", "", {}, "", ""},
      {Method::selfTerminate, "", "", "", {}, "", ""},
      {Method::installPkg, "/private/tmp/a.pkg", "", "", {}, "", ""},
      {Method::removeBundle, "/Library/Audio/Plug-Ins/VST3/ZelKa \"x\".vst3", "", "", {}, "", ""},
      {Method::copyBundle, "", "/private/tmp/s\xC3\xA9", "/Library/Audio/Plug-Ins/VST3/d.vst3", {}, "", ""},
      {Method::runBatch, "", "", "", {{{"op", "removeBundle"}, {"path", "/p"}}, {}, {{"k", std::string("a\0b", 3)}}}, "", ""},
      {Method::runBatch, "", "", "", {}, "", ""},
      {Method::attest, "", "", "", {}, "", ""},
      {Method::issueTicket, "", "", "", {}, "4242", ""},
      {Method::selfTerminate, "", "", "", {}, "", std::string(64, 'a')},
      {Method::installPkg, "/private/tmp/a.pkg", "", "", {}, "", std::string(64, 'b')},
      {Method::copyBundle, "", "/s", "/d", {}, "", std::string(64, 'c')},
      {Method::removeBundle, "/p", "", "", {}, "", std::string(64, 'd')},
      {Method::runBatch, "", "", "", {{{"op", "removeBundle"}, {"path", "/p"}}}, "", std::string(64, 'e')},
  };
  for (const Request& request : requests) {
    SCOPED_TRACE(methodName(request.method));
    EXPECT_EQ(decodeRequest(encodeRequest(request)), request);
  }
}

// Only a request that passes a gate carries a ticket; the others never
// encode one, and refuse one when decoding.
TEST(WireRequest, OnlyGatedRequestsCarryATicket) {
  EXPECT_EQ(encodeRequest({Method::ping, "", "", "", {}, "", "t"}), R"({"method":"ping"})");
  EXPECT_EQ(encodeRequest({Method::runBatch, "", "", "", {}, "", "t"}), R"({"method":"runBatch","ops":[],"ticket":"t"})");
  for (const char* refused : {R"({"method":"ping","ticket":"t"})", R"({"method":"version","ticket":"t"})",
                              R"({"method":"attest","ticket":"t"})", R"({"method":"selfTerminate","ticket":""})",
                              R"({"method":"selfTerminate","ticket":1})", R"({"method":"issueTicket"})",
                              R"({"method":"issueTicket","child":42})",
                              R"({"method":"selfTerminate","ticket":"a","ticket":"a"})"}) {
    SCOPED_TRACE(refused);
    EXPECT_FALSE(decodeRequest(refused));
  }
}

TEST(WireRequest, ABatchIsEncodedAsTheWholeObjectWouldBe) {
  const OperationBatch batch = {{{"op", "removeBundle"}, {"path", "/p \"q\" \xC3\xA9"}}, {}, {{"k", "\x01\n"}}};
  const nlohmann::json whole = {{"method", "runBatch"}, {"ops", batch}};
  EXPECT_EQ(encodeRequest({Method::runBatch, "", "", "", batch, "", ""}), whole.dump());
  EXPECT_EQ(encodeRequest({Method::runBatch, "", "", "", {}, "", ""}), R"({"method":"runBatch","ops":[]})");
}

TEST(WireRequest, RefusesEveryOtherShape) {
  const char* refused[] = {
      "",
      "{}",
      "[]",
      "null",
      R"("ping")",
      R"({"method":"Ping"})",
      R"({"method":"noSuchMethod"})",
      R"({"method":1})",
      R"({"method":"ping","extra":"x"})",
      R"({"method":"ping","method":"ping"})",
      R"({"method":"ping"} )"
      "x",
      R"({"method":"ping"}{"method":"ping"})",
      R"({"method":"installPkg"})",
      R"({"method":"installPkg","path":1})",
      R"({"method":"installPkg","path":null})",
      R"({"method":"installPkg","path":"a","source":"b"})",
      R"({"method":"copyBundle","source":"a"})",
      R"({"method":"copyBundle","source":"a","destination":["b"]})",
      R"({"method":"removeBundle","path":{"a":"b"}})",
      R"({"method":"runBatch"})",
      R"({"method":"runBatch","ops":{}})",
      R"({"method":"runBatch","ops":[1]})",
      R"({"method":"runBatch","ops":[{"op":1}]})",
      R"({"method":"runBatch","ops":[{"op":"x"}],"ops":[]})",
      R"({"method":"runBatch","ops":[[]]})",
      R"({"method":"runBatch","ops":"[]"})",
      R"({"method":"runBatch","ops":[],"path":"x"})",
      R"({"method":"runBatch","ops":[{"a":"b"}})",
      "{\"method\":\"installPkg\",\"path\":\"\xC0\xAF\"}",
      "{\"method\":\"installPkg\",\"path\":\"\xFF\"}",
      R"({"method":"installPkg","path":"\ud800"})",
      R"({'method':'ping'})",
      "\xEF\xBB\xBF{\"method\":\"ping\"}",
      "{\"method\":\"ping\"}\n\xEF\xBB\xBF",
  };
  for (const char* payload : refused) {
    SCOPED_TRACE(payload);
    EXPECT_FALSE(decodeRequest(payload));
    EXPECT_FALSE(decodeConsumedRequest(std::string(payload)));
  }
}

// The consuming decoder gives back the pages of the frame it has passed: a
// page given back too early would read as zeros, in a text or in the JSON.
TEST(WireRequest, AConsumedLargeFrameDecodesAsTheFrameItself) {
  OperationBatch batch;
  for (int i = 0; i < 500; ++i) {
    batch.push_back({{"op", "removeBundle"},
                     {"path", "/Library/" + std::to_string(i) + std::string(static_cast<std::size_t>(6000 + i * 7),
                                                                          static_cast<char>('a' + i % 26))}});
  }
  const Request request{Method::runBatch, "", "", "", batch, "", "ticket"};
  std::string frame = encodeRequest(request);
  ASSERT_GT(frame.size(), 3u << 20);
  EXPECT_EQ(decodeConsumedRequest(std::move(frame)), request);
  // A malformed end is still found after the frame's front was given back.
  std::string broken = encodeRequest(request);
  broken.back() = ',';
  EXPECT_FALSE(decodeConsumedRequest(std::move(broken)));
}

TEST(WireRequest, BatchKeepsOneRecordPastTheLimitAndChecksTheRest) {
  std::string ops;
  for (int i = 0; i < 3000; ++i) ops += std::string(i ? "," : "") + R"({"i":")" + std::to_string(i) + "\"}";
  const auto request = decodeRequest(R"({"method":"runBatch","ops":[)" + ops + "]}");
  ASSERT_TRUE(request);
  ASSERT_EQ(request->ops.size(), kMaxBatchRecords + 1);
  EXPECT_EQ(request->ops.back().at("i"), "512");
  EXPECT_FALSE(decodeRequest(R"({"method":"runBatch","ops":[)" + ops + R"(,{"i":1}]})"));
}

TEST(WireRequest, ALargestBatchFileFitsInOneRequestFrame) {
  // 4 MiB of batch JSON written as tightly as JSON allows, every escape in its
  // shortest form and many tiny records: re-encoded, it is no longer.
  const std::string records[] = {R"({"p":"\"\\\b\f\n\r\t\u0001\u007f\u00e9"})", "{}", R"({"":""})"};
  std::string input = "[";
  for (std::size_t i = 0; input.size() + 64 < kMaxBatchInputBytes; ++i) {
    if (i > 0) input += ",";
    input += records[i % 3];
  }
  input += "]";
  ASSERT_LE(input.size(), kMaxBatchInputBytes);
  const auto batch = parseBatchJson(input);
  ASSERT_TRUE(batch);
  EXPECT_LE(encodeRequest({Method::runBatch, "", "", "", *batch, "", ""}).size() + kFrameHeaderBytes, kMaxRequestFrameBytes);
}

TEST(WireReply, RoundTripsAndRefusesOtherShapes) {
  EXPECT_EQ(decodeTextReply(encodeTextReply("ZelKaKivHelper alive")), "ZelKaKivHelper alive");
  EXPECT_EQ(decodeTextReply(encodeTextReply("")), "");
  EXPECT_EQ(decodeGrantedReply(encodeGrantedReply(true)), true);
  EXPECT_EQ(decodeGrantedReply(encodeGrantedReply(false)), false);
  const Reply replies[] = {
      {0, ""}, {-1, "KIV_HELPER_SECURITY_REJECTED: x"}, {std::numeric_limits<std::int32_t>::min(), "m"}};
  for (const Reply& reply : replies) EXPECT_EQ(decodeStatusReply(encodeStatusReply(reply)), reply);

  EXPECT_FALSE(decodeTextReply(R"({"text":1})"));
  EXPECT_FALSE(decodeTextReply(R"({"text":"a","extra":"b"})"));
  EXPECT_FALSE(decodeTextReply(R"({"granted":true})"));
  EXPECT_FALSE(decodeGrantedReply(R"({"granted":1})"));
  EXPECT_FALSE(decodeGrantedReply(R"({"granted":"true"})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":0})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":0.0,"message":""})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":2147483648,"message":""})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":-2147483649,"message":""})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":"0","message":""})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":0,"message":"","message":""})"));
  EXPECT_FALSE(decodeStatusReply(R"({"status":0,"message":null})"));
}

TEST(WireReply, AnOversizedMessageIsCutToFitAndSaysSo) {
  const std::string huge(3 * kMaxReplyFrameBytes, '\x01');
  const std::string encoded = encodeStatusReply({-1, huge});
  ASSERT_LE(encoded.size(), kMaxReplyFrameBytes);
  const auto decoded = decodeStatusReply(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->status, -1);
  EXPECT_TRUE(decoded->message.ends_with(" [message cut to fit the reply]"));
}

TEST(WireReply, TextThatIsNotUtf8IsReplacedNotThrown) {
  EXPECT_EQ(decodeStatusReply(encodeStatusReply({-1, "a\xFFz"})), (Reply{-1, "a\xEF\xBF\xBDz"}));
}

TEST(WireGreeting, OnlyTheHelpersGreeting) {
  EXPECT_TRUE(isGreeting(encodeGreeting()));
  EXPECT_FALSE(isGreeting(R"({"service":"com.example"})"));
  EXPECT_FALSE(isGreeting(R"({"service":"com.zelkaaudio.kiv.helper","x":1})"));
  EXPECT_FALSE(isGreeting(R"({"text":"ZelKaKivHelper alive"})"));
}

TEST(WireFrame, HeaderIsBigEndian) {
  EXPECT_EQ(frameHeader(0x01020304), (std::array<unsigned char, 4>{1, 2, 3, 4}));
  EXPECT_EQ(frameLength({0xFF, 0, 0, 1}), 0xFF000001u);
}

}  // namespace
}  // namespace zelkakiv::Wire
