// required(): the one gate every value from a peer passes before it becomes a
// path or a name on the privileged side.
#include "helper/core/operation_record.h"

#include <gtest/gtest.h>

#include "shared/helper_failure.h"

namespace zelkakiv {
namespace {

// The limit counts bytes, not characters: 4093 letters and a three-byte character make 4096 and
// pass, while 4094 and the same character make 4097 and fail. Strings containing NUL are built
// with an explicit length, since a plain literal would stop at it.
TEST(Required, AcceptsOneTo4096BytesOfWellFormedUtf8WithoutNul) {
  struct Case {
    const char* name;
    std::string value;
    bool accepted;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const Case cases[] = {
      {"one byte", "a", true},
      {"4096 bytes", std::string(4096, 'a'), true},
      {"4097 bytes", std::string(4097, 'a'), false},
      {"4096 bytes ending in a multi-byte character", std::string(4093, 'a') + euro, true},
      {"4097 bytes because of a multi-byte character", std::string(4094, 'a') + euro, false},
      {"empty", "", false},
      {"NUL inside", std::string("ZelKa\0X.vst3", 12), false},
      {"NUL alone", std::string(1, '\0'), false},
      {"overlong slash",
       "/private/tmp/\xC0\xAF"
       "etc",
       false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"truncated sequence", "abc\xE2\x82", false},
      {"stray continuation byte", "\x80", false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
      {"four-byte character", "\xF0\x9F\x8E\xB5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OperationRecord record{{"source", c.value}};
    if (c.accepted) {
      // An accepted value comes back unchanged, without trimming or normalizing.
      EXPECT_EQ(required("source", record), c.value);
    } else {
      try {
        required("source", record);
        ADD_FAILURE() << "accepted";
      } catch (const HelperFailure& failure) {
        // The same text for every kind of bad value; it names the key but does not repeat the
        // value.
        EXPECT_STREQ(failure.what(), "missing or invalid source");
        EXPECT_FALSE(failure.isMissingDirectory());
      }
    }
  }
}

// "Destination" does not stand in for "destination". An absent key gives the same message as an
// invalid value, so callers need no separate check for presence.
TEST(Required, AMissingKeyNamesTheKeyAndKeysAreExact) {
  const OperationRecord record{{"Destination", "/x"}, {"path", "/y"}};
  for (const std::string key : {"destination", "backup", "source"}) {
    try {
      required(key, record);
      ADD_FAILURE() << key;
    } catch (const HelperFailure& failure) {
      EXPECT_EQ(std::string(failure.what()), "missing or invalid " + key);
    }
  }
  EXPECT_EQ(required("path", record), "/y");
}

}  // namespace
}  // namespace zelkakiv
