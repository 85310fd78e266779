// A running copy of the built proxy for tests: started with arguments and
// environment changes, its standard error (where its events go) collected in
// the background, searched line by line, signalled, waited for, and killed
// when the record goes out of scope, even when an assertion failed.
//
// Every start applies, before the test's own changes:
//   INTERNET_PROXY_EVENT_LOG=stderr   events as lines on standard error
//   INTERNET_PROXY_SIGNING_KEY=<TestSigningKey>
//   NOTIFY_SOCKET removed             no accidental service run
// A test overrides any of them by naming it in `environment` ("NAME=value"
// sets, a bare "NAME" removes).
//
//   ProxyProcess proxy;
//   ASSERT_TRUE(proxy.Start({"-n", "-p" + std::to_string(port)}));
//   ASSERT_TRUE(proxy.WaitForLine("105 EventStarted", 10000)) << proxy.Output();
//   proxy.SendSignal(ChildSignal::Terminate);
//   EXPECT_EQ(proxy.WaitExit(10000), 0);
//
// Owns: the child process and the thread that collects its output.
// Threads: the methods may be called from any thread; the collected output
// is guarded by outputGuard.
// Failures: Start returns false (with the reason in Output()); the waits
// return false or -1 when their time runs out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/process_runner.h"

namespace inetproxy::testing {

// The key every started proxy signs with unless the test says otherwise.
inline constexpr const char* TestSigningKey = "Test-Key.42";

struct ProxyProcess {
  ProxyProcess() = default;
  ~ProxyProcess();
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;

  // Starts the built proxy (INTERNET_PROXY_BINARY) with argv[1..] and the
  // environment changes. One start per record, unless Reset comes between.
  bool Start(const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment = {});
  // The same for any program given by path.
  bool StartProgram(const std::string& program, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {});

  // True once a complete output line containing `text` has arrived; waits up
  // to timeoutMs. Lines that arrived before the call count too.
  bool WaitForLine(std::string_view text, int timeoutMs);
  // How many complete lines containing `text` have arrived so far.
  int CountLines(std::string_view text);
  // Everything the process wrote to standard error so far.
  std::string Output();
  // Waits until the standard-error stream has ended (the process and every
  // child that shares the stream are gone), at most timeoutMs.
  bool WaitOutputEnd(int timeoutMs);

  bool SendSignal(ChildSignal signal);
  // The exit code (128 + signal number after a signal), or -1 when the
  // process still runs after timeoutMs.
  int WaitExit(int timeoutMs);
  int ProcessId() const;

  // Kills the process if it still runs, waits for its output to be
  // collected, and forgets it and its output, so that the record can start
  // again.
  void Reset();

 private:
  void Collect();
  void EndChild();

  ChildProcess* child = nullptr;
  std::thread collector;
  std::mutex outputGuard;
  std::condition_variable outputChanged;  // notified under outputGuard
  std::string output;                     // guarded by outputGuard
  bool outputEnded = false;               // guarded by outputGuard
  bool stopCollecting = false;            // guarded by outputGuard
};

#ifdef INTERNET_PROXY_BINARY
inline bool ProxyProcess::Start(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  return StartProgram(INTERNET_PROXY_BINARY, arguments, environment);
}
#endif

// Waits until a TCP connect to 127.0.0.1:port succeeds, at most timeoutMs.
bool WaitForLoopbackPort(std::uint16_t port, int timeoutMs);

// The first of `count` loopback ports in a row that were all free a moment
// ago; 0 when none could be found. Another process may take them in
// between, as with FreeLoopbackPort.
std::uint16_t FreeLoopbackPortRun(int count);
// Two in a row (port, port + 1), as the fetch and replay listeners need.
inline std::uint16_t FreeLoopbackPortPair() {
  return FreeLoopbackPortRun(2);
}

}  // namespace inetproxy::testing
