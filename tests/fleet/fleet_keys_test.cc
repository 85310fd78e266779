// The fleet's key names in Redis: one recording's keys in one cluster slot,
// one request key's index in its own, and the request key's text never in a
// name.
#include "fleet/fleet_keys.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

// The hash tag a Redis Cluster places a key by: what stands between the
// first '{' and the next '}'.
std::string HashTag(const std::string& name) {
  std::size_t open = name.find('{');
  std::size_t close = name.find('}', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return name.substr(open + 1, close - open - 1);
}

TEST(FleetKeysTest, OneRecordingsKeysShareOneSlotAndNamesAreExact) {
  EXPECT_EQ(FleetStateKey(42), "internet-proxy:{r42}:state");
  EXPECT_EQ(FleetBytesKey(42), "internet-proxy:{r42}:bytes");
  EXPECT_EQ(HashTag(FleetStateKey(18446744073709551614u)),
            HashTag(FleetBytesKey(18446744073709551614u)));
  EXPECT_NE(HashTag(FleetStateKey(1)), HashTag(FleetStateKey(11)));
}

TEST(FleetKeysTest, AnIndexIsNamedByTheDigestOfItsKeyNeverByItsText) {
  const std::string cases[] = {
      "GET http://example.test/",
      "GET http://EXAMPLE.test/",
      "HEAD http://example.test/",
      "GET http://example.test/{r1}:bytes } {",
      "GET http://example.test/ \\r\\n\r\n\x01",
  };
  for (const std::string& key : cases) {
    SCOPED_TRACE(key);
    std::string name = FleetIndexKey(key.c_str());
    EXPECT_EQ(name,
              "internet-proxy:{k" + testing::ReferenceMd5(key.data(), key.size()) + "}:index");
    EXPECT_EQ(name.find("http"), std::string::npos);
  }
  EXPECT_NE(FleetIndexKey(cases[0].c_str()), FleetIndexKey(cases[1].c_str()));
}

// The state travels as one string; the key's text may hold anything, a
// line end included, and comes back whole.
TEST(FleetKeysTest, AStateValueReadsBackAsItWasMade) {
  const std::string key = "GET http://example.test/a b\nc";
  FleetState state;
  ASSERT_TRUE(ReadFleetState(FleetStateValue(FleetComplete, 1234567, key), &state));
  EXPECT_EQ(state.status, "complete");
  EXPECT_EQ(state.length, 1234567);
  EXPECT_EQ(state.key, key);
  for (const char* bad : {"", "complete", "complete \nGET /", "complete 12x\nGET /",
                          "complete 12 GET /", "complete 1234567890123456789\nGET /"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadFleetState(bad, &state));
  }
}

// A small response inlined in its state: its bytes are the value's last
// <length>, so that neither the key's line ends nor the response's own
// confuse the two; a value too short for its length is refused.
TEST(FleetKeysTest, AWholeStateGivesBackItsKeyAndItsBytesExactly) {
  const std::string key = "GET http://example.test/a\nb";
  const std::string responses[] = {"x", "HTTP/1.0 200 OK\r\n\r\nbody\n", std::string("\n\0\n", 3)};
  for (const std::string& bytes : responses) {
    SCOPED_TRACE(bytes);
    FleetState state;
    state.bytes = "left over";
    ASSERT_TRUE(ReadFleetState(FleetWholeStateValue(key, bytes), &state));
    EXPECT_EQ(state.status, "whole");
    EXPECT_EQ(state.length, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(state.key, key);
    EXPECT_EQ(state.bytes, bytes);
  }
  FleetState state;
  ASSERT_TRUE(ReadFleetState(FleetStateValue(FleetComplete, 3, key), &state));
  EXPECT_EQ(state.bytes, "") << "only a whole state holds bytes";
  for (const char* bad : {"whole 5\nGET /\nab", "whole 3\nabc", "whole 2\nGET /xab"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ReadFleetState(bad, &state));
  }
}

// An index outlives each recording it names, however long the recordings
// live (-e): a streamed one's index was last set up to a refresh and a
// renewal of the longest lease (a third of a minute) before its end, and
// its recording lives its whole lifetime after that end. A short lifetime
// keeps the index for the ten minutes after it that the key's places need.
TEST(FleetKeysTest, AnIndexOutlivesItsRecordingsByMoreThanARefresh) {
  constexpr std::int64_t Minute = 60 * 1000;
  constexpr std::int64_t LongestRenewal = 20 * 1000;
  for (std::int64_t lifetime :
       {std::int64_t{1000}, Minute, 9 * Minute, 10 * Minute, 20 * Minute, 24 * 60 * Minute}) {
    const std::int64_t index = FleetIndexLifetime(lifetime);
    EXPECT_GE(index, lifetime + FleetRefreshMilliseconds + LongestRenewal) << lifetime;
    EXPECT_GE(index, lifetime + 2 * Minute) << lifetime;
    EXPECT_GE(index, 11 * Minute) << lifetime;
  }
  EXPECT_EQ(FleetIndexLifetime(Minute), 11 * Minute) << "the default as before";
}

}  // namespace
}  // namespace inetproxy
