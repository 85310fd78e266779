// The admin listener of the built binary (-m): its metrics as a real
// Prometheus parser reads them, moving as a fetch, a replay, a refusal and
// a cut response happen; its health; the store's listing as JSON a real
// parser reads, and a recording's bytes exactly as the origin sent them;
// every answer signed; clients outside -a refused as on the other ports.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;

constexpr int WaitMs = 10000;
constexpr const char* Python = "/usr/bin/python3";

// Reads the exposition with prometheus_client's own parser and writes one
// line per sample, "name{label=value,...} value" with the labels sorted, to
// standard error (which ProxyProcess collects); exits 1 when it cannot.
constexpr const char* MetricsReader = R"(
import sys, urllib.request
from prometheus_client.parser import text_string_to_metric_families
text = urllib.request.urlopen(sys.argv[1], timeout=5).read().decode('utf-8')
for family in text_string_to_metric_families(text):
    for sample in family.samples:
        labels = ','.join('%s=%s' % item for item in sorted(sample.labels.items()))
        sys.stderr.write('%s{%s} %d\n' % (sample.name, labels, int(sample.value)))
sys.stderr.write('parsed\n')
)";

// Reads a JSON listing with Python's own parser: one line per entry, its
// fields separated by tabs, the key as its repr (so any byte shows).
constexpr const char* ListingReader = R"(
import json, sys, urllib.request
entries = json.loads(urllib.request.urlopen(sys.argv[1], timeout=5).read().decode('utf-8'))
for entry in entries:
    sys.stderr.write('entry\t%r\t%s\t%d\t%s\t%d\t%d\n' % (entry['key'], entry['name'],
        entry['bytes'], entry['state'], entry['age_seconds'], entry['readers']))
sys.stderr.write('parsed\n')
)";

using Samples = std::map<std::string, long long>;

Samples ScrapeMetrics(std::uint16_t adminPort) {
  ProxyProcess reader;
  Samples samples;
  if (!reader.StartProgram(
          Python,
          {"-c", MetricsReader, "http://127.0.0.1:" + std::to_string(adminPort) + "/metrics"})) {
    ADD_FAILURE() << "python3 did not start";
    return samples;
  }
  EXPECT_EQ(reader.WaitExit(WaitMs), 0) << reader.Output();
  std::istringstream in(reader.Output());
  bool parsed = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "parsed") parsed = true;
    std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::stoll(line.substr(blank + 1));
  }
  EXPECT_TRUE(parsed) << reader.Output();
  return samples;
}

std::vector<std::vector<std::string>> ReadListing(std::uint16_t adminPort,
                                                  const std::string& query) {
  ProxyProcess reader;
  std::vector<std::vector<std::string>> entries;
  if (!reader.StartProgram(
          Python, {"-c", ListingReader,
                   "http://127.0.0.1:" + std::to_string(adminPort) + "/recordings" + query})) {
    ADD_FAILURE() << "python3 did not start";
    return entries;
  }
  EXPECT_EQ(reader.WaitExit(WaitMs), 0) << reader.Output();
  std::istringstream in(reader.Output());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("entry\t", 0) != 0) continue;
    std::vector<std::string> fields;
    std::istringstream split(line.substr(6));
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    entries.push_back(fields);
  }
  EXPECT_NE(reader.Output().find("parsed"), std::string::npos) << reader.Output();
  return entries;
}

// A request to the admin port, answered and closed.
std::string Ask(std::uint16_t adminPort, const std::string& request) {
  return Fetch(adminPort, request, WaitMs).received;
}

// Whether the response's head carries a valid X-Sign line of the test key.
bool SignedByTheProxy(const std::string& response) {
  const std::string prefix = "\r\nX-Sign: ";
  std::size_t at = response.find(prefix);
  if (at == std::string::npos || response.compare(at + prefix.size() + 32, 4, "\r\n\r\n") != 0 ||
      response.find("\r\n\r\n") != at + prefix.size() + 32) {
    return false;
  }
  return response.substr(at + prefix.size(), 32) ==
         SignatureFor(response.substr(0, at), TestSigningKey);
}

