// The option reader: "-p" and "-P" tokens of the command-line tail, read
// the way the proxy's operators write them, including the malformed ones.
#include "proxy/settings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/events.h"
#include "platform/tls.h"
#include "tests/support/event_capture.h"

namespace inetproxy {
namespace {

class ProxyOptionsTest : public ::testing::Test {
 protected:
  // The tests compare this whole list, so a missing, extra or reordered message fails as surely as
  // a wrong text.
  std::vector<std::string> Messages() const { return events.Messages(); }

  // The tail read into default settings, Messages() then holding what this
  // read reported alone. The reader may cut the tail in place: it gets a copy.
  ProxySettings ReadFresh(std::string tail) {
    events.Clear();
    ProxySettings settings;
    ReadProxyOptions(tail.data(), &settings);
    return settings;
  }

  // Diagnostics go to standard error, never to the machine's journal.
  testing::ScopedEventCapture events;
};

// One row of the table: a command-line tail and all that reading it into fresh settings must leave
// behind. A row whose token is refused expects the defaults, 80 and 81 with no upstream, plus the
// message.
struct OptionCase {
  const char* name;
  // A std::string and not a literal, since the rows on host length build their tails at run time.
  std::string tail;
  int fetchPort;
  int replayPort;
  std::string upstreamHost;
  int upstreamPort;
  std::vector<std::string> messages;  // event 107 texts, in order
};

// The message for a refused -P. The value is what follows the two characters of the option, whole:
// "-P:312" is reported as ":312", and a bare "-P" as nothing between the colon and the full stop.
std::string Invalid(const std::string& value) {
  return "Invalid proxy address : " + value + ". Parameter ignored";
}

// The settings beyond ports and upstream, in one comparable line.
std::string Describe(const ProxySettings& settings) {
  // "0": every address; "!": a malformed -b, which fails the start.
  std::string text = "b=";
  text += settings.bindAddress.family == platform::IpFamily::None
              ? std::string("0")
              : platform::FormatIpAddress(settings.bindAddress);
  if (settings.bindAddressMalformed) text += "!";
  text += " a=";
  if (!settings.clientsRestricted) {
    text += "*";
  }
  for (std::size_t i = 0; i < settings.allowedClients.size(); ++i) {
    if (i > 0) text += ",";
    text += platform::FormatIpAddress(settings.allowedClients[i].network);
    text += "/";
    text += std::to_string(settings.allowedClients[i].prefixLength);
  }
  text += " c=";
  text += std::to_string(settings.connectionLimit);
  text += " t=";
  text += std::to_string(settings.clientTimeoutSeconds);
  text += " o=";
  text += std::to_string(settings.originTimeoutSeconds);
  text += " l=";
  text += settings.accessLogPath;
  text += " C=";
  for (std::size_t i = 0; i < settings.tunnelPorts.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(settings.tunnelPorts[i]);
  }
  if (!settings.interceptPorts.empty()) {
    text += " M=";
    for (std::size_t i = 0; i < settings.interceptPorts.size(); ++i) {
      if (i > 0) text += ",";
      text += std::to_string(settings.interceptPorts[i]);
    }
  }
  if (!settings.originTrustFile.empty()) text += " T=" + settings.originTrustFile;
  return text;
}

// The message for a refused -p, again with everything after the option: "-port" is read as -p with
// the value "ort".
std::string BadPort(const std::string& value) {
  return "Invalid port : " + value + ". Parameter ignored";
}

TEST_F(ProxyOptionsTest, ReadsTheOptionTable) {
  // 250 characters of host, a colon, then digits that run past the 259-byte
  // cut: the port is read from the 8 digits that survive it.
  // The longest host that fits, and one byte more: refused, never cut.
  std::string longest = std::string(63, 'h') + "." + std::string(63, 'h') + "." +
                        std::string(63, 'h') + "." + std::string(63, 'h') + "." +
                        std::string(259 - 256, 'h');
  std::string longWithPort = "-P" + longest + ":8080";
  std::string longWithoutPort = "-P" + longest + "h:8080";

  const std::vector<OptionCase> cases = {
      {"empty tail", "", 80, 81, "", 0, {}},
      {"blanks only", " \t  \t", 80, 81, "", 0, {}},
      {"port 800", "-p800", 800, 801, "", 0, {}},
      {"first port", "-p1", 1, 2, "", 0, {}},
      {"last fetch port", "-p65534", 65534, 65535, "", 0, {}},
      // Each of these once listened somewhere nobody asked for.
      {"replay port would pass 65535", "-p65535", 80, 81, "", 0, {BadPort("65535")}},
      {"port 0", "-p0", 80, 81, "", 0, {BadPort("0")}},
      {"no digits", "-p", 80, 81, "", 0, {BadPort("")}},
      {"letters", "-pabc", 80, 81, "", 0, {BadPort("abc")}},
      {"a word", "-port", 80, 81, "", 0, {BadPort("ort")}},
      {"digits then letters", "-p81x", 80, 81, "", 0, {BadPort("81x")}},
      {"negative", "-p-1", 80, 81, "", 0, {BadPort("-1")}},
      {"past the last port", "-p70000", 80, 81, "", 0, {BadPort("70000")}},
      {"digits far past int",
       "-p99999999999999999999",
       80,
       81,
       "",
       0,
       {BadPort("99999999999999999999")}},
      // The value must not be read on into the next token.
      {"value in the next token",
       "-p 800",
       80,
       81,
       "",
       0,
       {BadPort(""), "Unknown option : 800. Parameter ignored"}},
      {"a bad port keeps the earlier one", "-p800 -p0", 800, 801, "", 0, {BadPort("0")}},
      {"upstream with port", "-Pproxyhost:312", 80, 81, "proxyhost", 312, {}},
      {"upstream without colon", "-Pproxyhost", 80, 81, "", 0, {Invalid("proxyhost")}},
      {"empty upstream host", "-P:312", 80, 81, "", 0, {Invalid(":312")}},
      {"colon at the end", "-Pproxyhost:", 80, 81, "", 0, {Invalid("proxyhost:")}},
      {"a second colon", "-Pa:1:2", 80, 81, "", 0, {Invalid("a:1:2")}},
      {"a port past 65535", "-Pa:84636", 80, 81, "", 0, {Invalid("a:84636")}},
      {"a signed port", "-Pa:+3128", 80, 81, "", 0, {Invalid("a:+3128")}},
      {"userinfo", "-Pu@a:3128", 80, 81, "", 0, {Invalid("u@a:3128")}},
      {"IPv6 literal", "-P[::1]:3128", 80, 81, "::1", 3128, {}},
      {"IPv6 without brackets", "-P::1:3128", 80, 81, "", 0, {Invalid("::1:3128")}},
      {"IPv6 without port", "-P[::1]", 80, 81, "", 0, {Invalid("[::1]")}},
      {"a dotted quad in plain decimal", "-P010.0.0.1:3128", 80, 81, "10.0.0.1", 3128, {}},
      {"bare -P", "-P", 80, 81, "", 0, {Invalid("")}},
      {"a malformed later -P keeps the earlier", "-Pa:1 -Pb", 80, 81, "a", 1, {Invalid("b")}},
      {"the longest host", longWithPort, 80, 81, longest, 8080, {}},
      {"a host too long", longWithoutPort, 80, 81, "", 0, {Invalid(longWithoutPort.substr(2))}},
      {"letter case tells -P from -p", "-P800", 80, 81, "", 0, {Invalid("800")}},
      {"later -p overrides", "-p800 -p900", 900, 901, "", 0, {}},
      {"the mode is passed over, unknown tokens are reported",
       "-n -x -N x -p800",
       800,
       801,
       "",
       0,
       {"Unknown option : -x. Parameter ignored", "Unknown option : -N. Parameter ignored",
        "Unknown option : x. Parameter ignored"}},
      {"runs of blanks and tabs", "\t-n \t -p800\t\t  -Pup:9 \t", 800, 801, "up", 9, {}},
  };

  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProxySettings settings = ReadFresh(c.tail);
    EXPECT_EQ(settings.fetchPort, c.fetchPort);
    EXPECT_EQ(settings.replayPort, c.replayPort);
    EXPECT_EQ(std::string(settings.upstreamHost), c.upstreamHost);
    EXPECT_EQ(settings.upstreamPort, c.upstreamPort);
    EXPECT_EQ(Messages(), c.messages);
  }
}

// The options of where to listen, whom to admit, and the limits: each read
// into its setting, each malformed value reported and leaving the default.
TEST_F(ProxyOptionsTest, ReadsTheLimitsAndAccessOptions) {
  struct Case {
    const char* tail;
    std::string settings;  // Describe() of the result
    std::vector<std::string> messages;
  };
  const std::string defaults = "b=0 a=* c=0 t=60 o=60 l= C=";
  const std::vector<Case> cases = {
      {"", defaults, {}},
      {"-b127.0.0.2", "b=127.0.0.2 a=* c=0 t=60 o=60 l= C=", {}},
      // Every IPv4 address alone, as asked; without -b both families listen.
      {"-b0.0.0.0", "b=0.0.0.0 a=* c=0 t=60 o=60 l= C=", {}},
      {"-b::1", "b=::1 a=* c=0 t=60 o=60 l= C=", {}},
      {"-b[::1]", "b=::1 a=* c=0 t=60 o=60 l= C=", {}},
      {"-b2001:DB8::0:1", "b=2001:db8::1 a=* c=0 t=60 o=60 l= C=", {}},
      {"-b::", "b=:: a=* c=0 t=60 o=60 l= C=", {}},
      // A -b that cannot be read fails the start, never listens everywhere;
      // a later good one overrides it as any later token does.
      {"-b127.0.0.l",
       "b=0! a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : 127.0.0.l. Parameter ignored"}},
      {"-b127.1",
       "b=0! a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : 127.1. Parameter ignored"}},
      {"-b256.0.0.1",
       "b=0! a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : 256.0.0.1. Parameter ignored"}},
      {"-b1.2.3.4.",
       "b=0! a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : 1.2.3.4.. Parameter ignored"}},
      {"-blocalhost",
       "b=0! a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : localhost. Parameter ignored"}},
      {"-b::1%lo",
       "b=0! a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : ::1%lo. Parameter ignored"}},
      {"-b", "b=0! a=* c=0 t=60 o=60 l= C=", {"Invalid listening address : . Parameter ignored"}},
      {"-bx -b::1",
       "b=::1 a=* c=0 t=60 o=60 l= C=",
       {"Invalid listening address : x. Parameter ignored"}},
      {"-a127.0.0.1", "b=0 a=127.0.0.1/32 c=0 t=60 o=60 l= C=", {}},
      {"-a10.1.2.3/8,192.168.0.0/16,0.0.0.0/0",
       "b=0 a=10.0.0.0/8,192.168.0.0/16,0.0.0.0/0 c=0 t=60 o=60 l= C=",
       {}},
      {"-a::1/128,10.0.0.0/8,2001:db8::ff/32,::1",
       "b=0 a=::1/128,10.0.0.0/8,2001:db8::/32,::1/128 c=0 t=60 o=60 l= C=",
       {}},
      {"-a::1/129",
       "b=0 a= c=0 t=60 o=60 l= C=",
       {"Invalid client networks : ::1/129. Parameter ignored",
        "No client is admitted until the client networks are given correctly"}},
      {"-a[::1]/128",
       "b=0 a= c=0 t=60 o=60 l= C=",
       {"Invalid client networks : [::1]/128. Parameter ignored",
        "No client is admitted until the client networks are given correctly"}},
      // A rule that cannot be read admits nobody, never everybody.
      {"-a10.0.0.0/33",
       "b=0 a= c=0 t=60 o=60 l= C=",
       {"Invalid client networks : 10.0.0.0/33. Parameter ignored",
        "No client is admitted until the client networks are given correctly"}},
      {"-a10.0.0.0/8,",
       "b=0 a= c=0 t=60 o=60 l= C=",
       {"Invalid client networks : 10.0.0.0/8,. Parameter ignored",
        "No client is admitted until the client networks are given correctly"}},
      {"-a",
       "b=0 a= c=0 t=60 o=60 l= C=",
       {"Invalid client networks : . Parameter ignored",
        "No client is admitted until the client networks are given correctly"}},
      {"-a1.2.3.4/x -a127.0.0.0/8",
       "b=0 a=127.0.0.0/8 c=0 t=60 o=60 l= C=",
       {"Invalid client networks : 1.2.3.4/x. Parameter ignored",
        "No client is admitted until the client networks are given correctly"}},
      {"-c500", "b=0 a=* c=500 t=60 o=60 l= C=", {}},
      {"-c0", defaults, {"Invalid connection limit : 0. Parameter ignored"}},
      {"-c1000001", defaults, {"Invalid connection limit : 1000001. Parameter ignored"}},
      {"-t5 -o7", "b=0 a=* c=0 t=5 o=7 l= C=", {}},
      {"-t0 -o0", "b=0 a=* c=0 t=0 o=0 l= C=", {}},
      {"-t86401", defaults, {"Invalid client timeout : 86401. Parameter ignored"}},
      {"-o-1", defaults, {"Invalid origin timeout : -1. Parameter ignored"}},
      {"-o", defaults, {"Invalid origin timeout : . Parameter ignored"}},
      {"-l/var/log/proxy.log", "b=0 a=* c=0 t=60 o=60 l=/var/log/proxy.log C=", {}},
      {"-l-", "b=0 a=* c=0 t=60 o=60 l=- C=", {}},
      {"-l", defaults, {"Invalid access log path : . Parameter ignored"}},
      {"-T/etc/ssl/private-ca.pem", defaults + " T=/etc/ssl/private-ca.pem", {}},
      {"-T", defaults, {"Invalid trust anchors file : . Parameter ignored"}},
      {"-C443", "b=0 a=* c=0 t=60 o=60 l= C=443", {}},
      {"-C443,8443,563", "b=0 a=* c=0 t=60 o=60 l= C=443,8443,563", {}},
      {"-C443,", defaults, {"Invalid tunnel ports : 443,. Parameter ignored"}},
      {"-C0", defaults, {"Invalid tunnel ports : 0. Parameter ignored"}},
      {"-C65536", defaults, {"Invalid tunnel ports : 65536. Parameter ignored"}},
      {"-C443 -C8443", "b=0 a=* c=0 t=60 o=60 l= C=8443", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ProxySettings settings = ReadFresh(c.tail);
    EXPECT_EQ(Describe(settings), c.settings);
    EXPECT_EQ(Messages(), c.messages);
  }
}

