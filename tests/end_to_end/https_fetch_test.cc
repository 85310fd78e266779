// https targets on the fetch port, against real TLS origins (nginx with
// certificates of a test CA made at test time): fetched over TLS in absolute
// form, signed and recorded under their https key, replayed byte for byte to
// a plain request for the same URL, over a pooled TLS connection kept across
// clients; an origin the proxy cannot trust gets the 502 page saying why and
// leaves no recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/tls.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"
#include "tests/support/tls_origin.h"

namespace inetproxy {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

constexpr int WaitMs = 10000;

// The extended line's last two words: the recording and the reason.
std::string RecordingAndReasonOf(const std::string& line) {
  std::size_t last = line.rfind(' ');
  std::size_t before = line.rfind(' ', last - 1);
  return line.substr(before + 1);
}

// TCP connections in the established state whose remote port is `port`, as
// the system lists them: on loopback, those made to a server of that port.
int EstablishedTo(std::uint16_t port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == wanted) ++count;
  }
  return count;
}

// Waits (bounded) until the admin listener's metrics show no open
// connection on the fetch port.
bool AwaitNoFetchConnection(std::uint16_t admin) {
  const std::string open = "\ninternet_proxy_connections_open{port=\"fetch\"} 0\n";
  auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs);
  while (Fetch(admin, "GET /metrics HTTP/1.0\r\n\r\n").received.find(open) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Get11(const std::string& url) {
  return "GET " + url + " HTTP/1.1\r\nHost: ignored.test\r\n\r\n";
}

// Kept-alive requests on one connection: what came until `marker`, then
// the client's end, which ends the connection (its server connection goes
// back to the pool), and what came until the proxy closed.
std::string KeptAlive(std::uint16_t port, const std::string& requests, const std::string& marker) {
  Socket client = ConnectLoopback(port);
  if (client == NoSocket) return "";
  std::string received;
  if (SendAll(client, requests)) {
    received = ReceiveUntil(client, marker, WaitMs);
    if (ShutdownSending(client)) received += ReceiveFor(client, WaitMs);
  }
  platform::CloseHandle(client);
  return received;
}

class HttpsFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(origins.AddFile("/small.txt", "hello over tls\n"));
    ASSERT_TRUE(origins.AddFile("/second.txt", "the second file\n"));
    ASSERT_TRUE(origins.Start(TlsOriginKind::Good)) << origins.Output();
  }
  TlsOrigins origins;
};

