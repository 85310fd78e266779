// The access log of the built binary: -l<path> gives one line per response
// on either port (fetches, replays, the proxy's own pages), each with the
// bytes the client got; a response cut short says why; -l- writes to
// standard output; SIGUSR1 moves the log to a new file at its path, in a
// foreground run and under the service manager alike; a log that cannot be
// opened fails the start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/testing/notify_socket.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/proxy_process.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using Clock = std::chrono::steady_clock;
using Fields = std::vector<std::string>;

constexpr int WaitMs = 10000;
constexpr std::size_t SignatureLine = 42;

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line's nine fields; the end time and the duration are checked for
// their form here, the rest is returned from the client address on.
Fields TailOf(const std::string& line) {
  static const std::regex form(
      R"(^\d{10,}\.\d{3} ( *\d+) (\S+) (\S+) (\S+) (\S+) (\S+) (\S+) (\S+)$)");
  std::smatch match;
  if (!std::regex_match(line, match, form)) {
    ADD_FAILURE() << "not a log line: " << line;
    return {};
  }
  EXPECT_GE(match[1].length(), 6) << "the duration is right-aligned in six places: " << line;
  return Fields(match.begin() + 2, match.end());
}

// The accept loop fills the client address; until it does a line has "-".
void ExpectLoopbackClient(const Fields& fields) {
  ASSERT_FALSE(fields.empty());
  EXPECT_TRUE(fields[0] == "127.0.0.1" || fields[0] == "-") << fields[0];
}

// The fields after the client address.
Fields WithoutClient(const Fields& fields) {
  return fields.empty() ? fields : Fields(fields.begin() + 1, fields.end());
}

bool WaitForLines(const std::string& path, std::size_t count, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (TextLines(ReadWholeFile(path)).size() < count) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

OriginResponder Always(OriginReply reply) {
  return [reply](const OriginRequest&) { return reply; };
}

// A fetch, its replay and the two pages that come at once (a malformed
// request on the replay port, CONNECT on the fetch port): one line each,
// in order, all written before the stop ends the process.
TEST(AccessLogRunTest, FetchReplayAndPagesEachGiveTheirLine) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse("logged body"))));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({std::string("-l") + log, "-Lextended"})) << proxy.Output();
  // The target's '%' is escaped too, so that the line gives back its bytes.
  const std::string url = OriginUrl(origin.port, "/logged?a=b%20c");
  const std::string escapedUrl = OriginUrl(origin.port, "/logged?a=b%2520c");

  CurlResult fetched = Curl(proxy.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  // The replay's client waits for the proxy's close, which comes after the
  // replay's line: curl would leave as soon as it had the bytes, and the
  // next request's line could then come first.
  Exchange replay = Fetch(proxy.replayPort, GetRequest(url));
  ASSERT_TRUE(replay.closed);
  ASSERT_EQ(replay.received, fetched.bytes);
  Exchange malformed = Fetch(proxy.replayPort,
                             "GET http://x/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: "
                             "chunked\r\n\r\n");
  ASSERT_EQ(malformed.received.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << malformed.received;
  Exchange tunnel = Fetch(proxy.fetchPort, "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n");
  ASSERT_EQ(tunnel.received.rfind("HTTP/1.0 501 Not Implemented\r\n", 0), 0u) << tunnel.received;
  ASSERT_EQ(proxy.SegmentFiles().size(), 1u);
  // Identifiers count from 1 in each process: the fetch's recording is the
  // first.
  const std::string recording = "1";

  ASSERT_TRUE(proxy.process.SendSignal(ChildSignal::Terminate));
  EXPECT_EQ(proxy.process.WaitExit(WaitMs), 0) << proxy.Output();
  std::vector<std::string> lines = TextLines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 4u) << ReadWholeFile(log);
  std::vector<Fields> fields;
  for (const std::string& line : lines) fields.push_back(TailOf(line));
  for (const Fields& line : fields) ExpectLoopbackClient(line);
  EXPECT_EQ(WithoutClient(fields[0]), (Fields{"fetch/200", std::to_string(fetched.bytes.size()),
                                              "GET", escapedUrl, recording, "-"}));
  EXPECT_EQ(WithoutClient(fields[1]), (Fields{"replay/200", std::to_string(replay.received.size()),
                                              "GET", escapedUrl, recording, "-"}));
  EXPECT_EQ(WithoutClient(fields[2]),
            (Fields{"replay/400", std::to_string(malformed.received.size()), "GET", "http://x/",
                    "-", "-"}));
  EXPECT_EQ(WithoutClient(fields[3]), (Fields{"fetch/501", std::to_string(tunnel.received.size()),
                                              "CONNECT", "h:443", "-", "-"}));
  // The stop closes the log before it reports itself stopped.
  EXPECT_NE(proxy.Output().find("108 EventStopped"), std::string::npos) << proxy.Output();
}

