// The TLS layer on real loopback connections: certificates of a generated
// root verified (and refused, with the reason), resumption, bulk data with
// partial writes, small records read one at a time on readiness alone, the
// peer's close, the authority's PEM forms, and the openssl programs on the
// other end for ALPN and for a certificate that is not ours.
#include "platform/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"

namespace inetproxy {
namespace {

using platform::CertificateAuthority;
using platform::NoSocket;
using platform::Socket;
using platform::SocketWait;
using platform::TlsClientConfig;
using platform::TlsFailure;
using platform::TlsIdentity;
using platform::TlsServerConfig;
using platform::TlsSession;
using platform::TlsStep;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t Day = 24 * 60 * 60;
// Long enough for a handshake or a transfer on a loaded machine; a correct
// layer finishes as soon as the bytes have gone.
constexpr int LimitMs = 20000;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// A private directory for PEM files, removed with what is in it.
struct TempFolder {
  TempFolder() {
    std::string pattern = platform::TempDirectory() + "/tls-test-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
    EXPECT_FALSE(path.empty());
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string file = path + "/" + name;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }
  std::string path;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SocketWait WaitFor(Socket socket, bool writable) {
  SocketWait wait;
  wait.socket = socket;
  wait.wantRead = !writable;
  wait.wantWrite = writable;
  return wait;
}

bool Final(TlsStep step) {
  return step == TlsStep::Done || step == TlsStep::Failed;
}

// Two sessions on the two ends of one loopback connection.
struct TlsPair {
  testing::LoopbackPair sockets;
  std::unique_ptr<TlsSession> client;
  std::unique_ptr<TlsSession> server;
  TlsStep clientStep = TlsStep::WantWrite;
  TlsStep serverStep = TlsStep::WantRead;

  TlsPair(const TlsClientConfig& clientConfig, std::string_view host, std::string_view resumeKey,
          const TlsServerConfig& serverConfig, std::shared_ptr<const TlsIdentity> identity) {
    EXPECT_TRUE(sockets.connected);
    std::string error;
    client = TlsSession::Client(clientConfig, sockets.a, host, resumeKey, &error);
    EXPECT_NE(client, nullptr) << error;
    server = TlsSession::Server(serverConfig, sockets.b, std::move(identity), &error);
    EXPECT_NE(server, nullptr) << error;
  }