// curl sends the absolute https form to the fetch port; a raw client sends
// two more requests on one connection and, after it, one on another. All
// three go over one TLS connection to the origin, which stays in the pool;
// each response is signed and recorded, and the replay port plays each to a
// plain request for the same URL with the same bytes and the same X-Sign.
TEST_F(HttpsFetchTest, FetchesOverTlsReusesThePooledConnectionAndReplaysByteExact) {
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  const std::uint16_t admin = FreeLoopbackPort();
  ASSERT_NE(admin, 0);
  ASSERT_TRUE(proxy.Start(
      {"-w1", "-T" + origins.CaFile(), "-l" + log, "-Lextended", "-m" + std::to_string(admin)}))
      << proxy.Output();
  const std::string small = origins.Url(TlsOriginKind::Good, "/small.txt");
  const std::string second = origins.Url(TlsOriginKind::Good, "/second.txt");
  const std::string fetchRoot = "http://127.0.0.1:" + std::to_string(proxy.fetchPort) + "/";

  CurlResult fetched = Curl(proxy.fetchPort, fetchRoot, {"--request-target", small});
  ASSERT_EQ(fetched.exitCode, 0) << proxy.Output();
  ASSERT_EQ(fetched.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched.bytes;
  EXPECT_NE(fetched.bytes.find("\r\nX-Sign: "), std::string::npos) << fetched.bytes;
  EXPECT_EQ(fetched.bytes.substr(fetched.bytes.size() - 15), "hello over tls\n");
  // curl leaves as soon as it has the response: its server connection is
  // back in the pool once the proxy has seen it go.
  EXPECT_TRUE(AwaitNoFetchConnection(admin));

  std::string both = KeptAlive(proxy.fetchPort, Get11(small) + Get11(second), "the second file\n");
  std::size_t secondStart = both.find("HTTP/1.1 200 OK\r\n", 1);
  ASSERT_NE(secondStart, std::string::npos) << both;
  const std::string firstFetched = both.substr(0, secondStart);
  EXPECT_EQ(firstFetched.substr(firstFetched.size() - 15), "hello over tls\n") << both;
  const std::string secondFetched = both.substr(secondStart);
  ASSERT_NE(secondFetched.find("the second file\n"), std::string::npos) << both;

  std::string again = KeptAlive(proxy.fetchPort, Get11(second), "the second file\n");
  ASSERT_NE(again.find("the second file\n"), std::string::npos) << again;
  EXPECT_EQ(EstablishedTo(origins.Port(TlsOriginKind::Good)), 1)
      << "every request went over the one pooled TLS connection";

  // The replay port, in plain HTTP, plays the https key; the signature is the
  // fetch's, as the header block is.
  CurlResult replayed = Curl(proxy.replayPort, fetchRoot, {"--request-target", small});
  EXPECT_EQ(replayed.exitCode, 0);
  EXPECT_EQ(replayed.bytes, fetched.bytes);
  Exchange secondReplayed = Fetch(proxy.replayPort, GetRequest(second));
  EXPECT_EQ(secondReplayed.received, secondFetched);

  std::vector<std::string> lines = AwaitFileLines(log, 6, WaitMs);
  ASSERT_EQ(lines.size(), 6u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" GET https://127.0.0.1:"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), " -") << line;
  }
}

// What the proxy cannot trust gets the signed 502 page with the reason, and
// nothing of the exchange is recorded: an expired certificate, one for
// another name, and a CA that -T does not name.
TEST_F(HttpsFetchTest, AnOriginThatCannotBeTrustedGetsThePageSayingWhyAndNoRecording) {
  ASSERT_TRUE(origins.Start(TlsOriginKind::Expired)) << origins.Output();
  ASSERT_TRUE(origins.Start(TlsOriginKind::WrongName)) << origins.Output();
  RunningProxy trusting;
  const std::string log = trusting.directory + "/access.log";
  ASSERT_TRUE(trusting.Start({"-T" + origins.CaFile(), "-l" + log, "-Lextended"}))
      << trusting.Output();
  RunningProxy systemStoreOnly;
  ASSERT_TRUE(systemStoreOnly.Start()) << systemStoreOnly.Output();
  struct Case {
    RunningProxy* proxy;
    std::string url;
    const char* why;
  };
  const Case cases[] = {
      {&trusting, origins.Url(TlsOriginKind::Expired, "/small.txt"), "certificate expired"},
      {&trusting, origins.Url(TlsOriginKind::WrongName, "/small.txt"),
       "certificate does not match the host name"},
      {&systemStoreOnly, origins.Url(TlsOriginKind::Good, "/small.txt"),
       "certificate issuer unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Exchange page = Fetch(c.proxy->fetchPort, "GET " + c.url + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(page.closed);
    EXPECT_EQ(page.received,
              Signed(ErrorPage("502 Bad Gateway", c.url,
                               std::string("TLS handshake failed (") + c.why + ") with server ",
                               "127.0.0.1"),
                     TestSigningKey));
  }
  EXPECT_EQ(trusting.RecordedBytes(), "");
  EXPECT_EQ(systemStoreOnly.RecordedBytes(), "");
  std::vector<std::string> lines = AwaitFileLines(log, 2, WaitMs);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_NE(line.find(" fetch/502 "), std::string::npos) << line;
    EXPECT_EQ(RecordingAndReasonOf(line), "- tls-failed") << line;
  }
}