// Two requests sent at once on one connection, answered back to back: each
// line counts its own response's bytes, signature lines included.
TEST(AccessLogRunTest, PipelinedResponsesEachCountTheirOwnBytes) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string second = "HTTP/1.1 404 Not Found\r\nContent-Length: 6\r\n\r\nsecond";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    return OriginReply{SendBytes(request.sequence == 0 ? first : second)};
  }));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({std::string("-l") + log, "-Lextended"})) << proxy.Output();
  const std::string a = OriginUrl(origin.port, "/a");
  const std::string b = OriginUrl(origin.port, "/b");
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, GetRequest(a, "HTTP/1.1") + GetRequest(b, "HTTP/1.1")));
  std::string received = ReceiveUntil(client, "second", WaitMs);
  EXPECT_EQ(received.size(), first.size() + second.size() + 2 * SignatureLine) << received;
  ASSERT_TRUE(WaitForLines(log, 2, WaitMs));
  platform::CloseHandle(client);

  std::vector<std::string> lines = TextLines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 2u);
  Fields one = WithoutClient(TailOf(lines[0]));
  Fields two = WithoutClient(TailOf(lines[1]));
  ASSERT_EQ(one.size(), 6u);
  ASSERT_EQ(two.size(), 6u);
  EXPECT_EQ(Fields(one.begin(), one.begin() + 4),
            (Fields{"fetch/200", std::to_string(first.size() + SignatureLine), "GET", a}));
  EXPECT_EQ(Fields(two.begin(), two.begin() + 4),
            (Fields{"fetch/404", std::to_string(second.size() + SignatureLine), "GET", b}));
  EXPECT_NE(one[4], two[4]) << "each response has a recording of its own";
  EXPECT_EQ(one[5], "-");
  EXPECT_EQ(two[5], "-");
}

// A response that does not end as framed: the server closes within its
// body, or the client goes away while it still arrives. The line has the
// status, the bytes that went out and the reason.
TEST(AccessLogRunTest, AResponseCutShortSaysWhy) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  OriginServer origin;
  ASSERT_TRUE(origin.Start([&](const OriginRequest& request) {
    if (request.bytes.find("/closing") != std::string::npos) {
      return OriginReply{SendBytes(head + "0123456789"), CloseConnection()};
    }
    OriginReply reply{SendBytes(head)};
    for (const OriginAction& action : Trickle(std::string(100000, 'x'), 2000, 20)) {
      reply.push_back(action);
    }
    return reply;
  }));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({std::string("-l") + log, "-Lextended"})) << proxy.Output();

  const std::string closing = OriginUrl(origin.port, "/closing");
  Exchange cut = Fetch(proxy.fetchPort, GetRequest(closing));
  EXPECT_TRUE(cut.closed);
  ASSERT_TRUE(WaitForLines(log, 1, WaitMs));

  const std::string leaving = OriginUrl(origin.port, "/leaving");
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(SendAll(client, GetRequest(leaving)));
  std::string start = ReceiveUntil(client, "xxxx", WaitMs);
  ASSERT_NE(start.find("xxxx"), std::string::npos) << start;
  platform::CloseHandle(client);
  ASSERT_TRUE(WaitForLines(log, 2, WaitMs));

  std::vector<std::string> lines = TextLines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 2u);
  Fields first = WithoutClient(TailOf(lines[0]));
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0], "fetch/200");
  EXPECT_EQ(first[1], std::to_string(cut.received.size()));
  EXPECT_EQ(first[3], closing);
  EXPECT_EQ(first[5], "origin-closed");
  Fields second = WithoutClient(TailOf(lines[1]));
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[0], "fetch/200");
  std::int64_t bytes = std::stoll(second[1]);
  EXPECT_GE(bytes, static_cast<std::int64_t>(start.size()));
  EXPECT_LT(bytes, static_cast<std::int64_t>(head.size() + SignatureLine + 100000));
  EXPECT_EQ(second[3], leaving);
  EXPECT_EQ(second[5], "client-closed");
}