  // Moves both handshakes on until the client's has ended and the server's
  // has too (or the client failed, after which the server may wait for
  // nothing). False when the time ran out first.
  bool Handshake() {
    if (client == nullptr || server == nullptr) return false;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
    for (;;) {
      if (!Final(clientStep)) clientStep = client->Handshake();
      if (!Final(serverStep)) serverStep = server->Handshake();
      if (Final(clientStep) && (Final(serverStep) || clientStep == TlsStep::Failed)) return true;
      if (RemainingMs(deadline) == 0) return false;
      std::vector<SocketWait> waits;
      if (!Final(clientStep)) waits.push_back(WaitFor(sockets.a, clientStep == TlsStep::WantWrite));
      if (!Final(serverStep)) waits.push_back(WaitFor(sockets.b, serverStep == TlsStep::WantWrite));
      platform::WaitSockets(waits.data(), static_cast<int>(waits.size()),
                            std::min(100, RemainingMs(deadline)));
    }
  }
};

// One side of a transfer: what it still has to send and what it received.
struct Flow {
  TlsSession* session;
  Socket socket;
  std::string toSend;
  std::size_t sent = 0;
  std::string received;
  int partialSends = 0;
  bool ended = false;
};

// Sends each flow's bytes to the other while receiving, until both have
// received `expected` bytes each; waits on the sockets as the sessions ask.
bool Exchange(Flow* one, Flow* two, std::size_t expected) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
  std::vector<char> buffer(platform::TlsRecordPlaintextSize);
  while (one->received.size() < expected || two->received.size() < expected) {
    if (RemainingMs(deadline) == 0) {
      ADD_FAILURE() << "sent " << one->sent << " and " << two->sent << ", received "
                    << one->received.size() << " and " << two->received.size();
      return false;
    }
    std::vector<SocketWait> waits;
    for (Flow* flow : {one, two}) {
      bool wantWrite = false;
      if (flow->sent < flow->toSend.size()) {
        int offered =
            static_cast<int>(std::min<std::size_t>(flow->toSend.size() - flow->sent, 256 * 1024));
        int sent = flow->session->Send(flow->toSend.data() + flow->sent, offered);
        if (sent > 0) {
          if (sent < offered) ++flow->partialSends;
          flow->sent += static_cast<std::size_t>(sent);
        } else if (platform::LastError() != EAGAIN) {
          ADD_FAILURE() << "send failed: " << platform::LastError();
          return false;
        } else {
          wantWrite = flow->session->WantsWritable();
        }
      }
      int got = flow->session->Receive(buffer.data(), static_cast<int>(buffer.size()));
      if (got > 0) {
        flow->received.append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0) {
        flow->ended = true;
      } else if (platform::LastError() != EAGAIN) {
        ADD_FAILURE() << "receive failed: " << platform::LastError();
        return false;
      }
      SocketWait wait = WaitFor(flow->socket, false);
      wait.wantWrite = wantWrite || flow->session->WantsWritable();
      waits.push_back(wait);
    }
    platform::WaitSockets(waits.data(), static_cast<int>(waits.size()),
                          std::min(50, RemainingMs(deadline)));
  }
  return true;
}

// Receives on `session` until it reads the end or `count` bytes came;
// -1 on failure or time-out, else the bytes it got.
std::string ReceiveUntilEnd(TlsSession* session, Socket socket, bool* ended,
                            std::size_t count = 1 << 20) {
  *ended = false;
  std::string got;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
  std::vector<char> buffer(platform::TlsRecordPlaintextSize);
  while (got.size() < count && RemainingMs(deadline) > 0) {
    int n = session->Receive(buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      got.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      *ended = true;
      break;
    }
    if (platform::LastError() != EAGAIN) break;
    SocketWait wait = WaitFor(socket, session->WantsWritable());
    platform::WaitSockets(&wait, 1, std::min(100, RemainingMs(deadline)));
  }
  return got;
}

// What every case needs: a root, its PEM as the client's extra anchors, the
// configurations.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    authority = CertificateAuthority::Generate("Test Proxy Root", Now(), &error);
    ASSERT_NE(authority, nullptr) << error;
    anchors = folder.Write("root.pem", authority->CertificatePem());
    clientConfig = TlsClientConfig::Create(anchors, &error);
    ASSERT_NE(clientConfig, nullptr) << error;
    serverConfig = TlsServerConfig::Create(&error);
    ASSERT_NE(serverConfig, nullptr) << error;
  }

  std::shared_ptr<const TlsIdentity> Leaf(const std::string& host, std::int64_t now = Now(),
                                          const CertificateAuthority* by = nullptr) {
    std::string error;
    auto leaf = (by != nullptr ? by : authority.get())->MintLeaf(host, now, 30 * Day, &error);
    EXPECT_NE(leaf, nullptr) << error;
    return leaf;
  }

  TempFolder folder;
  std::unique_ptr<CertificateAuthority> authority;
  std::string anchors;
  std::unique_ptr<TlsClientConfig> clientConfig;
  std::unique_ptr<TlsServerConfig> serverConfig;
};

TEST_F(TlsTest, ALeafOfTheRootVerifiesForItsNameOrAddress) {
  struct Case {
    const char* leafHost;
    const char* clientHost;
  } cases[] = {
      {"proxy.test", "proxy.test"}, {"Mixed-Case.Proxy.test", "mixed-case.proxy.TEST"},
      {"127.0.0.1", "127.0.0.1"},   {"::1", "::1"},
      {"[::1]", "0:0:0::1"},
  };
  for (const Case& c : cases) {
    TlsPair pair(*clientConfig, c.clientHost, "", *serverConfig, Leaf(c.leafHost));
    ASSERT_TRUE(pair.Handshake()) << c.leafHost;
    EXPECT_EQ(pair.clientStep, TlsStep::Done) << c.leafHost << ": " << pair.client->detail();
    EXPECT_EQ(pair.serverStep, TlsStep::Done) << c.leafHost << ": " << pair.server->detail();
    EXPECT_EQ(pair.client->failure(), TlsFailure::None) << c.leafHost;
    EXPECT_FALSE(pair.client->resumed()) << c.leafHost;
  }
}