// A server that accepts the connection and never answers the handshake (a
// plain HTTP server waits for a request head the ClientHello never ends):
// the 504 page once the origin limit from the connect has passed, and no
// recording.
TEST(HttpsHandshakeTest, AHandshakeWithoutAnAnswerEndsAtTheOriginLimit) {
  OriginServer silent;
  ASSERT_TRUE(silent.Start([](const OriginRequest&) { return PlainResponse("never"); }));
  RunningProxy proxy;
  ASSERT_TRUE(proxy.Start({"-o1"})) << proxy.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port) + "/x";
  auto start = Clock::now();
  Exchange page = Fetch(proxy.fetchPort, "GET " + url + " HTTP/1.1\r\n\r\n");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(page.closed);
  EXPECT_EQ(page.received,
            Signed(ErrorPage("504 Gateway Timeout", url,
                             "Timed out in the TLS handshake with server ", "127.0.0.1"),
                   TestSigningKey));
  EXPECT_EQ(silent.ConnectionCount(), 1);
  EXPECT_EQ(proxy.RecordedBytes(), "");
}

// A TLS origin of the test's own, on the TLS layer the proxy uses, serving
// one connection at a time. Crossing: each connection answers its first
// request with a kept-alive response, then closes without answering the next
// request that comes on it, as a server whose idle close crosses a request
// on the wire. The others answer one request with a body that runs until the
// close, and close with close_notify or without it.
enum class OriginClose : std::uint8_t { Crossing, WithCloseNotify, WithoutCloseNotify };

class ClosingTlsOrigin {
 public:
  explicit ClosingTlsOrigin(OriginClose close = OriginClose::Crossing) : close_(close) {}
  bool Start(const std::string& directory) {
    std::string error;
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    authority_ = platform::CertificateAuthority::Generate("Closing Origin Root", now, &error);
    if (authority_ == nullptr) return false;
    leaf_ = authority_->MintLeaf("127.0.0.1", now, 86400, &error);
    config_ = platform::TlsServerConfig::Create(&error);
    caFile = directory + "/closing-origin-ca.pem";
    std::ofstream(caFile) << authority_->CertificatePem();
    listener_ = ListenLoopback(&port);
    if (leaf_ == nullptr || config_ == nullptr || listener_ == NoSocket) return false;
    thread_ = std::thread([this] { Serve(); });
    return true;
  }
  ~ClosingTlsOrigin() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != NoSocket) platform::CloseHandle(listener_);
  }

  std::string caFile;
  std::uint16_t port = 0;
  // Set before Start: the response goes in records of this many bytes, sent
  // back to back (0: in as few as the session makes).
  std::size_t pieceSize = 0;
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};

 private:
  // Waits up to 100 ms for the socket; false once the test ends.
  bool Await(Socket socket, bool write) {
    platform::SocketWait wait;
    wait.socket = socket;
    wait.wantRead = !write;
    wait.wantWrite = write;
    platform::WaitSockets(&wait, 1, 100);
    return !stopping_;
  }
  void Serve() {
    while (!stopping_) {
      if (!Await(listener_, false)) return;
      Socket socket = platform::Accept(listener_);
      if (socket == NoSocket) continue;
      ++connections;
      std::string error;
      auto session = platform::TlsSession::Server(*config_, socket, leaf_, &error);
      if (session != nullptr) Converse(session.get(), socket);
      platform::CloseHandle(socket);
    }
  }
  void Converse(platform::TlsSession* session, Socket socket) {
    for (;;) {
      platform::TlsStep step = session->Handshake();
      if (step == platform::TlsStep::Done) break;
      if (step == platform::TlsStep::Failed ||
          !Await(socket, step == platform::TlsStep::WantWrite)) {
        return;
      }
    }
    for (int answered = 0;; ++answered) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        char buffer[platform::TlsRecordPlaintextSize];
        int got = session->Receive(buffer, sizeof buffer);
        if (got > 0) {
          head.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || platform::LastError() != EAGAIN || !Await(socket, false)) {
          return;
        }
      }
      ++requests;
      if (answered == 1) return;  // the close that crosses the request
      std::string response = close_ == OriginClose::Crossing
                                 ? "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer"
                                 : "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close";
      std::size_t sent = 0;
      while (sent < response.size()) {
        std::size_t piece = response.size() - sent;
        if (pieceSize != 0) piece = std::min(piece, pieceSize);
        int n = session->Send(response.data() + sent, static_cast<int>(piece));
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (platform::LastError() != EAGAIN || !Await(socket, true)) {
          return;
        }
      }
      if (close_ == OriginClose::WithCloseNotify) session->Close();
      if (close_ != OriginClose::Crossing) return;
    }
  }

  const OriginClose close_;
  std::unique_ptr<platform::CertificateAuthority> authority_;
  std::shared_ptr<const platform::TlsIdentity> leaf_;
  std::unique_ptr<platform::TlsServerConfig> config_;
  Socket listener_ = NoSocket;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A pooled TLS connection that the origin closes as the next request reaches
