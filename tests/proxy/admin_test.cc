// The admin listener's builders: JSON strings that any key leaves valid,
// the %XX decoding of a key asked for, the signed head, the exposition's
// families, and a health that needs the listeners and the store.
#include "proxy/admin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxy/proxy_context.h"
#include "proxy/response_intake.h"

namespace inetproxy {
namespace {

TEST(AdminTextTest, JsonStringsEscapeWhatJsonForbids) {
  struct Case {
    std::string bytes;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"GET http://a.test/", "\"GET http://a.test/\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\x01\t\n\x1f\x7f", 5), "\"\\u0001\\u0009\\u000a\\u001f\\u007f\""},
      // A byte above 0x7F is the code point of its value: valid UTF-8 JSON.
      {"\xc3\xa9", "\"\\u00c3\\u00a9\""},
      {"/%41'<>&", "\"/%41'<>&\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(&out, c.bytes);
    EXPECT_EQ(out, c.json);
  }
}

TEST(AdminTextTest, KeysAreAskedForPercentEscaped) {
  struct Case {
    const char* text;
    bool valid;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"GET%20http://a.test/", true, "GET http://a.test/"},
      {"%22%5c%5C", true, "\"\\\\"},
      {"a+b", true, "a+b"},  // no form decoding: a key may hold '+'
      {"", true, ""},
      {"%", false, ""},
      {"%2", false, ""},
      {"%zz", false, ""},
      {"x%2g", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string decoded;
    EXPECT_EQ(DecodePercent(c.text, &decoded), c.valid);
    if (c.valid) {
      EXPECT_EQ(decoded, c.decoded);
    }
  }
}

TEST(AdminTextTest, AHeadIsSignedAsEveryHeadTheProxySends) {
  std::string head = SignedAdminHead(200, "OK", {"Content-Length: 3"});
  const std::string block =
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nCache-Control: no-store\r\nConnection: close";
  ASSERT_EQ(head.rfind(block, 0), 0u) << head;
  char digits[33];
  SignHeaderBlock(block.data(), static_cast<int>(block.size()), digits);
  EXPECT_EQ(head, block + "\r\nX-Sign: " + std::string(digits, 32) + "\r\n\r\n");
}

TEST(AdminTextTest, TheExpositionNamesEachFamilyOnceWithItsType) {
  MetricsTotals totals;
  totals.requests[MetricsReplayPort][2] = 7;
  totals.cut[CutReasonIndex("origin-closed")] = 2;
  totals.cut[CutReasonIndex("something new")] = 1;
  std::string text = MetricsText(totals);
  EXPECT_NE(text.find("\ninternet_proxy_requests_total{port=\"replay\",class=\"2xx\"} 7\n"),
            std::string::npos);
  EXPECT_NE(text.find("\ninternet_proxy_responses_cut_total{reason=\"origin-closed\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("\ninternet_proxy_responses_cut_total{reason=\"other\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("# TYPE internet_proxy_requests_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE internet_proxy_recordings gauge\n"), std::string::npos);
  // Without a fleet, no fleet family.
  EXPECT_EQ(text.find("internet_proxy_fleet_"), std::string::npos);
  totals.fleet = true;
  totals.fleetOutages = 3;
  EXPECT_NE(MetricsText(totals).find("\ninternet_proxy_fleet_outages_total 3\n"),
            std::string::npos);
}

TEST(AdminTextTest, UnhealthyWithoutListenersOrStore) {
  ProxyContext context;
  EXPECT_FALSE(ProxyHealthy(context));
}

}  // namespace
}  // namespace inetproxy