std::string BodyOf(const std::string& response) {
  std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A client from 127.0.0.2, outside -a127.0.0.1.
std::string AskFromOutside(std::uint16_t port, const std::string& request) {
  platform::Socket socket = platform::OpenStreamSocket();
  if (socket == platform::NoSocket) return "";
  std::string received;
  if (platform::BindIpv4(socket, 0x7f000002, 0) &&
      platform::ConnectIpv4(socket, platform::ParseDottedIpv4("127.0.0.1"), port) &&
      SendAll(socket, request)) {
    received = ReceiveFor(socket, WaitMs);
  }
  platform::CloseHandle(socket);
  return received;
}

struct AdminProxy {
  bool Start(const std::vector<std::string>& more = {}) {
    adminPort = FreeLoopbackPort();
    std::vector<std::string> arguments = {"-m" + std::to_string(adminPort), "-a127.0.0.1"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return proxy.Start(arguments) && WaitForLoopbackPort(adminPort, WaitMs);
  }
  RunningProxy proxy;
  std::uint16_t adminPort = 0;
};

TEST(AdminTest, MetricsParseAndMoveWithAFetchAReplayARefusalAndACutResponse) {
  const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwhole";
  // Promises 100 bytes, sends 3 and closes: the response is cut.
  const std::string cutShort = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (request.bytes.find(" /cut ") != std::string::npos) {
      return OriginReply{SendBytes(cutShort), CloseConnection()};
    }
    return OriginReply{SendBytes(whole), CloseConnection()};
  }));
  AdminProxy admin;
  ASSERT_TRUE(admin.Start()) << admin.proxy.Output();
  Samples before = ScrapeMetrics(admin.adminPort);
  const std::vector<std::string> families = {
      "internet_proxy_connections_open{port=fetch}",
      "internet_proxy_connections_accepted_total{port=replay}",
      "internet_proxy_connections_refused_total{reason=over-capacity}",
      "internet_proxy_requests_total{class=2xx,port=fetch}",
      "internet_proxy_origin_received_bytes_total{}",
      "internet_proxy_client_sent_bytes_total{}",
      "internet_proxy_responses_cut_total{reason=origin-closed}",
      "internet_proxy_recordings{}",
      "internet_proxy_recordings_bytes{}",
      "internet_proxy_replays_waiting{}",
      "internet_proxy_replays_following{}",
      "internet_proxy_descriptor_episodes_total{}",
      "internet_proxy_access_log_lines_lost_total{}"};
  for (const std::string& name : families) EXPECT_EQ(before.count(name), 1u) << name;
  EXPECT_EQ(before["internet_proxy_requests_total{class=2xx,port=fetch}"], 0);
  EXPECT_EQ(before["internet_proxy_recordings{}"], 0);

  const std::string url = OriginUrl(origin.port, "/whole");
  CurlResult fetched = Curl(admin.proxy.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  CurlResult replayed = Curl(admin.proxy.replayPort, url);
  ASSERT_EQ(replayed.exitCode, 0);
  std::string refused = AskFromOutside(admin.proxy.fetchPort, GetRequest(url));
  ASSERT_EQ(refused.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << refused;
  Exchange cut = Fetch(admin.proxy.fetchPort, GetRequest(OriginUrl(origin.port, "/cut")));
  ASSERT_TRUE(cut.closed);
  ASSERT_NE(cut.received.find("abc"), std::string::npos) << cut.received;

  // The lines of the last exchanges are counted once their connections
  // have ended; a few looks give them the time.
  Samples after;
  for (int look = 0; look < 50; ++look) {
    after = ScrapeMetrics(admin.adminPort);
    if (after["internet_proxy_responses_cut_total{reason=origin-closed}"] >= 1 &&
        after["internet_proxy_requests_total{class=2xx,port=replay}"] >= 1 &&
        after["internet_proxy_connections_open{port=fetch}"] == 0) {
      break;
    }
  }
  auto moved = [&](const std::string& name) { return after[name] - before[name]; };
  // The whole fetch and the cut one (its head said 200).
  EXPECT_EQ(moved("internet_proxy_requests_total{class=2xx,port=fetch}"), 2);
  EXPECT_EQ(moved("internet_proxy_requests_total{class=2xx,port=replay}"), 1);
  EXPECT_EQ(moved("internet_proxy_connections_refused_total{reason=refused}"), 1);
  EXPECT_EQ(moved("internet_proxy_responses_cut_total{reason=origin-closed}"), 1);
  EXPECT_EQ(moved("internet_proxy_connections_accepted_total{port=fetch}"), 3);
  EXPECT_EQ(moved("internet_proxy_connections_accepted_total{port=replay}"), 1);
  EXPECT_EQ(after["internet_proxy_connections_open{port=fetch}"], 0);
  EXPECT_EQ(after["internet_proxy_connections_open{port=replay}"], 0);
  // This scrape's own connection is open.
  EXPECT_EQ(after["internet_proxy_connections_open{port=admin}"], 1);
  EXPECT_GE(moved("internet_proxy_origin_received_bytes_total{}"),
            static_cast<long long>(whole.size() + cutShort.size()));
  // Exactly what the fetch and replay clients received, the refused one
  // and the cut one included; none of the admin listener's answers.
  EXPECT_EQ(moved("internet_proxy_client_sent_bytes_total{}"),
            static_cast<long long>(fetched.bytes.size() + replayed.bytes.size() + refused.size() +
                                   cut.received.size()));
  // The whole one and the cut one (incomplete) are in the store.
  EXPECT_EQ(after["internet_proxy_recordings{}"], 2);
  EXPECT_EQ(after["internet_proxy_recordings_bytes{}"],
            static_cast<long long>(whole.size() + cutShort.size()));
  EXPECT_EQ(after["internet_proxy_replays_waiting{}"], 0);
  EXPECT_EQ(after["internet_proxy_replays_following{}"], 0);
}

TEST(AdminTest, HealthListingAndBytesAreSignedAndHoldExactlyWhatTheOriginSent) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello admin";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest&) {
    return OriginReply{SendBytes(reply), CloseConnection()};
  }));
  AdminProxy admin;
  ASSERT_TRUE(admin.Start()) << admin.proxy.Output();

  std::string health = Ask(admin.adminPort, "GET /healthz HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_TRUE(SignedByTheProxy(health)) << health;
  EXPECT_EQ(BodyOf(health), "ok\n");
  EXPECT_TRUE(ReadListing(admin.adminPort, "").empty());

  // A target with bytes JSON must escape: a quote and a backslash.
  const std::string target = OriginUrl(origin.port, "/a\"b\\c?x=1");
  Exchange fetched = Fetch(admin.proxy.fetchPort, GetRequest(target));
  ASSERT_TRUE(fetched.closed);
  ASSERT_EQ(BodyOf(fetched.received), "hello admin");
  CurlResult other = Curl(admin.proxy.fetchPort, OriginUrl(origin.port, "/other"));
  ASSERT_EQ(other.exitCode, 0);

  std::vector<std::vector<std::string>> all = ReadListing(admin.adminPort, "");
  ASSERT_EQ(all.size(), 2u);
  // Only the exact key, given %XX-escaped.
  std::string escaped = "GET%20" + target;
  for (std::size_t at = 0; (at = escaped.find_first_of("\"\\?", at)) != std::string::npos;) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(escaped[at]));
    escaped.replace(at, 1, hex);
    at += 3;
  }
  std::vector<std::vector<std::string>> one = ReadListing(admin.adminPort, "?key=" + escaped);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(one[0].size(), 6u);
  EXPECT_EQ(one[0][0], "'GET " + OriginUrl(origin.port, "/a\"b\\\\c?x=1") + "'");
  const std::string name = one[0][1];
  // Its identifier, as the access log names it: a few lower-case letters
  // and digits.
  EXPECT_FALSE(name.empty());
  EXPECT_LE(name.size(), 13u) << name;
  EXPECT_EQ(name.find_first_not_of("0123456789abcdefghjkmnpqrstvwxyz"), std::string::npos) << name;
  EXPECT_EQ(one[0][2], std::to_string(reply.size()));
  EXPECT_EQ(one[0][3], "complete");
  EXPECT_EQ(one[0][5], "0");
  EXPECT_TRUE(ReadListing(admin.adminPort, "?key=GET%20http://nothing.test/").empty());

  std::string bytes = Ask(admin.adminPort, "GET /recordings/" + name + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << bytes;
  EXPECT_TRUE(SignedByTheProxy(bytes)) << bytes;
  EXPECT_NE(bytes.find("\r\nContent-Length: " + std::to_string(reply.size()) + "\r\n"),
            std::string::npos);
  // The server's bytes: its head has no X-Sign line.
  EXPECT_EQ(BodyOf(bytes), reply);

  // What is not there, what is not asked right, and a HEAD.
  struct Case {
    std::string request;
    std::string statusLine;
  };
  const std::vector<Case> cases = {
      {"GET /recordings/QV2nothere HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      // Not an identifier at all, and one longer than any.
      {"GET /recordings/u-u HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET /recordings/zzzzzzzzzzzzzzzzzzzz HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\n"},
      {"GET /recordings?key=%zz HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET  /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = Ask(admin.adminPort, c.request);
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    EXPECT_TRUE(SignedByTheProxy(answer)) << answer;
  }
  EXPECT_EQ(BodyOf(Ask(admin.adminPort, "HEAD /metrics HTTP/1.1\r\n\r\n")), "");

  // Nothing the admin port answers holds the signing key.
  std::string metrics = Ask(admin.adminPort, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(metrics.find(TestSigningKey), std::string::npos);
  // A client outside -a gets the 403 page here too.
  std::string outside = AskFromOutside(admin.adminPort, "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(outside.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << outside;
}

// A bare port listens on 127.0.0.1 alone; a taken admin port fails the
// start with the bind error, as the other two ports do.
TEST(AdminTest, ABarePortIsLoopbackOnlyAndATakenOneFailsTheStart) {
  AdminProxy admin;
  ASSERT_TRUE(admin.Start()) << admin.proxy.Output();
  platform::Socket socket = platform::OpenStreamSocket();
  ASSERT_NE(socket, platform::NoSocket);
  EXPECT_FALSE(
      platform::ConnectIpv4(socket, platform::ParseDottedIpv4("127.0.0.2"), admin.adminPort));
  platform::CloseHandle(socket);

  RunningProxy second;
  std::uint16_t port = FreeLoopbackPortPair();
  ASSERT_NE(port, 0);
  ProxyProcess proxy;
  ASSERT_TRUE(
      proxy.Start({"-n", "-p" + std::to_string(port), "-m" + std::to_string(admin.adminPort)},
                  {"TMPDIR=" + second.directory}));
  EXPECT_EQ(proxy.WaitExit(WaitMs), 98) << proxy.Output();
  EXPECT_NE(proxy.Output().find("Error on bind : errno = 98"), std::string::npos) << proxy.Output();
}

}  // namespace
}  // namespace inetproxy
