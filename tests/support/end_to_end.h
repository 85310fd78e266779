// Scaffolding for end-to-end tests of the built proxy: a proxy in the
// foreground on two free loopback ports with a private $TMPDIR, curl as a
// client through it, and a raw client for byte-exact exchanges.
//
// Owns: RunningProxy owns its process (killed when the record goes) and its
// temporary directory (removed with everything in it); every client call
// closes its socket or ends its curl before it returns.
// Threads: a RunningProxy is started and destroyed by one thread; the client
// calls may run on many threads at once.
// Failures: Start returns false with the reason in Output(); the clients
// return what arrived before their time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/proxy_process.h"

namespace inetproxy::testing {

struct RunningProxy {
  RunningProxy();
  ~RunningProxy();
  RunningProxy(const RunningProxy&) = delete;
  RunningProxy& operator=(const RunningProxy&) = delete;

  // Starts the proxy with -n -p<fetch port> and any further arguments, and
  // waits until both listeners accept. When Start picked the ports and the
  // proxy could not bind them, it tries again on another pair.
  bool Start(const std::vector<std::string>& arguments = {},
             const std::vector<std::string>& environment = {});
  // The same for a proxy binary given by path.
  bool StartBinary(const std::string& binary, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment);
  std::string Output() { return process.Output(); }

  // The line the proxy adds to every request it forwards,
  // "Via: 1.1 <host name>:<fetch port>\r\n".
  std::string ViaLine() const;

  // The recording store's segment files ("QV2...") below the private
  // $TMPDIR (in the proxy's own directory there), sorted by path.
  std::vector<std::string> SegmentFiles() const;
  // The bytes the store has written, segment after segment: as the store
  // fills a segment from its front in the order its writes come, and a
  // test's responses each fit the first segment, the recordings of
  // responses recorded one after another, back to back in that order.
  std::string RecordedBytes() const;

  // A program and its first arguments that start the proxy binary in their
  // turn (for example {"/usr/bin/prlimit", "--nofile=64:64"}); empty: the
  // binary is started itself. Set before Start.
  std::vector<std::string> launcher;
  std::string directory;  // the proxy's $TMPDIR
  // Set before Start to choose the ports (a free pair, FreeLoopbackPortPair);
  // 0: Start picks them.
  std::uint16_t fetchPort = 0;
  std::uint16_t replayPort = 0;
  ProxyProcess process;

 private:
  bool StartOnce(const std::string& binary, const std::vector<std::string>& arguments,
                 const std::vector<std::string>& environment);
};

#ifdef INTERNET_PROXY_BINARY
inline bool RunningProxy::Start(const std::vector<std::string>& arguments,
                                const std::vector<std::string>& environment) {
  return StartBinary(INTERNET_PROXY_BINARY, arguments, environment);
}
#endif

// The whole contents of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// The lines of a file another process appends to (a log), read again until
// there are at least `count` of them: what it holds then, or after
// `timeoutMs` however many lines that is.
std::vector<std::string> AwaitFileLines(const std::string& path, std::size_t count, int timeoutMs);

struct CurlResult {
  int exitCode = -1;  // curl's exit code, -1 when it could not run or hung
  std::string bytes;  // what it received: header block and body, raw
};

// curl -x 127.0.0.1:<proxyPort> <url>, the response written out raw (status
// line and header lines included), bounded by a time limit of its own.
CurlResult Curl(std::uint16_t proxyPort, const std::string& url,
                const std::vector<std::string>& extraArguments = {});

struct Exchange {
  std::string received;
  bool closed = false;  // the proxy closed (or reset) the connection in time
};

// Connects to 127.0.0.1:port, sends the request and receives until the
// connection ends or the time limit passes.
Exchange Fetch(std::uint16_t port, const std::string& request, int timeoutMs = 10000);

// "GET <url> HTTP/1.0" with nothing more, as a proxy client sends it.
std::string GetRequest(const std::string& url, const std::string& version = "HTTP/1.0");

// The URL of a path on an origin at 127.0.0.1:port.
std::string OriginUrl(std::uint16_t port, const std::string& path);

}  // namespace inetproxy::testing