// A client that reads a known amount and leaves: its line counts what its
// socket took, not what the proxy's sends handed to the system (which held
// megabytes more, never delivered, once the client had gone). The client's
// own system may have taken a little more than the client read: at most
// its small receive buffer.
TEST(AccessLogRunTest, AClientThatLeavesMidwayCountsWhatItsSocketTook) {
  constexpr std::size_t BodySize = 8 << 20;
  constexpr std::size_t Read = 30000;
  constexpr std::int64_t ReceiveBuffer = 4096;
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(
      OriginReply{SendBytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BodySize) +
                            "\r\n\r\n" + std::string(BodySize, 'b')),
                  CloseConnection()})));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({std::string("-l") + log, "-Lextended"})) << proxy.Output();
  Socket client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(client, NoSocket);
  ASSERT_TRUE(platform::SetReceiveBufferSize(client, static_cast<int>(ReceiveBuffer)));
  ASSERT_TRUE(SendAll(client, GetRequest(OriginUrl(origin.port, "/large"))));
  ASSERT_EQ(ReceiveFor(client, WaitMs, Read).size(), Read);
  // Long enough for the proxy to hand the system all it will take.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  platform::CloseHandle(client);
  ASSERT_TRUE(WaitForLines(log, 1, WaitMs));

  Fields line = WithoutClient(TailOf(TextLines(ReadWholeFile(log))[0]));
  ASSERT_EQ(line.size(), 6u);
  EXPECT_EQ(line[5], "client-closed");
  std::int64_t bytes = std::stoll(line[1]);
  EXPECT_GE(bytes, static_cast<std::int64_t>(Read));
  // The system doubles the size asked for, and the window it offered
  // before the size was set may have let a little more in.
  EXPECT_LE(bytes, static_cast<std::int64_t>(Read) + 16 * ReceiveBuffer);
}

// -l- writes the lines to standard output (here joined with standard error,
// which the test reads).
TEST(AccessLogRunTest, DashWritesToStandardOutput) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse("to standard output"))));
  RunningProxy scratch;  // its private directory only
  std::uint16_t port = FreeLoopbackPortPair();
  ASSERT_NE(port, 0);
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.StartProgram("/bin/sh",
                                 {"-c", "exec \"$0\" \"$@\" 1>&2", INTERNET_PROXY_BINARY, "-n",
                                  std::string("-p") + std::to_string(port), "-l-", "-Lextended"},
                                 {std::string("TMPDIR=") + scratch.directory}));
  ASSERT_TRUE(proxy.WaitForLine("105 EventStarted", WaitMs)) << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/out");
  CurlResult fetched = Curl(port, url);
  ASSERT_EQ(fetched.exitCode, 0);
  const std::string expected =
      std::string(" fetch/200 ") + std::to_string(fetched.bytes.size()) + " GET " + url + " 1 -";
  ASSERT_TRUE(proxy.WaitForLine(expected, WaitMs)) << proxy.Output();
  EXPECT_EQ(proxy.CountLines(" fetch/200 "), 1);
  ASSERT_TRUE(proxy.SendSignal(ChildSignal::Terminate));
  EXPECT_EQ(proxy.WaitExit(WaitMs), 0) << proxy.Output();
}

// logrotate's way: rename the file, send SIGUSR1; the lines after it go to
// a new file at the path. The signal neither ends nor stops the proxy, in a
// foreground run or a service run (where the dispatcher waits for the stop
// signals alone).
TEST(AccessLogRunTest, ReopenSignalStartsANewFileAtThePath) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse("rotated"))));
  for (bool service : {false, true}) {
    SCOPED_TRACE(service ? "service run" : "foreground run");
    RunningProxy scratch;  // its private directory only
    const std::string log = scratch.directory + "/access.log";
    std::uint16_t port = FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    NotifySocket notify;
    ProxyProcess proxy;
    std::vector<std::string> arguments = {std::string("-p") + std::to_string(port),
                                          std::string("-l") + log, "-Lextended"};
    std::vector<std::string> environment = {std::string("TMPDIR=") + scratch.directory};
    if (service) {
      ASSERT_TRUE(OpenNotifySocket(&notify));
      environment.push_back(std::string("NOTIFY_SOCKET=") + notify.address);
    } else {
      arguments.insert(arguments.begin(), "-n");
    }
    ASSERT_TRUE(proxy.Start(arguments, environment));
    ASSERT_TRUE(proxy.WaitForLine("105 EventStarted", WaitMs)) << proxy.Output();
    ASSERT_TRUE(WaitForLoopbackPort(port, WaitMs));

    const std::string before = OriginUrl(origin.port, "/before");
    ASSERT_EQ(Curl(port, before).exitCode, 0);
    ASSERT_TRUE(WaitForLines(log, 1, WaitMs));
    fs::rename(log, log + ".1");
    ASSERT_TRUE(proxy.SendSignal(ChildSignal::User1));
    // The new file appears at the path once the writer has reopened it.
    auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
    while (!fs::exists(log) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(log));
    const std::string after = OriginUrl(origin.port, "/after");
    ASSERT_EQ(Curl(port, after).exitCode, 0) << "the signal did not end the proxy";

    ASSERT_TRUE(proxy.SendSignal(ChildSignal::Terminate));
    EXPECT_EQ(proxy.WaitExit(WaitMs), 0) << proxy.Output();
    std::vector<std::string> rotated = TextLines(ReadWholeFile(log + ".1"));
    std::vector<std::string> current = TextLines(ReadWholeFile(log));
    ASSERT_EQ(rotated.size(), 1u);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_NE(rotated[0].find(std::string(" GET ") + before + " "), std::string::npos)
        << rotated[0];
    EXPECT_NE(current[0].find(std::string(" GET ") + after + " "), std::string::npos) << current[0];
    EXPECT_EQ(proxy.CountLines("error 107"), 0) << proxy.Output();
  }
}

