// The option reader: "-p" and "-P" tokens of the command-line tail, read
// the way the proxy's operators write them, including the malformed ones.
#include "proxy/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/events.h"
#include "tests/support/event_capture.h"

namespace inetproxy {
namespace {

class ProxyOptionsTest : public ::testing::Test {
 protected:
  std::vector<std::string> Messages() const { return events.Messages(); }

  // Diagnostics go to standard error, never to the machine's journal.
  testing::ScopedEventCapture events;
};

struct OptionCase {
  const char* name;
  std::string tail;
  int fetchPort;
  int replayPort;
  std::string upstreamHost;
  int upstreamPort;
  std::vector<std::string> messages;  // event 107 texts, in order
};

std::string Invalid(const std::string& value) {
  return "Invalid proxy address : " + value + ". Parameter ignored";
}

TEST_F(ProxyOptionsTest, ReadsTheOptionTable) {
  // 250 characters of host, a colon, then digits that run past the 259-byte
  // cut: the port is read from the 8 digits that survive it.
  std::string longWithPort = "-P" + std::string(250, 'h') + ":1234567890123456789012345678901234";
  // 300 characters with the colon beyond the cut: no colon survives.
  std::string longWithoutPort = "-P" + std::string(270, 'g') + ":8080" + std::string(25, '0');

  const std::vector<OptionCase> cases = {
      {"empty tail", "", 80, 81, "", 0, {}},
      {"blanks only", " \t  \t", 80, 81, "", 0, {}},
      {"port 800", "-p800", 800, 801, "", 0, {}},
      {"last port wraps the replay port", "-p65535", 65535, 0, "", 0, {}},
      {"no digits", "-p", 0, 1, "", 0, {}},
      {"letters", "-pabc", 0, 1, "", 0, {}},
      {"a word", "-port", 0, 1, "", 0, {}},
      {"digits then letters", "-p81x", 81, 82, "", 0, {}},
      {"negative", "-p-1", 65535, 0, "", 0, {}},
      {"modulo 65536", "-p70000", 4464, 4465, "", 0, {}},
      {"digits far past int", "-p99999999999999999999", 65535, 0, "", 0, {}},
      // atoi must not read on into the next token.
      {"value in the next token", "-p 800", 0, 1, "", 0, {}},
      {"upstream with port", "-Pproxyhost:312", 80, 81, "proxyhost", 312, {}},
      {"upstream without colon", "-Pproxyhost", 80, 81, "", 0, {Invalid("proxyhost")}},
      {"empty upstream host", "-P:312", 80, 81, "", 312, {}},
      {"colon at the end", "-Pproxyhost:", 80, 81, "proxyhost", 0, {}},
      {"only the first colon splits", "-Pa:1:2", 80, 81, "a", 1, {}},
      {"bare -P", "-P", 80, 81, "", 0, {Invalid("")}},
      {"later -P empties the host, keeps the port", "-Pa:1 -Pb", 80, 81, "", 1, {Invalid("b")}},
      {"cut keeps 8 port digits",
       longWithPort,
       80,
       81,
       std::string(250, 'h'),
       12345678 % 65536,
       {}},
      {"cut drops the colon", longWithoutPort, 80, 81, "", 0, {Invalid(std::string(259, 'g'))}},
      {"letter case tells -P from -p", "-P800", 80, 81, "", 0, {Invalid("800")}},
      {"later -p overrides", "-p800 -p900", 900, 901, "", 0, {}},
      {"mode and unknown tokens are ignored", "-n -x -N x -p800", 800, 801, "", 0, {}},
      {"runs of blanks and tabs", "\t-n \t -p800\t\t  -Pup:9 \t", 800, 801, "up", 9, {}},
  };

  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    { events.Clear(); }
    ProxySettings settings;
    std::string tail = c.tail;
    ReadProxyOptions(tail.data(), &settings);
    EXPECT_EQ(settings.fetchPort, c.fetchPort);
    EXPECT_EQ(settings.replayPort, c.replayPort);
    EXPECT_EQ(std::string(settings.upstreamHost), c.upstreamHost);
    EXPECT_EQ(settings.upstreamPort, c.upstreamPort);
    EXPECT_EQ(Messages(), c.messages);
  }
}

TEST_F(ProxyOptionsTest, StartsFromTheValuesItIsGiven) {
  // The reader only changes what a token names; ParseProxyOptions resets.
  ProxySettings settings;
  settings.upstreamPort = 4711;
  std::string tail = "-Pnocolon";
  ReadProxyOptions(tail.data(), &settings);
  EXPECT_EQ(settings.upstreamPort, 4711);
  EXPECT_EQ(std::string(settings.upstreamHost), "");
}

TEST_F(ProxyOptionsTest, ControlBytesReachTheEventUnchanged) {
  // The event keeps the value as given; the sinks escape it (stderr: \xHH).
  ProxySettings settings;
  std::string tail = "-Pab\ncd";
  ReadProxyOptions(tail.data(), &settings);
  EXPECT_EQ(Messages(), std::vector<std::string>{Invalid("ab\ncd")});
}

}  // namespace
}  // namespace inetproxy