// it follows the retry rule of any reused connection: the GET goes again,
// once, on a new connection (with a new handshake), and the client sees only
// the answer.
TEST(HttpsRetryTest, AGetOnAReusedTlsConnectionThatClosedGoesAgainOnANewOne) {
  RunningProxy proxy;
  ClosingTlsOrigin origin;
  ASSERT_TRUE(origin.Start(proxy.directory));
  ASSERT_TRUE(proxy.Start({"-w1", "-T" + origin.caFile})) << proxy.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(origin.port) + "/again";
  const std::string answer =
      Signed("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer", TestSigningKey);
  EXPECT_EQ(KeptAlive(proxy.fetchPort, Get11(url), "answer"), answer);
  EXPECT_EQ(KeptAlive(proxy.fetchPort, Get11(url), "answer"), answer);
  EXPECT_EQ(origin.connections, 2) << "the pooled connection, then a new one";
  EXPECT_EQ(origin.requests, 3) << "the second GET went twice";
}

// What a client inside an interception received, and how its stream ended.
struct InterceptedEnd {
  std::string received;
  bool closeNotify = false;
};

// Waits up to WaitMs for the socket to become readable or writable.
bool AwaitSocket(Socket socket, bool write) {
  platform::SocketWait wait;
  wait.socket = socket;
  wait.wantRead = !write;
  wait.wantWrite = write;
  return platform::WaitSockets(&wait, 1, WaitMs) > 0;
}