TEST(AccessLogRunTest, ALogThatCannotBeOpenedFailsTheStart) {
  RunningProxy scratch;  // its private directory only
  const std::string log = scratch.directory + "/missing/access.log";
  std::uint16_t port = FreeLoopbackPortPair();
  ASSERT_NE(port, 0);
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(
      {"-n", std::string("-p") + std::to_string(port), std::string("-l") + log, "-Lextended"},
      {std::string("TMPDIR=") + scratch.directory}));
  EXPECT_EQ(proxy.WaitExit(WaitMs), 2) << proxy.Output();
  std::string output = proxy.Output();
  std::size_t reason = output.find(
      std::string("Internet Proxy: error 107 EventMessage: Unable to open access log ") + log +
      " (errno = 2)\n");
  EXPECT_NE(reason, std::string::npos) << output;
  EXPECT_LT(reason, output.find("104 EventInitFailed")) << output;
  EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
}

// The 404 page of a replay that found nothing comes after the minute of
// lookups: a line of its own.
TEST(SlowAccessLogRunTest, AReplayThatFindsNothingLogsItsPage) {
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({std::string("-l") + log, "-Lextended"})) << proxy.Output();
  const std::string url = "http://127.0.0.1:9/never-recorded";
  CurlResult page = Curl(proxy.replayPort, url);
  ASSERT_EQ(page.bytes.rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u) << page.bytes;
  ASSERT_TRUE(WaitForLines(log, 1, WaitMs));
  std::vector<std::string> lines = TextLines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(WithoutClient(TailOf(lines[0])),
            (Fields{"replay/404", std::to_string(page.bytes.size()), "GET", url, "-", "-"}));
}

