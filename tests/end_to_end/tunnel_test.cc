// CONNECT tunnels through the built proxy: with tunnel ports (-C), a CONNECT
// to one of them gets a signed 200 and then a byte stream both ways,
// unchanged and unrecorded, whose ends pass from side to side; other ports
// get the 403 page and never a connect; a tunnel with nothing moving ends at
// the client time limit; a browser-like client (curl) completes a TLS
// handshake with a real TLS server through it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

const std::string Established = "HTTP/1.1 200 Connection established\r\n\r\n";

// The connection the proxy makes to a listener of the test's, or NoSocket
// when none comes within the time.
Socket AcceptWithin(Socket listener, int timeoutMs) {
  platform::SocketWait wait;
  wait.socket = listener;
  wait.wantRead = true;
  if (platform::WaitSockets(&wait, 1, timeoutMs) <= 0 || !wait.readable) return NoSocket;
  return platform::Accept(listener);
}

std::string ConnectHead(const std::string& target) {
  return "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
}

std::string LoopbackTarget(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Every byte value, several times over, so that nothing of the stream is
// read as text or framing on the way.
std::string BinaryBytes(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

struct OpenTunnel {
  Socket client = NoSocket;  // the client's end, at the proxy's fetch port
  Socket origin = NoSocket;  // the server's end, accepted from the proxy
  ~OpenTunnel() {
    if (client != NoSocket) platform::CloseHandle(client);
    if (origin != NoSocket) platform::CloseHandle(origin);
  }
};

// Sends the CONNECT (and `early` in the same send) and takes the proxy's
// connection at the listener; the answer is left unread.
void Open(OpenTunnel* tunnel, std::uint16_t fetchPort, Socket listener, std::uint16_t port,
          const std::string& early = "") {
  tunnel->client = ConnectLoopback(fetchPort);
  ASSERT_NE(tunnel->client, NoSocket);
  ASSERT_TRUE(SendAll(tunnel->client, ConnectHead(LoopbackTarget(port)) + early));
  tunnel->origin = AcceptWithin(listener, 5000);
  ASSERT_NE(tunnel->origin, NoSocket);
}

struct ListeningOrigin {
  ListeningOrigin() { socket = ListenLoopback(&port); }
  ~ListeningOrigin() {
    if (socket != NoSocket) platform::CloseHandle(socket);
  }
  Socket socket = NoSocket;
  std::uint16_t port = 0;
};

// Each side's end of sending reaches the other side, which may still send:
// whichever closes first, the stream the other way goes on until it ends
// too.
TEST(TunnelTest, BytesPassUnchangedBothWaysAndEachEndReachesTheOtherSide) {
  ListeningOrigin listener;
  ASSERT_NE(listener.socket, NoSocket);
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-C1," + std::to_string(listener.port) + ",2"})) << proxy.Output();

  for (bool clientFirst : {true, false}) {
    SCOPED_TRACE(clientFirst ? "the client ends first" : "the server ends first");
    OpenTunnel tunnel;
    // A TLS client may send its first bytes before the answer: they reach
    // the server after the connect, in order, the CONNECT head not with them.
    const std::string early = BinaryBytes(3000);
    Open(&tunnel, proxy.fetchPort, listener.socket, listener.port, early);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReceiveUntil(tunnel.client, "\r\n\r\n", 5000), Signed(Established, TestSigningKey));
    EXPECT_EQ(ReceiveFor(tunnel.origin, 5000, early.size()), early);

    // A megabyte each way at once: more than a queue holds, both directions
    // busy together.
    const std::string up = BinaryBytes(1 << 20);
    const std::string down = up.substr(1) + up.substr(0, 1);
    std::string arrivedUp;
    std::string arrivedDown;
    std::thread sendUp([&] { SendAll(tunnel.client, up); });
    std::thread sendDown([&] { SendAll(tunnel.origin, down); });
    std::thread receiveUp([&] { arrivedUp = ReceiveFor(tunnel.origin, 10000, up.size()); });
    arrivedDown = ReceiveFor(tunnel.client, 10000, down.size());
    sendUp.join();
    sendDown.join();
    receiveUp.join();
    EXPECT_TRUE(arrivedUp == up) << arrivedUp.size() << " bytes of " << up.size();
    EXPECT_TRUE(arrivedDown == down) << arrivedDown.size() << " bytes of " << down.size();

    Socket first = clientFirst ? tunnel.client : tunnel.origin;
    Socket second = clientFirst ? tunnel.origin : tunnel.client;
    ASSERT_TRUE(ShutdownSending(first));
    EXPECT_TRUE(WaitForClose(second, 5000)) << "the end of sending arrives as an end";
    // The other way is still open until its sender ends it too.
    ASSERT_TRUE(SendAll(second, "still going"));
    EXPECT_EQ(ReceiveFor(first, 5000, 11), "still going");
    ASSERT_TRUE(ShutdownSending(second));
    EXPECT_TRUE(WaitForClose(first, 5000));
  }
  // A tunnel is never recorded.
  EXPECT_TRUE(proxy.SegmentFiles().empty());
}

// Refused CONNECTs: each gets its page, signed, and its connection ends; no
// connect reaches the listener. The replay port reaches no server at all.
TEST(TunnelTest, RefusedTunnelsGetTheirPageAndNeverConnect) {
  ListeningOrigin listener;
  ASSERT_NE(listener.socket, NoSocket);
  const std::uint16_t otherPort = listener.port == 65535 ? 65534 : listener.port + 1;
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-C" + std::to_string(otherPort)})) << proxy.Output();
  const std::string target = LoopbackTarget(listener.port);
  // 65536 above the listener's port: the same port to a reader modulo 65536.
  const std::string unresolvable = std::string(64, 'n') + ".invalid";
  const std::string wrapped = "127.0.0.1:" + std::to_string(listener.port + 65536);

  struct Case {
    std::uint16_t port;
    std::string target;
    std::string page;
  };
  const Case cases[] = {
      {proxy.fetchPort, target,
       ErrorPage("403 Forbidden", target, "Tunnels to this port are not allowed by this proxy",
                 "")},
      {proxy.fetchPort, wrapped, ErrorPage("400 Bad Request", wrapped, "Malformed request", "")},
      {proxy.fetchPort, "127.0.0.1",
       ErrorPage("400 Bad Request", "127.0.0.1", "Malformed request", "")},
      // An allowed port on a host that does not resolve: the fetch port's
      // 502 page, as for any request.
      {proxy.fetchPort, unresolvable + ":" + std::to_string(otherPort),
       ErrorPage("502 Bad Gateway", unresolvable + ":" + std::to_string(otherPort),
                 "Unable to determine IP address from host name for ", unresolvable)},
      {proxy.replayPort, LoopbackTarget(otherPort),
       ErrorPage("501 Not Implemented", LoopbackTarget(otherPort),
                 "Tunnels are not offered by this proxy", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Exchange refused = Fetch(c.port, ConnectHead(c.target) + "early bytes");
    EXPECT_TRUE(refused.closed);
    EXPECT_EQ(refused.received, Signed(c.page, TestSigningKey));
  }
  Socket stray = AcceptWithin(listener.socket, 200);
  EXPECT_EQ(stray, NoSocket) << "a refused tunnel never connects";
  if (stray != NoSocket) platform::CloseHandle(stray);
}

// With -t1 a tunnel where nothing moves for a second ends, both ways; bytes
// that move keep it open past that second.
TEST(TunnelTest, ATunnelWhereNothingMovesEndsAtTheClientTimeLimit) {
  ListeningOrigin listener;
  ASSERT_NE(listener.socket, NoSocket);
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-C" + std::to_string(listener.port), "-t1"})) << proxy.Output();
  OpenTunnel tunnel;
  Open(&tunnel, proxy.fetchPort, listener.socket, listener.port);
  if (HasFatalFailure()) return;
  ASSERT_EQ(ReceiveUntil(tunnel.client, "\r\n\r\n", 5000), Signed(Established, TestSigningKey));

  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(SendAll(tunnel.client, "x"));
    ASSERT_EQ(ReceiveFor(tunnel.origin, 2000, 1), "x") << "open after " << (i + 1) * 500 << " ms";
  }
  auto silent = Clock::now();
  EXPECT_TRUE(WaitForClose(tunnel.client, 3000));
  EXPECT_TRUE(WaitForClose(tunnel.origin, 1000));
  EXPECT_GE(Clock::now() - silent, std::chrono::milliseconds(900));
}

// A CONNECT behind a request on a kept-alive connection waits until that
// response has ended; the answers arrive in order, each signed on its own.
TEST(TunnelTest, AConnectAfterARequestWaitsForItsResponse) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  OriginServer web;
  ASSERT_TRUE(web.Start([&](const OriginRequest&) {
    return OriginReply{SendBytes(response.substr(0, 20)), PauseFor(300),
                       SendBytes(response.substr(20))};
  }));
  ListeningOrigin listener;
  ASSERT_NE(listener.socket, NoSocket);
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-C" + std::to_string(listener.port)})) << proxy.Output();

  OpenTunnel tunnel;
  tunnel.client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(tunnel.client, NoSocket);
  ASSERT_TRUE(SendAll(tunnel.client, GetRequest(OriginUrl(web.port, "/a"), "HTTP/1.1") +
                                         ConnectHead(LoopbackTarget(listener.port)) + "early"));
  tunnel.origin = AcceptWithin(listener.socket, 5000);
  ASSERT_NE(tunnel.origin, NoSocket);
  const std::string expected =
      Signed(response, TestSigningKey) + Signed(Established, TestSigningKey);
  EXPECT_EQ(ReceiveFor(tunnel.client, 5000, expected.size()), expected);
  EXPECT_EQ(ReceiveFor(tunnel.origin, 5000, 5), "early");
  ASSERT_TRUE(SendAll(tunnel.origin, "back"));
  EXPECT_EQ(ReceiveFor(tunnel.client, 5000, 4), "back");
  EXPECT_EQ(web.Requests().size(), 1u);
}

// Through an upstream proxy the CONNECT goes there unchanged, and its answer
// comes back signed: a 2xx opens the tunnel (the client's early bytes follow
// it), anything else is passed on and ends the connection, with the early
// bytes never sent.
TEST(TunnelTest, ThroughAnUpstreamProxyItsAnswerDecides) {
  const std::string refusal =
      "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope";
  OriginServer upstream;
  ASSERT_TRUE(upstream.Start([&](const OriginRequest& request) {
    if (request.sequence == 0) {
      if (request.bytes.rfind("CONNECT refused.test:", 0) == 0) {
        return OriginReply{SendBytes(refusal)};
      }
      return OriginReply{SendBytes(Established)};
    }
    // Inside the tunnel: every "request" is answered by its length.
    return OriginReply{SendBytes("got " + std::to_string(request.bytes.size()))};
  }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-P127.0.0.1:" + std::to_string(upstream.port), "-C443"}))
      << proxy.Output();

  const std::string early = "early\r\n\r\n";
  OpenTunnel tunnel;
  tunnel.client = ConnectLoopback(proxy.fetchPort);
  ASSERT_NE(tunnel.client, NoSocket);
  ASSERT_TRUE(SendAll(tunnel.client, ConnectHead("allowed.test:443") + early));
  const std::string expected = Signed(Established, TestSigningKey) + "got 9";
  EXPECT_EQ(ReceiveFor(tunnel.client, 5000, expected.size()), expected);
  ASSERT_TRUE(upstream.WaitForRequests(2, 5000));
  std::vector<OriginRequest> requests = upstream.Requests();
  const std::string head = ConnectHead("allowed.test:443");
  EXPECT_EQ(requests[0].bytes, head.substr(0, head.size() - 2) + proxy.ViaLine() + "\r\n")
      << "the head with the proxy's Via line";
  EXPECT_EQ(requests[1].bytes, early);

  Exchange refused = Fetch(proxy.fetchPort, ConnectHead("refused.test:443") + early);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.received, Signed(refusal, TestSigningKey));
  // The port rule is this proxy's own, also in front of an upstream proxy.
  Exchange forbidden = Fetch(proxy.fetchPort, ConnectHead("allowed.test:444"));
  EXPECT_EQ(forbidden.received.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << forbidden.received;
  EXPECT_EQ(upstream.Requests().size(), 3u) << "only the refused CONNECT's head, nothing after it";
}

// The program's path when it is on PATH, else empty.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::filesystem::path candidate =
        std::filesystem::path(std::string(rest.substr(0, colon))) / program;
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// Runs a program to its end within the time; its exit code, or -1.
int RunToEnd(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs) {
  ChildProcess* child = StartChild(program, arguments, {});
  if (child == nullptr) return -1;
  std::string ignored;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (WaitChild(child, 0) == -1 && Clock::now() < deadline &&
         ReadChildOutput(child, &ignored, 50) >= 0) {
  }
  int code = WaitChild(child, 1000);
  DestroyChild(child);
  return code;
}

// What a browser does with an HTTPS URL: curl asks for the tunnel, then
// speaks TLS through it to a real TLS server and gets its page.
TEST(TunnelTest, CurlCompletesATlsHandshakeThroughTheTunnel) {
  const std::string openssl = FindOnPath("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not on PATH";
  std::string directory = (std::filesystem::temp_directory_path() / "tunnel-tls-XXXXXX").string();
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  struct Removal {
    std::string path;
    ~Removal() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removal{directory};
  const std::string key = directory + "/key.pem";
  const std::string certificate = directory + "/certificate.pem";
  ASSERT_EQ(RunToEnd(openssl,
                     {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
                      "-days", "1", "-keyout", key, "-out", certificate},
                     30000),
            0);

  const std::uint16_t tlsPort = FreeLoopbackPort();
  ASSERT_NE(tlsPort, 0);
  // Killed when the record goes, whatever the test's outcome.
  ProxyProcess server;
  ASSERT_TRUE(
      server.StartProgram(openssl, {"s_server", "-accept", "127.0.0.1:" + std::to_string(tlsPort),
                                    "-www", "-key", key, "-cert", certificate}));
  ASSERT_TRUE(WaitForLoopbackPort(tlsPort, 10000)) << server.Output();

  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-C" + std::to_string(tlsPort)})) << proxy.Output();
  CurlResult result = Curl(proxy.fetchPort, "https://localhost:" + std::to_string(tlsPort) + "/",
                           {"-k", "--max-time", "20"});
  EXPECT_EQ(result.exitCode, 0) << server.Output();
  // curl shows the proxy's answer, signed, then the server's page.
  EXPECT_EQ(result.bytes.rfind(Signed(Established, TestSigningKey), 0), 0u) << result.bytes;
  EXPECT_NE(result.bytes.find("HTTP/1.0 200 ok\r\n"), std::string::npos) << result.bytes;
  EXPECT_NE(result.bytes.find("s_server"), std::string::npos) << result.bytes;
  EXPECT_TRUE(proxy.SegmentFiles().empty());
}

}  // namespace
}  // namespace inetproxy
