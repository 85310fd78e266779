/*
 * Runs one child process and gathers its output on a background thread, so that tests can wait for
 * lines while it runs. StartProgram creates the child and then the collector; Collect appends to a
 * buffer under outputGuard and wakes the waiting calls, which search that same buffer. A record
 * holds one child at a time, and Reset makes it ready for another. The free functions at the end
 * find ports to bind and wait for a listener to accept.
 */
#include "tests/support/proxy_process.h"

#include <chrono>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "platform/thread.h"

namespace inetproxy::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long one read of the collector waits before it looks at its stop mark.
constexpr int CollectSliceMs = 50;

// Only lines ended by a newline count, so a line that is still arriving is never matched in part.
// A line holding the text twice counts once: "x x\nx" searched for "x" gives 1.
int CountCompleteLines(const std::string& output, std::string_view text) {
  int count = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) return count;
    if (std::string_view(output).substr(start, end - start).find(text) != std::string_view::npos) {
      ++count;
    }
    start = end + 1;
  }
}

}  // namespace

ProxyProcess::~ProxyProcess() {
  EndChild();
}

// The collector reads from the child, so it must be joined before the child is destroyed. The stop
// mark ends it even if the stream stays open after the kill.
void ProxyProcess::EndChild() {
  if (child != nullptr) SignalChild(child, ChildSignal::Kill);
  if (collector.joinable()) {
    {
      std::lock_guard<std::mutex> lock(outputGuard);
      stopCollecting = true;
    }
    // The lock is released by now; Collect takes it on each round, and joining while holding it
    // would deadlock.
    collector.join();
  }
  DestroyChild(child);
  child = nullptr;
}

void ProxyProcess::Reset() {
  EndChild();
  std::lock_guard<std::mutex> lock(outputGuard);
  output.clear();
  outputEnded = false;
  // A mark left set would make the next collector return before its first read.
  stopCollecting = false;
}

bool ProxyProcess::StartProgram(const std::string& program,
                                const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  if (child != nullptr) return false;
  // The start line that tests wait for is an event, so events have to go to the output that is
  // collected here.
  std::vector<std::string> changes = {
      "INTERNET_PROXY_EVENT_LOG=stderr",
      std::string("INTERNET_PROXY_SIGNING_KEY=") + TestSigningKey,
      "NOTIFY_SOCKET",
  };
  changes.insert(changes.end(), environment.begin(), environment.end());
  child = StartChild(program, arguments, changes);
  if (child == nullptr) {
    std::lock_guard<std::mutex> lock(outputGuard);
    output = "could not start " + program + "\n";
    // Marks the output as ended although no collector ran, so later waits return at once instead
    // of using up their time.
    outputEnded = true;
    return false;
  }
  collector = std::thread([this] { Collect(); });
  return true;
}

void ProxyProcess::Collect() {
  std::string piece;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(outputGuard);
      if (stopCollecting) return;
    }
    piece.clear();
    // Read without the lock, so other calls can look at the output meanwhile. A positive result
    // brings bytes, 0 means nothing came within the slice, and a negative one ends the stream.
    int result = ReadChildOutput(child, &piece, CollectSliceMs);
    std::lock_guard<std::mutex> lock(outputGuard);
    if (result > 0) output += piece;
    if (result < 0) outputEnded = true;
    if (result != 0) outputChanged.notify_all();
    if (result < 0) return;
  }
}

bool ProxyProcess::WaitForLine(std::string_view text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(outputGuard);
  return outputChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    // The end of the output also wakes the wait, since no further line can come. The count after
    // it tells a found line from a mere end.
    return CountCompleteLines(output, text) > 0 || outputEnded;
  }) && CountCompleteLines(output, text) > 0;
}

int ProxyProcess::CountLines(std::string_view text) {
  std::lock_guard<std::mutex> lock(outputGuard);
  return CountCompleteLines(output, text);
}

std::string ProxyProcess::Output() {
  std::lock_guard<std::mutex> lock(outputGuard);
  return output;
}

bool ProxyProcess::WaitOutputEnd(int timeoutMs) {
  std::unique_lock<std::mutex> lock(outputGuard);
  return outputChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return outputEnded; });
}

bool ProxyProcess::SendSignal(ChildSignal signal) {
  return child != nullptr && SignalChild(child, signal);
}

// Gives -1 both without a child and when the time runs out.
int ProxyProcess::WaitExit(int timeoutMs) {
  if (child == nullptr) return -1;
  int code = WaitChild(child, timeoutMs);
  // The last lines a process writes arrive with the end of its stream; let
  // them land before the caller looks at the output.
  if (code >= 0) WaitOutputEnd(1000);
  return code;
}

int ProxyProcess::ProcessId() const {
  return child == nullptr ? -1 : ChildId(child);
}

// Connects before looking at the clock, so a limit of 0 still makes one try. The listener sees
// each successful probe as a connection that closes without data.
bool WaitForLoopbackPort(std::uint16_t port, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    Socket socket = ConnectLoopback(port);
    if (socket != NoSocket) {
      platform::CloseHandle(socket);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    platform::SleepMilliseconds(20);
  }
}

std::uint16_t FreeLoopbackPortRun(int count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint16_t port = 0;
    Socket first = ListenLoopback(&port);
    if (first == NoSocket) continue;
    // The whole run must fit the port range: with count 2, port 65535 is rejected because the run
    // would need 65536.
    bool found = port != 0 && port + count - 1 <= 65535;
    for (int i = 1; found && i < count; ++i) {
      Socket next = platform::OpenStreamSocket();
      found =
          next != NoSocket && platform::BindLoopback(next, static_cast<std::uint16_t>(port + i));
      if (next != NoSocket) platform::CloseHandle(next);
    }
    // The first port stays held while its neighbours are tested. After this nothing reserves the
    // run, so another process may take a port before the caller binds it.
    platform::CloseHandle(first);
    if (found) return port;
  }
  return 0;
}

}  // namespace inetproxy::testing