TEST_F(TlsTest, AFailedVerificationSaysWhy) {
  std::string error;
  auto stranger = CertificateAuthority::Generate("Somebody Else", Now(), &error);
  ASSERT_NE(stranger, nullptr) << error;
  auto systemOnly = TlsClientConfig::Create("", &error);
  ASSERT_NE(systemOnly, nullptr) << error;
  struct Case {
    const char* label;
    std::shared_ptr<const TlsIdentity> leaf;
    const TlsClientConfig* config;
    const char* clientHost;
    TlsFailure expected;
  } cases[] = {
      {"another name", Leaf("other.test"), clientConfig.get(), "proxy.test", TlsFailure::WrongName},
      {"a wildcard-looking host", Leaf("proxy.test"), clientConfig.get(), "a.proxy.test",
       TlsFailure::WrongName},
      {"another address", Leaf("127.0.0.2"), clientConfig.get(), "127.0.0.1",
       TlsFailure::WrongName},
      {"a name for an address", Leaf("localhost"), clientConfig.get(), "127.0.0.1",
       TlsFailure::WrongName},
      {"expired", Leaf("proxy.test", Now() - 90 * Day), clientConfig.get(), "proxy.test",
       TlsFailure::Expired},
      {"not yet valid", Leaf("proxy.test", Now() + 2 * Day), clientConfig.get(), "proxy.test",
       TlsFailure::NotYetValid},
      {"an untrusted root", Leaf("proxy.test", Now(), stranger.get()), clientConfig.get(),
       "proxy.test", TlsFailure::UnknownIssuer},
      {"the system's anchors only", Leaf("proxy.test"), systemOnly.get(), "proxy.test",
       TlsFailure::UnknownIssuer},
  };
  for (const Case& c : cases) {
    TlsPair pair(*c.config, c.clientHost, "proxy.test:443", *serverConfig, c.leaf);
    ASSERT_TRUE(pair.Handshake()) << c.label;
    EXPECT_EQ(pair.clientStep, TlsStep::Failed) << c.label;
    EXPECT_EQ(pair.client->failure(), c.expected)
        << c.label << ": " << platform::TlsFailureText(pair.client->failure()) << " ("
        << pair.client->detail() << ")";
    EXPECT_FALSE(pair.client->detail().empty()) << c.label;
    // Once failed, it stays failed.
    EXPECT_EQ(pair.client->Handshake(), TlsStep::Failed) << c.label;
  }
}

TEST_F(TlsTest, AHandshakeWithAPeerThatLeavesOrSpeaksNoTlsSaysSo) {
  enum class Peer { Closes, Resets, AnswersInPlainHttp, AsksInPlainHttp };
  struct Case {
    const char* label;
    Peer peer;
    TlsFailure expected;
  } cases[] = {
      {"the server closes", Peer::Closes, TlsFailure::PeerClosed},
      {"the server resets", Peer::Resets, TlsFailure::PeerClosed},
      {"the server answers in plain HTTP", Peer::AnswersInPlainHttp, TlsFailure::Protocol},
      {"a client asks in plain HTTP", Peer::AsksInPlainHttp, TlsFailure::Protocol},
  };
  for (const Case& c : cases) {
    testing::LoopbackPair sockets;
    ASSERT_TRUE(sockets.connected);
    std::string error;
    bool serverSide = c.peer == Peer::AsksInPlainHttp;
    std::unique_ptr<TlsSession> session =
        serverSide ? TlsSession::Server(*serverConfig, sockets.a, Leaf("proxy.test"), &error)
                   : TlsSession::Client(*clientConfig, sockets.a, "proxy.test", "", &error);
    ASSERT_NE(session, nullptr) << error;
    switch (c.peer) {
      case Peer::Closes:
        platform::CloseHandle(sockets.b);
        sockets.b = NoSocket;
        break;
      case Peer::Resets:
        platform::AbortConnection(sockets.b);
        sockets.b = NoSocket;
        break;
      case Peer::AnswersInPlainHttp:
        ASSERT_TRUE(testing::SendAll(sockets.b, "HTTP/1.1 400 Bad Request\r\n\r\n"));
        break;
      case Peer::AsksInPlainHttp:
        ASSERT_TRUE(testing::SendAll(sockets.b, "GET / HTTP/1.1\r\nHost: proxy.test\r\n\r\n"));
        break;
    }
    TlsStep step = TlsStep::WantWrite;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
    while (!Final(step) && RemainingMs(deadline) > 0) {
      step = session->Handshake();
      SocketWait wait = WaitFor(sockets.a, step == TlsStep::WantWrite);
      if (!Final(step)) platform::WaitSockets(&wait, 1, std::min(100, RemainingMs(deadline)));
    }
    EXPECT_EQ(step, TlsStep::Failed) << c.label;
    EXPECT_EQ(session->failure(), c.expected)
        << c.label << ": " << platform::TlsFailureText(session->failure()) << " ("
        << session->detail() << ")";
    EXPECT_FALSE(session->detail().empty()) << c.label;
  }
}

