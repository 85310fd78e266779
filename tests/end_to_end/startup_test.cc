// The built proxy started in the foreground: its start and stop events, its
// two listeners, a taken port, a bad upstream option and a bad signing key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "tests/support/proxy_process.h"

namespace inetproxy {
namespace {

using testing::ChildSignal;
using testing::ProxyProcess;

// Upper limit in milliseconds for each wait in this file on a log line, a port or an exit.
constexpr int WaitMs = 10000;
const char* const StartedLine = "Internet Proxy: information 105 EventStarted";
const char* const StoppedLine = "Internet Proxy: information 108 EventStopped";
const char* const InitFailedLine = "Internet Proxy: error 104 EventInitFailed";

// The option names only the first port: with 5000 it gives "-p5000", and the proxy then listens on
// 5000 and 5001. Callers therefore reserve a pair or a run of free ports.
std::string PortOption(std::uint16_t port) {
  return "-p" + std::to_string(port);
}

// Where a line containing `text` begins in the output, or npos.
std::size_t LineOf(const std::string& output, const std::string& text) {
  // The result is a byte offset, so two results compare as order in the log. As npos is the
  // largest size_t, an EXPECT_LT whose first text is missing fails.
  return output.find(text);
}

TEST(StartupTest, ListensOnBothPortsAndStopsOnEachStopSignal) {
  struct Case {
    ChildSignal signal;
    const char* name;
  };
  // A hang-up stops a foreground run: its terminal has gone.
  const Case cases[] = {{ChildSignal::Terminate, "SIGTERM"},
                        {ChildSignal::Interrupt, "SIGINT"},
                        {ChildSignal::Hangup, "SIGHUP"}};
  // Each signal gets a fresh proxy on fresh ports, because the process ends with every pass.
  for (const Case& c : cases) {
    ChildSignal signal = c.signal;
    SCOPED_TRACE(c.name);
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-n", PortOption(port)}));
    ASSERT_TRUE(proxy.WaitForLine(StartedLine, WaitMs)) << proxy.Output();
    EXPECT_TRUE(testing::WaitForLoopbackPort(port, WaitMs));
    EXPECT_TRUE(testing::WaitForLoopbackPort(static_cast<std::uint16_t>(port + 1), WaitMs));

    // A client that is still connected, silent, does not hold the stop up.
    testing::Socket client = testing::ConnectLoopback(port);
    EXPECT_NE(client, testing::NoSocket);
    // A second connection must still get through while the silent client holds the first one.
    EXPECT_TRUE(testing::WaitForLoopbackPort(port, WaitMs));

    ASSERT_TRUE(proxy.SendSignal(signal));
    // Status 0 shows that the proxy handled the signal and left through its own exit path.
    EXPECT_EQ(proxy.WaitExit(WaitMs), 0) << proxy.Output();
    std::string output = proxy.Output();
    EXPECT_EQ(proxy.CountLines(StoppedLine), 1) << output;
    EXPECT_LT(LineOf(output, StartedLine), LineOf(output, StoppedLine)) << output;
    // Matches the severity word of any error record, so the whole run must have logged none.
    EXPECT_EQ(proxy.CountLines("error"), 0) << output;
    // Closed only after the exit has been checked, so the connection stays open on the client's
    // side during the whole stop. The test for NoSocket is needed because the EXPECT_NE above does
    // not end the test.
    if (client != testing::NoSocket) platform::CloseHandle(client);
  }
}

TEST(StartupTest, TakenPortFailsTheStartWithItsError) {
  // Three free ports in a row: the first proxy holds port + 1 and port + 2.
  std::uint16_t port = testing::FreeLoopbackPortRun(3);
  ASSERT_NE(port, 0);
  ProxyProcess first;
  ASSERT_TRUE(first.Start({"-n", PortOption(static_cast<std::uint16_t>(port + 1))}));
  ASSERT_TRUE(first.WaitForLine(StartedLine, WaitMs)) << first.Output();

  struct Case {
    const char* name;
    std::uint16_t fetchPort;
  };
  // With port = 5000 the first proxy holds 5001 and 5002. Asking for 5001 collides on the fetch
  // port; asking for 5000 leaves the fetch port free and collides on 5001, the replay port.
  const Case cases[] = {
      {"fetch port taken", static_cast<std::uint16_t>(port + 1)},
      {"replay port taken", port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyProcess second;
    ASSERT_TRUE(second.Start({"-n", PortOption(c.fetchPort)}));
    // 98 is EADDRINUSE on Linux: the exit status carries the same errno as the logged message.
    EXPECT_EQ(second.WaitExit(WaitMs), 98) << second.Output();
    std::string output = second.Output();
    // The newline at the end of the searched text pins the number, so 980 would not match.
    std::size_t bind =
        LineOf(output, "Internet Proxy: error 107 EventMessage: Error on bind : errno = 98\n");
    ASSERT_NE(bind, std::string::npos) << output;
    EXPECT_LT(bind, LineOf(output, InitFailedLine)) << output;
    EXPECT_EQ(second.CountLines("105 EventStarted"), 0) << output;
  }
  // The first proxy goes on serving.
  EXPECT_TRUE(testing::WaitForLoopbackPort(static_cast<std::uint16_t>(port + 1), WaitMs));
}

TEST(StartupTest, UpstreamOptionWithoutPortIsReportedAndIgnored) {
  struct Case {
    std::string argument;
    std::string line;
  };
  // The expected lines end in a newline, so each must match through to the end of its record. In
  // the second, the doubled backslash stands for one: the log must show the four characters \x0a
  // where the argument had a real line break.
  const Case cases[] = {
      {"-Pproxyhost",
       "Internet Proxy: error 107 EventMessage: Invalid proxy address : proxyhost. Parameter "
       "ignored\n"},
      // A value from outside cannot forge a record of its own.
      {"-Pab\nInternet_Proxy",
       "Internet Proxy: error 107 EventMessage: Invalid proxy address : ab\\x0aInternet_Proxy. "
       "Parameter ignored\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-n", c.argument, PortOption(port)}));
    ASSERT_TRUE(proxy.WaitForLine(StartedLine, WaitMs)) << proxy.Output();
    std::string output = proxy.Output();
    EXPECT_NE(output.find(c.line), std::string::npos) << output;
    EXPECT_LT(LineOf(output, c.line), LineOf(output, StartedLine)) << output;
    // Would match if the raw line break had reached the log and the rest of the argument began a
    // line.
    EXPECT_EQ(output.find("\nInternet_Proxy"), std::string::npos) << output;
    EXPECT_EQ(proxy.CountLines("104 EventInitFailed"), 0) << output;
    // The bad option must not spoil the normal stop either, so the exit status is checked as well.
    proxy.SendSignal(ChildSignal::Terminate);
    EXPECT_EQ(proxy.WaitExit(WaitMs), 0) << proxy.Output();
  }
}

TEST(StartupTest, InvalidSigningKeyFailsTheStartWithoutShowingTheKey) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string secret;  // must appear nowhere in the output
  };
  // The secret must not be empty, since a search for empty text succeeds at offset 0. The key with
  // blanks lists just one of its pieces, so even a partial quote is caught. The key file case has
  // no key text to look for and uses a control character instead.
  const Case cases[] = {
      {"too short", {"INTERNET_PROXY_SIGNING_KEY=Zq9"}, "Zq9"},
      {"too long", {"INTERNET_PROXY_SIGNING_KEY=Kx7Kx7Kx7Kx7"}, "Kx7Kx7Kx7Kx7"},
      {"a blank inside", {"INTERNET_PROXY_SIGNING_KEY=Wv3 Wv3 Wv3"}, "Wv3"},
      {"unreadable key file",
       {"INTERNET_PROXY_SIGNING_KEY", "INTERNET_PROXY_SIGNING_KEY_FILE=/nonexistent/signing-key"},
       "\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-n", PortOption(port)}, c.environment));
    int exitCode = proxy.WaitExit(WaitMs);
    std::string output = proxy.Output();
    // Only a positive status is required, as these failures are not tied to one errno.
    EXPECT_GT(exitCode, 0) << output;
    std::size_t message = LineOf(output, "Internet Proxy: error 107 EventMessage: ");
    ASSERT_NE(message, std::string::npos) << output;
    // The specific reason has to come before the general failure event.
    EXPECT_LT(message, LineOf(output, InitFailedLine)) << output;
    EXPECT_EQ(output.find(c.secret), std::string::npos) << output;
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
  }
}

}  // namespace
}  // namespace inetproxy
