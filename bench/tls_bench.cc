// What the TLS layer costs: a leaf minted for a host, and a handshake over
// loopback, new and resumed. Both ends of a handshake run on the benchmark's
// thread, so its time is the client's and the server's work together (and
// the loopback's system calls), without a network round trip to wait for.
// The key exchange is the one the system's OpenSSL configuration puts
// first; OPENSSL_CONF=/dev/null runs it with the library's own defaults
// (X25519 first) for a comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/net.h"
#include "platform/tls.h"

namespace inetproxy {
namespace {

using platform::Socket;
using platform::TlsSession;
using platform::TlsStep;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The two ends of one loopback connection, closed at the end of the scope.
struct Pair {
  Pair() {
    Socket listener = platform::OpenStreamSocket();
    if (listener == platform::NoSocket || !platform::BindLoopback(listener, 0) ||
        !platform::Listen(listener, 4)) {
      std::abort();
    }
    a = platform::OpenStreamSocket();
    if (!platform::ConnectIpv4(a, 0x0100007f, platform::LocalPort(listener))) std::abort();
    b = platform::Accept(listener);
    platform::CloseHandle(listener);
    if (b == platform::NoSocket) std::abort();
    // As the proxy's own sockets: a handshake's small flights must not wait
    // for the peer's delayed acknowledgement.
    platform::SetNoDelay(a);
    platform::SetNoDelay(b);
  }
  ~Pair() {
    platform::CloseHandle(a);
    platform::CloseHandle(b);
  }
  Socket a = platform::NoSocket;
  Socket b = platform::NoSocket;
};

bool Final(TlsStep step) {
  return step == TlsStep::Done || step == TlsStep::Failed;
}

// Both handshakes to their end, waiting on the sockets when neither can
// move; false when either failed.
bool Handshake(TlsSession* client, Socket clientSocket, TlsSession* server, Socket serverSocket) {
  TlsStep clientStep = TlsStep::WantWrite;
  TlsStep serverStep = TlsStep::WantRead;
  while (!Final(clientStep) || !Final(serverStep)) {
    if (!Final(clientStep)) clientStep = client->Handshake();
    if (!Final(serverStep)) serverStep = server->Handshake();
    if (clientStep == TlsStep::Failed || serverStep == TlsStep::Failed) return false;
    std::vector<platform::SocketWait> waits;
    for (auto [step, socket] : {std::pair{clientStep, clientSocket}, {serverStep, serverSocket}}) {
      if (Final(step)) continue;
      platform::SocketWait wait;
      wait.socket = socket;
      wait.wantRead = step == TlsStep::WantRead;
      wait.wantWrite = step == TlsStep::WantWrite;
      waits.push_back(wait);
    }
    if (!waits.empty()) platform::WaitSockets(waits.data(), static_cast<int>(waits.size()), 1000);
  }
  return true;
}

struct Setup {
  Setup() {
    std::string error;
    authority = platform::CertificateAuthority::Generate("Bench Root", Now(), &error);
    if (authority == nullptr) std::abort();
    anchors = platform::TempDirectory() + "/tls-bench-root.pem";
    std::FILE* file = std::fopen(anchors.c_str(), "w");
    std::string pem = authority->CertificatePem();
    if (file == nullptr || std::fwrite(pem.data(), 1, pem.size(), file) != pem.size()) std::abort();
    std::fclose(file);
    client = platform::TlsClientConfig::Create(anchors, &error);
    server = platform::TlsServerConfig::Create(&error);
    leaf = authority->MintLeaf("bench.test", Now(), 7 * 24 * 3600, &error);
    if (client == nullptr || server == nullptr || leaf == nullptr) std::abort();
  }
  ~Setup() { std::remove(anchors.c_str()); }

  std::unique_ptr<platform::CertificateAuthority> authority;
  std::string anchors;
  std::unique_ptr<platform::TlsClientConfig> client;
  std::unique_ptr<platform::TlsServerConfig> server;
  std::shared_ptr<const platform::TlsIdentity> leaf;
};

void BM_MintLeaf(benchmark::State& state) {
  Setup setup;
  std::string error;
  int n = 0;
  for (auto _ : state) {
    auto leaf = setup.authority->MintLeaf("host" + std::to_string(n++ % 1000) + ".bench.test",
                                          Now(), 7 * 24 * 3600, &error);
    if (leaf == nullptr) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(leaf);
  }
}
BENCHMARK(BM_MintLeaf)->Unit(benchmark::kMicrosecond);

// One connection: handshake, one byte from the server so that the client
// takes its tickets in, then the close. `resumeKey` empty: always a full
// handshake.
void Connection(Setup& setup, const char* resumeKey, benchmark::State& state, bool wantResumed) {
  Pair pair;
  std::string error;
  auto client = TlsSession::Client(*setup.client, pair.a, "bench.test", resumeKey, &error);
  auto server = TlsSession::Server(*setup.server, pair.b, setup.leaf, &error);
  if (client == nullptr || server == nullptr ||
      !Handshake(client.get(), pair.a, server.get(), pair.b)) {
    state.SkipWithError("handshake failed");
    return;
  }
  if (client->resumed() != wantResumed) state.SkipWithError("resumption not as asked");
  char byte = 'x';
  if (server->Send(&byte, 1) != 1) state.SkipWithError("send failed");
  for (int tries = 0; tries < 1000; ++tries) {
    if (client->Receive(&byte, 1) == 1) break;
    platform::SocketWait wait;
    wait.socket = pair.a;
    wait.wantRead = true;
    platform::WaitSockets(&wait, 1, 1000);
  }
  client->Close();
  server->Close();
}

// The loopback connection alone, which each handshake below includes.
void BM_PlainConnection(benchmark::State& state) {
  for (auto _ : state) {
    Pair pair;
    benchmark::DoNotOptimize(pair.a);
  }
}
BENCHMARK(BM_PlainConnection)->Unit(benchmark::kMicrosecond);

void BM_FullHandshake(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) Connection(setup, "", state, false);
}
BENCHMARK(BM_FullHandshake)->Unit(benchmark::kMicrosecond);

void BM_ResumedHandshake(benchmark::State& state) {
  Setup setup;
  Connection(setup, "bench.test:443", state, false);
  for (auto _ : state) Connection(setup, "bench.test:443", state, true);
}
BENCHMARK(BM_ResumedHandshake)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inetproxy

BENCHMARK_MAIN();