TEST_F(TlsTest, TheSecondSessionToAnOriginResumesAndAnotherOriginDoesNot) {
  auto leaf = Leaf("proxy.test");
  struct Case {
    const char* resumeKey;
    bool resumes;
  } cases[] = {
      {"proxy.test:443", false},  // nothing cached yet
      {"proxy.test:443", true},
      {"proxy.test:443", true},  // tickets of a resumed session resume too
      {"proxy.test:8443", false},
      {"", false},  // no key: nothing offered, nothing kept
  };
  int turn = 0;
  for (const Case& c : cases) {
    TlsPair pair(*clientConfig, "proxy.test", c.resumeKey, *serverConfig, leaf);
    ASSERT_TRUE(pair.Handshake()) << turn;
    ASSERT_EQ(pair.clientStep, TlsStep::Done) << turn << ": " << pair.client->detail();
    EXPECT_EQ(pair.client->resumed(), c.resumes) << turn;
    EXPECT_EQ(pair.server->resumed(), c.resumes) << turn;
    // TLS 1.3 tickets come after the handshake: a read takes them in.
    ASSERT_EQ(pair.server->Send("x", 1), 1);
    bool ended = false;
    EXPECT_EQ(ReceiveUntilEnd(pair.client.get(), pair.sockets.a, &ended, 1), "x") << turn;
    ++turn;
  }
}

