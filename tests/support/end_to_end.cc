/*
 * Runs a proxy as a child process in a throwaway directory and talks to it as a client.
 * StartBinary settles the ports and may call StartOnce several times; StartOnce builds the command
 * line and holds the caller until the proxy serves. The proxy's temporary files land in the same
 * directory that SegmentFiles and RecordedBytes later read. Curl and Fetch need no RunningProxy,
 * only a port, and report failure through the default values of their results.
 */
#include "tests/support/end_to_end.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/net.h"
#include "platform/process.h"
#include "platform/testing/loopback.h"
#include "platform/testing/process_runner.h"
#include "tests/support/segment_files.h"

namespace inetproxy::testing {
namespace {

constexpr int StartWaitMs = 10000;
// Starts on picked ports that another process took in between.
constexpr int PortAttempts = 5;
// curl's own limit; the wait for it is a little longer.
constexpr int CurlSeconds = 60;

std::string BaseDirectory() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::temp_directory_path(error);
  return error ? std::string("/tmp") : path.string();
}

// mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string. An
// empty result means that no directory was made, and callers must check for it.
std::string MakePrivateDirectory(const char* name) {
  std::string pattern = BaseDirectory() + "/" + name + "-XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace

RunningProxy::RunningProxy() : directory(MakePrivateDirectory("proxy-e2e")) {}

// The process has to be gone before its directory is removed, or it could still write into the
// tree. The member's own destructor would come too late, as it runs after this body. Without a
// child both process calls do nothing.
RunningProxy::~RunningProxy() {
  process.SendSignal(ChildSignal::Kill);
  process.WaitExit(StartWaitMs);
  std::error_code ignored;
  if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
}

std::string RunningProxy::ViaLine() const {
  // The host name as a Via pseudonym may carry it: token bytes only.
  std::string name;
  for (char c : platform::HostName()) {
    // A host name such as "build_1 (lab)" becomes "build_1lab". The cast is needed because isalnum
    // is undefined for negative char values.
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      name.push_back(c);
    }
  }
  if (name.empty()) name = "internet-proxy";
  return "Via: 1.1 " + name + ":" + std::to_string(fetchPort) + "\r\n";
}

bool RunningProxy::StartBinary(const std::string& binary, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) {
  if (directory.empty()) return false;
  // Ports this record picks were free a moment ago, but a parallel test's
  // connection may take one before the proxy binds it; then the start is
  // tried again on another pair. Ports the test chose are its own business.
  const bool pickPorts = fetchPort == 0;
  // Returning false leaves the process record as it is, so Output() still shows why the last
  // attempt failed.
  for (int attempt = 0;; ++attempt) {
    if (pickPorts) fetchPort = FreeLoopbackPortPair();
    if (fetchPort == 0) return false;
    if (StartOnce(binary, arguments, environment)) return true;
    // A retry needs a proxy that ended its output and reported a bind error. Waiting for the end
    // first makes sure that line has been collected before it is counted; a proxy that keeps
    // running is not tried again. The fifth failed attempt is final.
    if (!pickPorts || attempt + 1 == PortAttempts || !process.WaitOutputEnd(StartWaitMs) ||
        process.CountLines("Error on bind") == 0) {
      return false;
    }
    // StartProgram refuses while a child is held, and the old bind error would otherwise be
    // counted against the next attempt.
    process.Reset();
  }
}

bool RunningProxy::StartOnce(const std::string& binary, const std::vector<std::string>& arguments,
                             const std::vector<std::string>& environment) {
  // The two ports are always neighbours: fetch port 8000 gives replay port 8001.
  replayPort = static_cast<std::uint16_t>(fetchPort + 1);
  std::vector<std::string> all = {"-n", "-p" + std::to_string(fetchPort)};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // TMPDIR names the temporary directory on Linux, TMP on Windows.
  std::vector<std::string> changes = {"TMPDIR=" + directory, "TMP=" + directory};
  changes.insert(changes.end(), environment.begin(), environment.end());
  std::string program = binary;
  // With launcher {"/usr/bin/prlimit", "--nofile=64:64"} the program is prlimit and its arguments
  // become --nofile=64:64, the binary, -n, -p8000 and then the caller's own.
  if (!launcher.empty()) {
    program = launcher[0];
    std::vector<std::string> launched(launcher.begin() + 1, launcher.end());
    launched.push_back(binary);
    all.insert(all.begin(), launched.begin(), launched.end());
  }
  // The start line comes first because a connection alone would also succeed against another
  // process that holds the port. It also fails early when the proxy exits. Each wait has its own
  // limit, so a start can take up to three times StartWaitMs.
  return process.StartProgram(program, all, changes) &&
         process.WaitForLine("information 105 EventStarted", StartWaitMs) &&
         WaitForLoopbackPort(fetchPort, StartWaitMs) &&
         WaitForLoopbackPort(replayPort, StartWaitMs);
}

std::vector<std::string> RunningProxy::SegmentFiles() const {
  // The proxy keeps them in a directory of its own inside $TMPDIR.
  return SegmentFilesBelow(directory);
}

std::string RunningProxy::RecordedBytes() const {
  std::string bytes;
  for (const std::string& file : SegmentFiles()) bytes += ReadWholeFile(file);
  return bytes;
}

// Binary mode keeps CR LF pairs as they are. A file that cannot be opened yields an equal pair of
// iterators, hence an empty string.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> AwaitFileLines(const std::string& path, std::size_t count, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<std::string> lines;
  for (;;) {
    lines.clear();
    std::istringstream in(ReadWholeFile(path));
    // A last piece without a newline counts as a line too, so the final entry may still be
    // growing. The file is read before the clock is checked, so even a limit of 0 gives one
    // reading.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.size() >= count || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CurlResult Curl(std::uint16_t proxyPort, const std::string& url,
                const std::vector<std::string>& extraArguments) {
  static std::atomic<int> counter{0};
  CurlResult result;
  std::string outputDirectory = MakePrivateDirectory("curl");
  if (outputDirectory.empty()) return result;
  std::string outputPath = outputDirectory + "/response-" + std::to_string(++counter);
  std::vector<std::string> arguments = {"-s",
                                        "-S",
                                        "--include",
                                        "--max-time",
                                        std::to_string(CurlSeconds),
                                        "-x",
                                        "127.0.0.1:" + std::to_string(proxyPort),
                                        "-o",
                                        outputPath};
  arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
  arguments.push_back(url);
  // No proxy setting of the environment may send curl elsewhere.
  ChildProcess* curl = StartChild("/usr/bin/curl", arguments,
                                  {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                   "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"});
  if (curl != nullptr) {
    std::string ignored;
    // Drains curl's error output meanwhile so that it never blocks on it.
    while (WaitChild(curl, 0) == -1 && ReadChildOutput(curl, &ignored, 50) >= 0) {
    }
    // The loop above may stop because the output ended, slightly before curl itself exits, so the
    // code is collected here. 70 seconds leave room for curl's own limit of 60 to act first.
    result.exitCode = WaitChild(curl, (CurlSeconds + 10) * 1000);
    DestroyChild(curl);
  }
  // Read whatever the exit code was, so a response cut off midway is still returned.
  result.bytes = ReadWholeFile(outputPath);
  std::error_code ignored;
  std::filesystem::remove_all(outputDirectory, ignored);
  return result;
}

Exchange Fetch(std::uint16_t port, const std::string& request, int timeoutMs) {
  Exchange exchange;
  Socket socket = ConnectLoopback(port);
  if (socket == NoSocket) return exchange;
  if (SendAll(socket, request)) {
    auto start = std::chrono::steady_clock::now();
    exchange.received = ReceiveFor(socket, timeoutMs);
    // The end of the connection is inferred from time: a receive that returns after 120 ms of a
    // 10000 ms limit was ended by the peer, one that uses up the limit was not. The clock starts
    // after sending, so a slow send does not count. A failed send leaves closed false.
    exchange.closed =
        std::chrono::steady_clock::now() - start < std::chrono::milliseconds(timeoutMs);
  }
  platform::CloseHandle(socket);
  return exchange;
}

std::string GetRequest(const std::string& url, const std::string& version) {
  return "GET " + url + " " + version + "\r\n\r\n";
}

std::string OriginUrl(std::uint16_t port, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace inetproxy::testing