// -M lists ports as -C does; a build without TLS reads nothing of it.
TEST_F(ProxyOptionsTest, ReadsTheInterceptionPorts) {
  struct Case {
    const char* tail;
    std::string settings;
    std::vector<std::string> messages;
  };
  const std::string defaults = "b=0 a=* c=0 t=60 o=60 l= C=";
  const std::vector<Case> cases = {
      {"-M443", "b=0 a=* c=0 t=60 o=60 l= C= M=443", {}},
      {"-M443,8443 -C8443,563", "b=0 a=* c=0 t=60 o=60 l= C=8443,563 M=443,8443", {}},
      {"-M443 -M8443", "b=0 a=* c=0 t=60 o=60 l= C= M=8443", {}},
      {"-M443 -M443,x",
       "b=0 a=* c=0 t=60 o=60 l= C= M=443",
       {"Invalid interception ports : 443,x. Parameter ignored"}},
      {"-M", defaults, {"Invalid interception ports : . Parameter ignored"}},
      {"-M0", defaults, {"Invalid interception ports : 0. Parameter ignored"}},
      {"-M65536", defaults, {"Invalid interception ports : 65536. Parameter ignored"}},
      {"-M,443", defaults, {"Invalid interception ports : ,443. Parameter ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ProxySettings settings = ReadFresh(c.tail);
    if (platform::TlsAvailable()) {
      EXPECT_EQ(Describe(settings), c.settings);
      EXPECT_EQ(Messages(), c.messages);
    } else {
      // Every other option as read; no port intercepted.
      EXPECT_EQ(Describe(settings), c.settings.substr(0, c.settings.find(" M=")));
      for (const std::string& message : Messages()) {
        EXPECT_NE(message.find("this build has no TLS"), std::string::npos) << message;
      }
    }
  }
}

// -R names the fleet's Redis server as -P names an upstream proxy; -s the
// longest response the fleet shares. Without them the fleet stays off.
TEST_F(ProxyOptionsTest, ReadsTheFleetOptions) {
  struct Case {
    const char* tail;
    std::string host;
    int port;
    std::int64_t shareLimit;
    std::vector<std::string> messages;
  };
  const std::int64_t defaultLimit = 64 * 1024 * 1024;
  auto invalid = [](const std::string& value) {
    return "Invalid Redis address : " + value + ". Parameter ignored";
  };
  const std::vector<Case> cases = {
      {"", "", 0, defaultLimit, {}},
      {"-R127.0.0.1:6379", "127.0.0.1", 6379, defaultLimit, {}},
      {"-Rredis.fleet.test:7000 -s4096", "redis.fleet.test", 7000, 4096, {}},
      {"-R127.0.0.1", "", 0, defaultLimit, {invalid("127.0.0.1")}},
      {"-R:6379", "", 0, defaultLimit, {invalid(":6379")}},
      {"-R127.0.0.1:0", "", 0, defaultLimit, {invalid("127.0.0.1:0")}},
      {"-R127.0.0.1:65536", "", 0, defaultLimit, {invalid("127.0.0.1:65536")}},
      {"-R127.0.0.1:63x", "", 0, defaultLimit, {invalid("127.0.0.1:63x")}},
      {"-R", "", 0, defaultLimit, {invalid("")}},
      {"-R[::1]:6379", "::1", 6379, defaultLimit, {}},
      {"-R[::1]", "", 0, defaultLimit, {invalid("[::1]")}},
      {"-R127.0.0.1:+6379", "", 0, defaultLimit, {invalid("127.0.0.1:+6379")}},
      {"-Ru:pw@127.0.0.1:6379", "", 0, defaultLimit, {invalid("u:pw@127.0.0.1:6379")}},
      // A later token overrides an earlier one; a malformed one leaves it.
      {"-R10.0.0.1:1 -R10.0.0.2:2 -Rbad", "10.0.0.2", 2, defaultLimit, {invalid("bad")}},
      {"-s0", "", 0, defaultLimit, {"Invalid fleet share limit : 0. Parameter ignored"}},
      {"-s12k", "", 0, defaultLimit, {"Invalid fleet share limit : 12k. Parameter ignored"}},
      {"-s1099511627777",
       "",
       0,
       defaultLimit,
       {"Invalid fleet share limit : 1099511627777. Parameter ignored"}},
      {"-s1099511627776", "", 0, std::int64_t{1} << 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ProxySettings settings = ReadFresh(c.tail);
    EXPECT_EQ(settings.fleet.redisHost, c.host);
    EXPECT_EQ(settings.fleet.redisPort, c.port);
    EXPECT_EQ(settings.fleet.shareLimit, c.shareLimit);
    EXPECT_EQ(Messages(), c.messages);
  }
}

// -e sets the recordings' lifetime, for the janitor and the fleet alike.
TEST_F(ProxyOptionsTest, ReadsTheRecordingLifetime) {
  struct Case {
    const char* tail;
    int seconds;
    std::vector<std::string> messages;
  };
  auto invalid = [](const std::string& value) {
    return "Invalid recording lifetime : " + value + ". Parameter ignored";
  };
  const std::vector<Case> cases = {
      {"", 60, {}},
      {"-e5", 5, {}},
      {"-e3600", 3600, {}},
      {"-e3601", 60, {invalid("3601")}},
      {"-e0", 60, {invalid("0")}},
      {"-e", 60, {invalid("")}},
      {"-e1m", 60, {invalid("1m")}},
      {"-e30 -ex", 30, {invalid("x")}},
      {"-E30", 60, {"Unknown option : -E30. Parameter ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ProxySettings settings = ReadFresh(c.tail);
    EXPECT_EQ(settings.recordingLifetimeSeconds, c.seconds);
    EXPECT_EQ(settings.fleet.recordingLifetimeSeconds, c.seconds);
    EXPECT_EQ(Messages(), c.messages);
  }
}

// -L chooses the access log's layout; -m the admin listener, on 127.0.0.1
// alone for a bare port, never on the fetch or the replay port.
TEST_F(ProxyOptionsTest, ReadsTheLogFormatAndTheAdminListener) {
  struct Case {
    const char* tail;
    AccessLogFormat format;
    std::string admin;  // "" when off
    std::vector<std::string> messages;
  };
  auto invalid = [](const std::string& value) {
    return "Invalid admin listener : " + value + ". Parameter ignored";
  };
  const std::string sameAsAPort = " is the fetch or the replay port. Parameter ignored";
  const std::vector<Case> cases = {
      {"", AccessLogFormat::Squid, "", {}},
      {"-Lextended", AccessLogFormat::Extended, "", {}},
      {"-Lextended -Lsquid", AccessLogFormat::Squid, "", {}},
      {"-LSquid",
       AccessLogFormat::Squid,
       "",
       {"Invalid access log format : Squid. Parameter ignored"}},
      {"-L", AccessLogFormat::Squid, "", {"Invalid access log format : . Parameter ignored"}},
      {"-m9090", AccessLogFormat::Squid, "127.0.0.1:9090", {}},
      {"-m0.0.0.0:9090", AccessLogFormat::Squid, "0.0.0.0:9090", {}},
      {"-m[::1]:9090", AccessLogFormat::Squid, "::1:9090", {}},
      {"-m::1:9090", AccessLogFormat::Squid, "", {invalid("::1:9090")}},
      {"-mlocalhost:9090", AccessLogFormat::Squid, "", {invalid("localhost:9090")}},
      {"-m0", AccessLogFormat::Squid, "", {invalid("0")}},
      {"-m65536", AccessLogFormat::Squid, "", {invalid("65536")}},
      {"-m", AccessLogFormat::Squid, "", {invalid("")}},
      {"-m9090 -mx", AccessLogFormat::Squid, "127.0.0.1:9090", {invalid("x")}},
      // The ports are known once every token is read.
      {"-m8081 -p8080",
       AccessLogFormat::Squid,
       "",
       {"Invalid admin listener : port 8081" + sameAsAPort}},
      {"-m80", AccessLogFormat::Squid, "", {"Invalid admin listener : port 80" + sameAsAPort}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ProxySettings settings = ReadFresh(c.tail);
    EXPECT_EQ(settings.accessLogFormat, c.format);
    std::string admin;
    if (settings.adminEnabled) {
      admin = platform::FormatIpAddress(settings.adminAddress.address) + ":" +
              std::to_string(settings.adminAddress.port);
    }
    EXPECT_EQ(admin, c.admin);
    EXPECT_EQ(Messages(), c.messages);
  }
}

// -w sets the worker loops; without it the start makes one per processor.
TEST_F(ProxyOptionsTest, ReadsTheWorkerCount) {
  struct Case {
    const char* tail;
    int workerCount;
    std::vector<std::string> messages;
  };
  auto invalid = [](const std::string& value) {
    return "Invalid worker count : " + value + ". Parameter ignored";
  };
  const std::vector<Case> cases = {
      {"", 0, {}},
      {"-w1", 1, {}},
      {"-w8", 8, {}},
      {"-w256", MaximumWorkerCount, {}},
      {"-w257", 0, {invalid("257")}},
      {"-w0", 0, {invalid("0")}},
      {"-w", 0, {invalid("")}},
      {"-w-2", 0, {invalid("-2")}},
      {"-w4x", 0, {invalid("4x")}},
      {"-w99999999999", 0, {invalid("99999999999")}},
      {"-w4 -w0", 4, {invalid("0")}},
      {"-w4 -w2", 2, {}},
      {"-W4", 0, {"Unknown option : -W4. Parameter ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    ProxySettings settings = ReadFresh(c.tail);
    EXPECT_EQ(settings.workerCount, c.workerCount);
    EXPECT_EQ(Messages(), c.messages);
  }

  const struct {
    unsigned processors;
    int workerCount;
  } derived[] = {{0, 1}, {1, 1}, {2, 2}, {64, 64}, {256, 256}, {1000, MaximumWorkerCount}};
  for (const auto& d : derived) {
    EXPECT_EQ(DerivedWorkerCount(d.processors), d.workerCount) << d.processors << " processors";
  }
}

TEST_F(ProxyOptionsTest, AdmitsClientsOfTheGivenNetworks) {
  // Each client against three settings: open, two IPv4 networks, and an
  // IPv6 host beside an IPv4 network. An IPv4 client of a dual-stack
  // listener may arrive IPv4-mapped and matches the IPv4 rules.
  std::string tail = "-a127.0.0.1/32,10.0.0.0/8";
  ProxySettings open;
  ProxySettings ipv4;
  ReadProxyOptions(tail.data(), &ipv4);
  tail = "-a::1/128,192.168.0.0/16";
  ProxySettings mixed;
  ReadProxyOptions(tail.data(), &mixed);
  struct Case {
    const char* client;
    bool ipv4Admitted;
    bool mixedAdmitted;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false},
      {"127.0.0.2", false, false},
      {"10.255.255.255", true, false},
      {"11.0.0.0", false, false},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:10.1.2.3", true, false},
      {"::ffff:192.168.3.4", false, true},
      {"::1", false, true},
      {"::2", false, false},
      {"2001:db8::1", false, false},
      {"192.168.0.1", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    platform::IpAddress client;
    ASSERT_TRUE(platform::ParseIpLiteral(c.client, &client));
    EXPECT_TRUE(ClientAdmitted(open, client));
    EXPECT_EQ(ClientAdmitted(ipv4, client), c.ipv4Admitted);
    EXPECT_EQ(ClientAdmitted(mixed, client), c.mixedAdmitted);
  }

  ProxySettings nobody;
  tail = "-a10.0.0.0/8/8";
  ReadProxyOptions(tail.data(), &nobody);
  EXPECT_FALSE(ClientAdmitted(nobody, platform::IpAddress::Ipv4(0x7f000001)));
  EXPECT_FALSE(ClientAdmitted(nobody, platform::IpAddress::Ipv4(0x0a000001)));

  EXPECT_FALSE(TunnelPortAllowed(open, 443));
  tail = "-C443,8443";
  ReadProxyOptions(tail.data(), &open);
  EXPECT_TRUE(TunnelPortAllowed(open, 443));
  EXPECT_TRUE(TunnelPortAllowed(open, 8443));
  EXPECT_FALSE(TunnelPortAllowed(open, 80));

  // A port in both lists is intercepted; the tunnel check alone does not
  // know of -M.
  EXPECT_FALSE(InterceptPort(open, 443));
  tail = "-M443,9443";
  ReadProxyOptions(tail.data(), &open);
  EXPECT_EQ(InterceptPort(open, 443), platform::TlsAvailable());
  EXPECT_EQ(InterceptPort(open, 9443), platform::TlsAvailable());
  EXPECT_FALSE(InterceptPort(open, 8443));
  EXPECT_TRUE(TunnelPortAllowed(open, 443));
}

TEST_F(ProxyOptionsTest, StartsFromTheValuesItIsGiven) {
  // The reader only changes what a token names; ParseProxyOptions resets.
  ProxySettings settings;
  // A number that is neither the default nor in the token, so a reset to the default or a
  // half-applied token would both show.
  settings.upstreamPort = 4711;
  std::string tail = "-Pnocolon";
  ReadProxyOptions(tail.data(), &settings);
  // The token has no colon and is refused as a whole, so the host is not stored without its port
  // and the earlier port survives.
  EXPECT_EQ(settings.upstreamPort, 4711);
  EXPECT_EQ(std::string(settings.upstreamHost), "");
}

// A newline doesn't separate tokens as a blank or a tab does: "ab" and "cd" stay one value,
// refused for its missing colon and reported once with the newline inside.
TEST_F(ProxyOptionsTest, ControlBytesReachTheEventUnchanged) {
  // The event keeps the value as given; the sinks escape it (stderr: \xHH).
  ProxySettings settings;
  std::string tail = "-Pab\ncd";
  ReadProxyOptions(tail.data(), &settings);
  EXPECT_EQ(Messages(), std::vector<std::string>{Invalid("ab\ncd")});
}

}  // namespace
}  // namespace inetproxy