TEST_F(TlsTest, ThreadsShareTheConfigurationsTheCacheAndTheAuthority) {
  constexpr int Threads = 4;
  constexpr int Rounds = 6;
  std::vector<int> done(Threads, 0);
  std::vector<int> resumed(Threads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < Rounds; ++round) {
        std::string error;
        auto leaf = authority->MintLeaf("proxy.test", Now(), Day, &error);
        if (leaf == nullptr) return;
        TlsPair pair(*clientConfig, "proxy.test", round % 2 == 0 ? "proxy.test:443" : "other:443",
                     *serverConfig, leaf);
        if (!pair.Handshake() || pair.clientStep != TlsStep::Done) continue;
        ++done[t];
        if (pair.client->resumed()) ++resumed[t];
        bool ended = false;
        if (pair.server->Send("x", 1) == 1) {
          ReceiveUntilEnd(pair.client.get(), pair.sockets.a, &ended, 1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  int resumedTotal = 0;
  for (int t = 0; t < Threads; ++t) {
    EXPECT_EQ(done[t], Rounds) << t;
    resumedTotal += resumed[t];
  }
  EXPECT_GT(resumedTotal, 0);
}

TEST_F(TlsTest, MegabytesGoBothWaysThroughPartialWritesAndCloseNotifyReadsAsTheEnd) {
  TlsPair pair(*clientConfig, "proxy.test", "", *serverConfig, Leaf("proxy.test"));
  ASSERT_TRUE(pair.Handshake());
  ASSERT_EQ(pair.clientStep, TlsStep::Done) << pair.client->detail();
  ASSERT_EQ(pair.serverStep, TlsStep::Done) << pair.server->detail();
  for (Socket socket : {pair.sockets.a, pair.sockets.b}) {
    // A receive buffer smaller than a record would leave the window shut
    // for the kernel's probes to reopen; a small send buffer is enough.
    ASSERT_TRUE(platform::SetSendBufferSize(socket, 4096));
  }
  constexpr std::size_t Size = 4 * 1024 * 1024 + 123;
  Flow client{pair.client.get(), pair.sockets.a, std::string(Size, '\0'), 0, {}, 0, false};
  Flow server{pair.server.get(), pair.sockets.b, std::string(Size, '\0'), 0, {}, 0, false};
  for (std::size_t i = 0; i < Size; ++i) {
    client.toSend[i] = static_cast<char>(i * 7 + i / 4096);
    server.toSend[i] = static_cast<char>(i * 13 + 1);
  }
  ASSERT_TRUE(Exchange(&client, &server, Size));
  EXPECT_TRUE(server.received == client.toSend);
  EXPECT_TRUE(client.received == server.toSend);
  EXPECT_GT(client.partialSends + server.partialSends, 0);

  pair.client->Close();
  pair.client->Close();  // once only
  bool ended = false;
  EXPECT_EQ(ReceiveUntilEnd(pair.server.get(), pair.sockets.b, &ended), "");
  EXPECT_TRUE(ended);
  EXPECT_EQ(pair.server->Receive(server.toSend.data(), 10), 0);  // and stays at the end
  // The other way is still open until the server closes too.
  ASSERT_EQ(pair.server->Send("last", 4), 4);
  pair.server->Close();
  EXPECT_EQ(ReceiveUntilEnd(pair.client.get(), pair.sockets.a, &ended), "last");
  EXPECT_TRUE(ended);
}

TEST_F(TlsTest, AnEndOfStreamWithoutCloseNotifyReadsAsTheEndAndAResetAsItsError) {
  for (bool reset : {false, true}) {
    TlsPair pair(*clientConfig, "proxy.test", "", *serverConfig, Leaf("proxy.test"));
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(pair.clientStep, TlsStep::Done) << pair.client->detail();
    if (reset) {
      // Unread bytes make the close a reset.
      ASSERT_EQ(pair.client->Send("unread", 6), 6);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      platform::AbortConnection(pair.sockets.b);
    } else {
      platform::CloseHandle(pair.sockets.b);
    }
    pair.sockets.b = NoSocket;
    bool ended = false;
    EXPECT_EQ(ReceiveUntilEnd(pair.client.get(), pair.sockets.a, &ended), "") << reset;
    if (reset) {
      EXPECT_FALSE(ended);
      EXPECT_EQ(platform::LastError(), ECONNRESET);
    } else {
      EXPECT_TRUE(ended);
    }
  }
}

TEST_F(TlsTest, EachReadTakesOneRecordAndReadinessOrHasBufferedFindsEveryByte) {
  // Many small records arrive in few segments, which one receive takes at
  // once; records of the largest size come split across receives.
  struct Case {
    int records;
    int size;
  };
  for (Case test : {Case{300, 7}, Case{24, platform::TlsRecordPlaintextSize}}) {
    SCOPED_TRACE(test.size);
    TlsPair pair(*clientConfig, "proxy.test", "", *serverConfig, Leaf("proxy.test"));
    ASSERT_TRUE(pair.Handshake());
    ASSERT_EQ(pair.serverStep, TlsStep::Done) << pair.server->detail();
    std::string expected;
    std::string record(static_cast<std::size_t>(test.size), 'x');
    std::string received;
    std::vector<char> buffer(platform::TlsRecordPlaintextSize);
    bool sawBuffered = false;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
    int sent = 0;
    // A level-triggered loop reads when the socket says so or the session
    // holds a whole record: nothing else would ever announce the rest.
    while (received.size() < expected.size() || sent < test.records) {
      while (sent < test.records) {
        char label[16];
        std::snprintf(label, sizeof label, "r%05d:", sent % 100000);
        record.replace(0, std::min<std::size_t>(7, record.size()), label,
                       std::min<std::size_t>(7, record.size()));
        int n = pair.server->Send(record.data(), static_cast<int>(record.size()));
        if (n < 0) {
          ASSERT_EQ(platform::LastError(), EAGAIN);
          break;
        }
        ASSERT_EQ(n, static_cast<int>(record.size())) << sent;
        expected += record;
        ++sent;
      }
      if (!pair.client->HasBuffered()) {
        SocketWait wait = WaitFor(pair.sockets.a, false);
        int ready = platform::WaitSockets(&wait, 1, std::min(2000, RemainingMs(deadline)));
        ASSERT_EQ(ready, 1) << "the socket fell silent with " << received.size() << " of "
                            << expected.size() << " bytes read";
      } else {
        sawBuffered = true;
        EXPECT_TRUE(pair.client->HoldsReceived());
      }
      int got = pair.client->Receive(buffer.data(), static_cast<int>(buffer.size()));
      if (got < 0) {
        ASSERT_EQ(platform::LastError(), EAGAIN);
        continue;
      }
      ASSERT_GT(got, 0);
      EXPECT_LE(got, test.size);
      received.append(buffer.data(), static_cast<std::size_t>(got));
    }
    EXPECT_EQ(received, expected);
    EXPECT_FALSE(pair.client->HasBuffered());
    EXPECT_FALSE(pair.client->HoldsReceived());
    if (test.size < 100) {
      EXPECT_TRUE(sawBuffered) << "no receive took more than one record";
    }
  }
}

TEST_F(TlsTest, TheAuthorityComesBackFromItsPemAndRefusesAKeyNotItsOwn) {
  std::string certificate = authority->CertificatePem();
  std::string key = authority->KeyPem();
  EXPECT_EQ(certificate.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);

  std::string error;
  auto restored = CertificateAuthority::FromPem(certificate, key, &error);
  ASSERT_NE(restored, nullptr) << error;
  EXPECT_EQ(restored->CertificatePem(), certificate);
  // The root as written: a P-256 authority for leaves only, with a long
  // random serial.
  {
    BIO* text = BIO_new_mem_buf(certificate.data(), static_cast<int>(certificate.size()));
    X509* root = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(X509_check_ca(root), 1);
    EXPECT_EQ(X509_get_pathlen(root), 0);
    for (int nid : {NID_basic_constraints, NID_key_usage}) {
      X509_EXTENSION* extension = X509_get_ext(root, X509_get_ext_by_NID(root, nid, -1));
      ASSERT_NE(extension, nullptr) << nid;
      EXPECT_EQ(X509_EXTENSION_get_critical(extension), 1) << nid;
    }
    EXPECT_EQ(X509_get_key_usage(root), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
    EXPECT_NE(X509_get0_subject_key_id(root), nullptr);
    EXPECT_NE(X509_get0_authority_key_id(root), nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(root)), 256);
    EXPECT_EQ(ASN1_STRING_length(X509_get0_serialNumber(root)), 16);
    X509_free(root);
  }
  // Leaves of the restored authority are trusted through the original's
  // certificate.
  TlsPair pair(*clientConfig, "proxy.test", "", *serverConfig,
               Leaf("proxy.test", Now(), restored.get()));
  ASSERT_TRUE(pair.Handshake());
  EXPECT_EQ(pair.clientStep, TlsStep::Done) << pair.client->detail();

  auto other = CertificateAuthority::Generate("Other", Now(), &error);
  ASSERT_NE(other, nullptr) << error;
  struct Case {
    const char* label;
    std::string certificate;
    std::string key;
  } cases[] = {
      {"another key", certificate, other->KeyPem()},
      {"no certificate", "not a certificate", key},
      {"no key", certificate, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
  };
  for (const Case& c : cases) {
    error.clear();
    EXPECT_EQ(CertificateAuthority::FromPem(c.certificate, c.key, &error), nullptr) << c.label;
    EXPECT_FALSE(error.empty()) << c.label;
    // No key material in the reason.
    EXPECT_EQ(error.find("PRIVATE"), std::string::npos) << c.label << ": " << error;
    EXPECT_EQ(error.find(c.key.substr(28, 16)), std::string::npos) << c.label << ": " << error;
  }
}

TEST_F(TlsTest, AHostThatIsNoNameIsRefusedALeaf) {
  for (const char* host :
       {"", "a b.test", "evil.test,DNS:bank.test", "x\n.test", "\xc3\xa9.test"}) {
    std::string error;
    EXPECT_EQ(authority->MintLeaf(host, Now(), Day, &error), nullptr) << host;
    EXPECT_FALSE(error.empty()) << host;
  }
  std::string error;
  EXPECT_EQ(authority->MintLeaf("proxy.test", Now(), 0, &error), nullptr);
}

// ---------------------------------------------------------------------------
// The openssl programs on the other end.

// Runs `command` under sh with its standard output joined to its standard
// error, which the runner reads.
testing::ChildProcess* StartShell(const std::string& command) {
  return testing::StartChild("/bin/sh", {"-c", "exec " + command + " 1>&2"}, {});
}

// What the child writes until it ends or `marker` appears or the time runs
// out.
std::string OutputUntil(testing::ChildProcess* child, const std::string& marker, int ms) {
  std::string output;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (RemainingMs(deadline) > 0 &&
         (marker.empty() || output.find(marker) == std::string::npos)) {
    if (testing::ReadChildOutput(child, &output, std::min(200, RemainingMs(deadline))) < 0) break;
  }
  return output;
}

// The certificates in PEM text, in order.
std::vector<X509*> CertificatesIn(const std::string& text) {
  std::vector<X509*> found;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    found.push_back(certificate);
  }
  BIO_free(bio);
  return found;
}

TEST_F(TlsTest, OpensslsClientGetsHttp11ByAlpnAndAVerifiedLeafOfTheRoot) {
  struct Case {
    const char* offered;
    const char* expected;
  } cases[] = {
      {"h2,http/1.1", "ALPN protocol: http/1.1"},
      {"h2", "No ALPN negotiated"},
  };
  std::int64_t now = Now();
  std::string error;
  auto leaf = authority->MintLeaf("proxy.test", now, 7 * Day, &error);
  ASSERT_NE(leaf, nullptr) << error;
  for (const Case& c : cases) {
    std::uint16_t port = 0;
    Socket listener = testing::ListenLoopback(&port);
    ASSERT_NE(listener, NoSocket);
    testing::ChildProcess* child =
        StartShell("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                   " -servername proxy.test -verify_hostname proxy.test -verify_return_error "
                   "-showcerts -alpn " +
                   c.offered + " -CAfile '" + anchors + "'");
    ASSERT_NE(child, nullptr);
    SocketWait accept = WaitFor(listener, false);
    ASSERT_EQ(platform::WaitSockets(&accept, 1, LimitMs), 1);
    Socket socket = platform::Accept(listener);
    platform::CloseHandle(listener);
    ASSERT_NE(socket, NoSocket);
    auto session = TlsSession::Server(*serverConfig, socket, leaf, &error);
    ASSERT_NE(session, nullptr) << error;
    TlsStep step = TlsStep::WantRead;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
    while (!Final(step) && RemainingMs(deadline) > 0) {
      step = session->Handshake();
      SocketWait wait = WaitFor(socket, step == TlsStep::WantWrite);
      if (!Final(step)) platform::WaitSockets(&wait, 1, std::min(100, RemainingMs(deadline)));
    }
    EXPECT_EQ(step, TlsStep::Done) << c.offered << ": " << session->detail();
    std::string output = OutputUntil(child, c.expected, LimitMs);
    session->Close();
    output += OutputUntil(child, "", 2000);
    EXPECT_EQ(testing::WaitChild(child, 5000), 0) << output;
    testing::DestroyChild(child);
    platform::CloseHandle(socket);
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    EXPECT_NE(output.find("Verify return code: 0 (ok)"), std::string::npos) << output;

    // The chain as presented: the leaf, then the root.
    std::vector<X509*> chain = CertificatesIn(output);
    ASSERT_EQ(chain.size(), 2u) << output;
    X509* presented = chain[0];
    EXPECT_EQ(X509_check_ca(presented), 0);
    EXPECT_EQ(X509_check_host(presented, "proxy.test", 0, 0, nullptr), 1);
    EXPECT_EQ(X509_get_extended_key_usage(presented), static_cast<std::uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_key_usage(presented), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(ASN1_STRING_length(X509_get0_serialNumber(presented)), 16);
    int days = 0;
    int seconds = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(presented),
                             X509_get0_notAfter(presented)),
              1);
    EXPECT_EQ(days * Day + seconds, 7 * Day);
    ASN1_TIME* expectedStart = ASN1_TIME_set(nullptr, static_cast<std::time_t>(now - 3600));
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, expectedStart, X509_get0_notBefore(presented)), 1);
    ASN1_TIME_free(expectedStart);
    EXPECT_EQ(days * Day + seconds, 0);
    std::vector<X509*> root = CertificatesIn(authority->CertificatePem());
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(X509_cmp(chain[1], root[0]), 0);
    for (X509* certificate : chain) X509_free(certificate);
    X509_free(root[0]);
  }
}