namespace squid {

// A client bound to `source` (host byte order) that sends the request to
// 127.0.0.1:port; NoSocket when it cannot connect.
platform::Socket SendFrom(std::uint32_t source, std::uint16_t port, const std::string& request) {
  platform::Socket socket = platform::OpenStreamSocket();
  if (socket == platform::NoSocket) return platform::NoSocket;
  if (!platform::BindIpv4(socket, source, 0) ||
      !platform::ConnectIpv4(socket, platform::ParseDottedIpv4("127.0.0.1"), port) ||
      !SendAll(socket, request)) {
    platform::CloseHandle(socket);
    return platform::NoSocket;
  }
  return socket;
}

// A refusal when accepted that reads the request line the client sent: the
// proxy is held still (SIGSTOP) while the kernel takes the connection and
// its request, so that the line has come by the time the proxy accepts.
std::string RefusedWithItsRequest(ProxyProcess* proxy, std::uint32_t source, std::uint16_t port,
                                  const std::string& request) {
  if (!proxy->SendSignal(ChildSignal::Pause)) return "(no pause)";
  platform::Socket socket = SendFrom(source, port, request);
  bool resumed = proxy->SendSignal(ChildSignal::Resume);
  if (socket == platform::NoSocket || !resumed) {
    if (socket != platform::NoSocket) platform::CloseHandle(socket);
    return "(no exchange)";
  }
  std::string received = ReceiveFor(socket, WaitMs);
  platform::CloseHandle(socket);
  return received;
}

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace squid

// The default layout is squid's native one, as its readers take it: a run
// of fetches, replays, a tunnel and refusals gives lines of ten fields with
// squid's result words, the origin's address and the content type, and
// goaccess, told squid's layout, reads every line and finds none invalid.
TEST(AccessLogRunTest, TheDefaultLayoutIsSquidsNativeOneAsGoaccessReadsIt) {
  const std::string goaccess = "/usr/bin/goaccess";
  ASSERT_TRUE(fs::exists(goaccess)) << "goaccess is missing: scripts/install-deps installs it";
  OriginServer origin;
  ASSERT_TRUE(origin.Start(Always(PlainResponse("squid body"))));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({"-l" + log, "-a127.0.0.1", "-C" + std::to_string(origin.port)}))
      << proxy.Output();
  const std::string url = OriginUrl(origin.port, "/squid");
  CurlResult fetched = Curl(proxy.fetchPort, url);
  ASSERT_EQ(fetched.exitCode, 0);
  CurlResult replayed = Curl(proxy.replayPort, url);
  ASSERT_EQ(replayed.exitCode, 0);
  CurlResult again = Curl(proxy.replayPort, url);
  ASSERT_EQ(again.exitCode, 0);
  // Through a tunnel to the origin: curl connects, then speaks HTTP in it.
  CurlResult tunnelled = Curl(proxy.fetchPort, OriginUrl(origin.port, "/tunnelled"), {"-p"});
  ASSERT_EQ(tunnelled.exitCode, 0) << tunnelled.bytes;
  // Clients outside -a, on both ports.
  const std::uint32_t outsider = 0x7f000002;  // 127.0.0.2
  std::string denied =
      squid::RefusedWithItsRequest(&proxy.process, outsider, proxy.fetchPort, GetRequest(url));
  ASSERT_EQ(denied.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << denied;
  std::string deniedReplay =
      squid::RefusedWithItsRequest(&proxy.process, outsider, proxy.replayPort, GetRequest(url));
  ASSERT_EQ(deniedReplay.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << deniedReplay;
  ASSERT_TRUE(WaitForLines(log, 6, WaitMs)) << ReadWholeFile(log);
  ASSERT_TRUE(proxy.process.SendSignal(ChildSignal::Terminate));
  EXPECT_EQ(proxy.process.WaitExit(WaitMs), 0) << proxy.Output();

  std::vector<std::string> lines = TextLines(ReadWholeFile(log));
  ASSERT_EQ(lines.size(), 6u) << ReadWholeFile(log);
  std::vector<std::vector<std::string>> words;
  for (const std::string& line : lines) {
    words.push_back(squid::Words(line));
    ASSERT_EQ(words.back().size(), 10u) << line;
    EXPECT_EQ(words.back()[7], "-") << line;
  }
  const std::string origins = "HIER_DIRECT/127.0.0.1";
  // Fetch, the two replays, the tunnel, then the refusals; the fields from
  // the result on.
  using Tail = std::vector<std::string>;
  auto tail = [](const std::vector<std::string>& line) {
    return Tail(line.begin() + 3, line.end());
  };
  EXPECT_EQ(tail(words[0]), (Tail{"TCP_MISS/200", std::to_string(fetched.bytes.size()), "GET", url,
                                  "-", origins, "text/plain"}));
  EXPECT_EQ(tail(words[1]), (Tail{"TCP_HIT/200", std::to_string(replayed.bytes.size()), "GET", url,
                                  "-", "HIER_NONE/-", "text/plain"}));
  EXPECT_EQ(tail(words[2]), tail(words[1]));
  EXPECT_EQ(words[3][3], "TCP_TUNNEL/200") << lines[3];
  EXPECT_EQ(words[3][5], "CONNECT") << lines[3];
  EXPECT_EQ(words[3][6], "127.0.0.1:" + std::to_string(origin.port)) << lines[3];
  EXPECT_EQ(words[3][8], origins) << lines[3];
  for (int i : {4, 5}) {
    EXPECT_EQ(words[i][2], "127.0.0.2") << lines[i];
    EXPECT_EQ(tail(words[i]), (Tail{"TCP_DENIED/403", std::to_string(denied.size()), "GET", url,
                                    "-", "HIER_NONE/-", "-"}));
  }

  const std::string invalid = proxy.directory + "/invalid.log";
  const std::string report = proxy.directory + "/report.json";
  ProxyProcess reader;
  ASSERT_TRUE(reader.StartProgram(
      goaccess, {log, "--log-format=%x.%^ %~%L %h %^/%s %b %m %U %^ %^ %M", "--date-format=%s",
                 "--time-format=%s", "--invalid-requests=" + invalid, "-o", report}));
  EXPECT_EQ(reader.WaitExit(WaitMs), 0) << reader.Output();
  EXPECT_EQ(ReadWholeFile(invalid), "") << "lines goaccess could not read";
  const std::string json = ReadWholeFile(report);
  EXPECT_NE(json.find("\"total_requests\": 6"), std::string::npos) << json.substr(0, 600);
  EXPECT_NE(json.find("\"valid_requests\": 6"), std::string::npos) << json.substr(0, 600);
}

}  // namespace
}  // namespace inetproxy