// A client of the proxy's interception on the TLS layer: CONNECT to the
// origin's port, a handshake that trusts `caFile`, one GET of `path`, and
// everything until the stream's end.
InterceptedEnd FetchIntercepted(std::uint16_t proxyPort, std::uint16_t originPort,
                                const std::string& caFile, const std::string& path) {
  InterceptedEnd end;
  Socket socket = ConnectLoopback(proxyPort);
  if (socket == NoSocket) return end;
  const std::string authority = "127.0.0.1:" + std::to_string(originPort);
  std::string error;
  auto config = platform::TlsClientConfig::Create(caFile, &error);
  std::unique_ptr<platform::TlsSession> session;
  if (config != nullptr &&
      SendAll(socket, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n") &&
      ReceiveUntil(socket, "\r\n\r\n", WaitMs).rfind("HTTP/1.1 200 ", 0) == 0) {
    session = platform::TlsSession::Client(*config, socket, "127.0.0.1", "", &error);
  }
  for (platform::TlsStep step = platform::TlsStep::WantWrite; session != nullptr;) {
    step = session->Handshake();
    if (step == platform::TlsStep::Done) break;
    if (step == platform::TlsStep::Failed ||
        !AwaitSocket(socket, step == platform::TlsStep::WantWrite)) {
      session.reset();
    }
  }
  const std::string request = Get11(path);
  if (session != nullptr && session->Send(request.data(), static_cast<int>(request.size())) ==
                                static_cast<int>(request.size())) {
    for (;;) {
      char buffer[platform::TlsRecordPlaintextSize];
      int got = session->Receive(buffer, sizeof buffer);
      if (got > 0) {
        end.received.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0) {
        end.closeNotify = session->EndedWithCloseNotify();
        break;
      } else if (platform::LastError() != EAGAIN ||
                 !AwaitSocket(socket, session->WantsWritable())) {
        break;
      }
    }
  }
  session.reset();
  platform::CloseHandle(socket);
  return end;
}

// A body that runs until the close is whole over TLS only when close_notify
// ends it: without it the stream may have been cut on the way, so the
// client gets what came but the recording is not replayed as whole (its
// access-log line says the origin closed), as for any cut response; and a
// client inside an interception sees its own stream end without
// close_notify too.
TEST(HttpsCloseTest, OnlyCloseNotifyEndsABodyThatRunsUntilTheClose) {
  struct Case {
    OriginClose close;
    const char* recordingReason;
    bool interceptedWhole;
  };
  const Case cases[] = {{OriginClose::WithCloseNotify, " -", true},
                        {OriginClose::WithoutCloseNotify, " origin-closed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordingReason);
    RunningProxy proxy;
    ClosingTlsOrigin origin(c.close);
    ASSERT_TRUE(origin.Start(proxy.directory));
    const std::string log = proxy.directory + "/access.log";
    const std::string state = proxy.directory + "/state";
    ASSERT_TRUE(proxy.Start(
        {"-w1", "-T" + origin.caFile, "-l" + log, "-Lextended", "-M" + std::to_string(origin.port)},
        {"STATE_DIRECTORY=" + state}))
        << proxy.Output();
    const std::string url = "https://127.0.0.1:" + std::to_string(origin.port) + "/stream";
    Exchange fetched = Fetch(proxy.fetchPort, Get11(url));
    EXPECT_TRUE(fetched.closed);
    EXPECT_EQ(
        fetched.received,
        Signed("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the close", TestSigningKey));
    std::vector<std::string> lines = AwaitFileLines(log, 1, WaitMs);
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_EQ(line.substr(line.size() - std::string(c.recordingReason).size()), c.recordingReason)
        << line;
    if (c.close == OriginClose::WithCloseNotify) {
      EXPECT_EQ(Fetch(proxy.replayPort, GetRequest(url)).received, fetched.received);
    }
    InterceptedEnd intercepted =
        FetchIntercepted(proxy.fetchPort, origin.port, state + "/ca-certificate.pem", "/stream");
    EXPECT_NE(intercepted.received.find("\r\n\r\nuntil the close"), std::string::npos)
        << intercepted.received;
    EXPECT_EQ(intercepted.closeNotify, c.interceptedWhole);
  }
}

// A response in many small records that reach the proxy in one or two
// segments, after which the origin is silent (the connection kept alive):
// the records one receive took beyond the first are relayed without the
// socket ever becoming readable again.
TEST(HttpsRecordsTest, ARecordPerByteSentAtOnceIsRelayedWhole) {
  RunningProxy proxy;
  ClosingTlsOrigin origin;
  origin.pieceSize = 1;
  ASSERT_TRUE(origin.Start(proxy.directory));
  ASSERT_TRUE(proxy.Start({"-w1", "-T" + origin.caFile})) << proxy.Output();
  const std::string url = "https://127.0.0.1:" + std::to_string(origin.port) + "/pieces";
  const std::string answer =
      Signed("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nanswer", TestSigningKey);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(KeptAlive(proxy.fetchPort, Get11(url + std::to_string(i)), "answer"), answer) << i;
  }
}

constexpr const char* Tinyproxy = "/usr/bin/tinyproxy";

// tinyproxy on a free loopback port, with the configuration's extra lines.
bool StartTinyproxy(const std::string& directory, const std::string& extra, ProxyProcess* process,
                    std::uint16_t* port) {
  *port = FreeLoopbackPort();
  if (*port == 0) return false;
  const std::string configuration = directory + "/tinyproxy-" + std::to_string(*port) + ".conf";
  {
    std::ofstream out(configuration);
    out << "Port " << *port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\n"
        << "MaxClients 20\nLogLevel Error\n"
        << extra;
  }
  return process->StartProgram(Tinyproxy, {"-d", "-c", configuration}) &&
         WaitForLoopbackPort(*port, 10000);
}

// Through an upstream proxy (-P) the TLS goes inside a tunnel that the
// upstream proxy opens to the origin: fetched, recorded and replayed as
// without one. An upstream proxy that refuses the tunnel gets its refusal
// named on the 502 page, and nothing is recorded.
TEST_F(HttpsFetchTest, ThroughAnUpstreamProxysTunnel) {
  if (!std::ifstream(Tinyproxy).good()) GTEST_SKIP() << "tinyproxy is not installed";
  const std::string url = origins.Url(TlsOriginKind::Good, "/small.txt");
  const std::string request = "GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n";

  RunningProxy proxy;  // its directory also holds tinyproxy's configurations
  ProxyProcess upstream;
  std::uint16_t upstreamPort = 0;
  ASSERT_TRUE(StartTinyproxy(proxy.directory, "", &upstream, &upstreamPort)) << upstream.Output();
  ASSERT_TRUE(proxy.Start({"-T" + origins.CaFile(), "-P127.0.0.1:" + std::to_string(upstreamPort)}))
      << proxy.Output();
  Exchange fetched = Fetch(proxy.fetchPort, request);
  ASSERT_EQ(fetched.received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << fetched.received;
  EXPECT_EQ(fetched.received.substr(fetched.received.size() - 15), "hello over tls\n");
  std::string recorded = proxy.RecordedBytes();
  EXPECT_EQ(fetched.received, Signed(recorded, TestSigningKey));
  EXPECT_EQ(Fetch(proxy.replayPort, request).received, fetched.received);

  RunningProxy refused;
  ProxyProcess refusing;
  std::uint16_t refusingPort = 0;
  ASSERT_TRUE(StartTinyproxy(refused.directory, "ConnectPort 443\n", &refusing, &refusingPort))
      << refusing.Output();
  ASSERT_TRUE(
      refused.Start({"-T" + origins.CaFile(), "-P127.0.0.1:" + std::to_string(refusingPort)}))
      << refused.Output();
  Exchange page = Fetch(refused.fetchPort, request);
  EXPECT_TRUE(page.closed);
  EXPECT_EQ(page.received.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u) << page.received;
  EXPECT_NE(page.received.find("Upstream proxy did not open a tunnel (HTTP/1."), std::string::npos)
      << page.received;
  EXPECT_EQ(refused.RecordedBytes(), "");
}

// Trust anchors that cannot be read fail the start, before anything
// listens, rather than fetch https with another trust than the one asked.
TEST(HttpsTrustFileTest, AnUnreadableTrustFileFailsTheStart) {
  RunningProxy scratch;  // its private directory only
  const std::string missing = scratch.directory + "/missing.pem";
  const std::string notPem = scratch.directory + "/not.pem";
  ASSERT_TRUE(std::ofstream(notPem) << "no certificate here\n");
  for (const std::string& file : {missing, notPem}) {
    SCOPED_TRACE(file);
    std::uint16_t port = FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-n", "-p" + std::to_string(port), "-T" + file},
                            {"TMPDIR=" + scratch.directory}));
    EXPECT_NE(proxy.WaitExit(WaitMs), 0) << proxy.Output();
    std::string output = proxy.Output();
    std::size_t reason =
        output.find("error 107 EventMessage: Unable to read the trust anchors " + file + " : ");
    EXPECT_NE(reason, std::string::npos) << output;
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
  }
}

}  // namespace
}  // namespace inetproxy