// Makes a key and a self-signed certificate with the openssl program;
// false (with its output) when it failed.
bool MakeWithOpenssl(const std::string& arguments, const std::string& keyFile,
                     const std::string& certificateFile, std::string* output) {
  testing::ChildProcess* maker =
      StartShell("openssl req -x509 -nodes -days 2 " + arguments + " -keyout '" + keyFile +
                 "' -out '" + certificateFile + "'");
  if (maker == nullptr) return false;
  *output = OutputUntil(maker, "", LimitMs);
  int code = testing::WaitChild(maker, 5000);
  testing::DestroyChild(maker);
  return code == 0;
}

TEST_F(TlsTest, AnOperatorsRootOfAnyKeyTypeIssuesLeavesAndALeafIsNoRoot) {
  struct Case {
    const char* label;
    const char* arguments;
    bool isAuthority;
  } cases[] = {
      {"RSA", "-newkey rsa:2048 -subj /CN=Operator-RSA", true},
      {"Ed25519", "-newkey ed25519 -subj /CN=Operator-Ed25519", true},
      {"P-384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384 -subj /CN=Operator-P384", true},
      {"no authority", "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=leaf", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string key = folder.path + "/operator" + std::to_string(n) + ".key";
    std::string certificate = folder.path + "/operator" + std::to_string(n) + ".pem";
    ++n;
    std::string extensions = c.isAuthority ? " -addext basicConstraints=critical,CA:TRUE -addext "
                                             "keyUsage=critical,keyCertSign,cRLSign"
                                           : " -addext basicConstraints=critical,CA:FALSE";
    std::string output;
    ASSERT_TRUE(MakeWithOpenssl(c.arguments + extensions, key, certificate, &output))
        << c.label << ": " << output;
    std::string error;
    auto operatorRoot = CertificateAuthority::FromPem(ReadFile(certificate), ReadFile(key), &error);
    if (!c.isAuthority) {
      EXPECT_EQ(operatorRoot, nullptr) << c.label;
      EXPECT_NE(error.find("not a certificate authority"), std::string::npos) << error;
      continue;
    }
    ASSERT_NE(operatorRoot, nullptr) << c.label << ": " << error;
    auto config = TlsClientConfig::Create(certificate, &error);
    ASSERT_NE(config, nullptr) << error;
    TlsPair pair(*config, "proxy.test", "", *serverConfig,
                 Leaf("proxy.test", Now(), operatorRoot.get()));
    ASSERT_TRUE(pair.Handshake()) << c.label;
    EXPECT_EQ(pair.clientStep, TlsStep::Done) << c.label << ": " << pair.client->detail();
  }
}

TEST_F(TlsTest, OurClientVerifiesOpensslsServerOverTls12AndResumesItsSession) {
  // A certificate of openssl's own making, trusted as its own anchor.
  std::string key = folder.path + "/server-key.pem";
  std::string certificate = folder.path + "/server.pem";
  std::string made;
  ASSERT_TRUE(
      MakeWithOpenssl("-newkey ec -pkeyopt ec_paramgen_curve:P-256 -subj /CN=localhost"
                      " -addext subjectAltName=DNS:localhost",
                      key, certificate, &made))
      << made;

  std::string error;
  auto config = TlsClientConfig::Create(certificate, &error);
  ASSERT_NE(config, nullptr) << error;

  // The port may be taken between our look and the server's bind: then
  // another one.
  testing::ChildProcess* server = nullptr;
  std::uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
    port = testing::FreeLoopbackPort();
    ASSERT_NE(port, 0);
    server =
        StartShell("openssl s_server -accept 127.0.0.1:" + std::to_string(port) +
                   " -tls1_2 -alpn http/1.1 -www -cert '" + certificate + "' -key '" + key + "'");
    ASSERT_NE(server, nullptr);
    std::string output = OutputUntil(server, "ACCEPT", LimitMs);
    if (output.find("ACCEPT") == std::string::npos) {
      testing::DestroyChild(server);
      server = nullptr;
    }
  }
  ASSERT_NE(server, nullptr);

  std::string resumeKey = "localhost:" + std::to_string(port);
  for (bool resumes : {false, true}) {
    Socket socket = testing::ConnectLoopback(port);
    ASSERT_NE(socket, NoSocket);
    auto session = TlsSession::Client(*config, socket, "localhost", resumeKey, &error);
    ASSERT_NE(session, nullptr) << error;
    TlsStep step = TlsStep::WantWrite;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(LimitMs);
    while (!Final(step) && RemainingMs(deadline) > 0) {
      step = session->Handshake();
      SocketWait wait = WaitFor(socket, step == TlsStep::WantWrite);
      if (!Final(step)) platform::WaitSockets(&wait, 1, std::min(100, RemainingMs(deadline)));
    }
    EXPECT_EQ(step, TlsStep::Done) << session->detail();
    EXPECT_EQ(session->resumed(), resumes);
    std::string request = "GET / HTTP/1.0\r\n\r\n";
    EXPECT_EQ(session->Send(request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    bool ended = false;
    std::string page = ReceiveUntilEnd(session.get(), socket, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(page.rfind("HTTP/1.0 200 ok", 0), 0u) << page;
    EXPECT_NE(page.find("TLSv1.2"), std::string::npos) << page;
    platform::CloseHandle(socket);
  }
  testing::DestroyChild(server);
}

}  // namespace
}  // namespace inetproxy
