// The built proxy with a small recording store (-d): the segments never hold
// more than the cap, the oldest complete recordings give way to new ones, a
// response that finds no room is served whole and unrecorded, and a replay
// gives a recording exactly or not at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"
#include "tests/support/origin_server.h"
#include "tests/support/signed_response.h"

namespace inetproxy {
namespace {

using namespace testing;

// 256 KiB: four segments of 64 KiB, each holding three of the responses
// below.
constexpr std::int64_t Cap = 262144;
constexpr int Responses = 40;
// A replay of a recording that is there answers at once; one of a target
// without a recording waits, and is given up on after this.
constexpr int AbsentMs = 700;

// The path of the request line the origin received.
std::string PathOf(const std::string& request) {
  std::size_t start = request.find(' ') + 1;
  return request.substr(start, request.find(' ', start) - start);
}

// Every response's body tells which it is at every byte, so that bytes of
// another response in a replay would show.
std::string ResponseFor(const std::string& path, std::size_t bodySize) {
  std::string body;
  while (body.size() < bodySize) body += path + ";";
  body.resize(bodySize);
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::size_t BodySizeOf(const std::string& path) {
  return path.rfind("/big", 0) == 0 ? 400000 : 20000;
}

std::int64_t SegmentBytes(const RunningProxy& proxy) {
  std::int64_t bytes = 0;
  std::error_code ignored;
  for (const std::string& file : proxy.SegmentFiles()) {
    bytes += static_cast<std::int64_t>(std::filesystem::file_size(file, ignored));
  }
  return bytes;
}

// The access log's line of a fetch of `url`, the last one.
std::string FetchLineOf(const std::string& log, const std::string& url) {
  std::string found;
  std::string text = ReadWholeFile(log);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.find(" fetch/") != std::string::npos &&
        line.find(" " + url + " ") != std::string::npos)
      found = line;
    at = end + 1;
  }
  return found;
}

TEST(StoreCapTest, TheOldestGiveWayAFetchWithoutRoomGoesUnrecordedAndNothingCorruptReplays) {
  OriginServer origin;
  ASSERT_TRUE(origin.Start([](const OriginRequest& request) {
    const std::string path = PathOf(request.bytes);
    return OriginReply{SendBytes(ResponseFor(path, BodySizeOf(path)))};
  }));
  RunningProxy proxy;
  const std::string log = proxy.directory + "/access.log";
  ASSERT_TRUE(proxy.Start({"-d" + std::to_string(Cap), "-l" + log, "-Lextended"}))
      << proxy.Output();
  auto urlOf = [&](int i) { return OriginUrl(origin.port, "/r" + std::to_string(i)); };
  auto signedOf = [&](const std::string& path) {
    return Signed(ResponseFor(path, BodySizeOf(path)), TestSigningKey);
  };

  // Three times what the cap holds, one after another: every fetch is served
  // whole, and the store never holds more than its cap.
  for (int i = 0; i < Responses; ++i) {
    ASSERT_EQ(Fetch(proxy.fetchPort, GetRequest(urlOf(i))).received,
              signedOf("/r" + std::to_string(i)))
        << i;
    EXPECT_LE(SegmentBytes(proxy), Cap) << i;
  }
  EXPECT_LE(proxy.SegmentFiles().size(), 4u);

  // Each replays exactly or not at all; the newest do, the oldest gave way.
  std::vector<Exchange> replays(Responses);
  std::vector<std::thread> threads;
  for (int i = 0; i < Responses; ++i) {
    threads.emplace_back(
        [&, i] { replays[i] = Fetch(proxy.replayPort, GetRequest(urlOf(i)), AbsentMs); });
  }
  for (std::thread& thread : threads) thread.join();
  int replayed = 0;
  for (int i = 0; i < Responses; ++i) {
    const std::string& received = replays[static_cast<std::size_t>(i)].received;
    EXPECT_TRUE(received.empty() || received == signedOf("/r" + std::to_string(i)))
        << i << ": " << received.substr(0, 200);
    if (!received.empty()) ++replayed;
  }
  for (int i = Responses - 6; i < Responses; ++i) {
    EXPECT_FALSE(replays[static_cast<std::size_t>(i)].received.empty()) << "newest " << i;
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(replays[static_cast<std::size_t>(i)].received.empty()) << "oldest " << i;
  }
  EXPECT_LE(replayed, static_cast<int>(Cap / 20000)) << "no more than the cap holds";
  EXPECT_EQ(proxy.process.CountLines("No room in the recording store"), 0) << proxy.Output();

  // A response larger than the whole store: served whole, unrecorded, said
  // once, named by no recording in the log, and never replayed in part.
  const std::string big = OriginUrl(origin.port, "/big");
  ASSERT_EQ(Fetch(proxy.fetchPort, GetRequest(big), 20000).received, signedOf("/big"));
  EXPECT_EQ(proxy.process.CountLines("No room in the recording store (" + std::to_string(Cap) +
                                     " bytes): URL GET " + big + " served unrecorded"),
            1)
      << proxy.Output();
  EXPECT_TRUE(Fetch(proxy.replayPort, GetRequest(big), AbsentMs).received.empty());
  EXPECT_LE(SegmentBytes(proxy), Cap);

  // The store goes on recording afterwards.
  const std::string after = OriginUrl(origin.port, "/after");
  ASSERT_EQ(Fetch(proxy.fetchPort, GetRequest(after)).received, signedOf("/after"));
  EXPECT_EQ(Fetch(proxy.replayPort, GetRequest(after)).received, signedOf("/after"));

  ASSERT_TRUE(proxy.process.SendSignal(ChildSignal::Terminate));
  EXPECT_EQ(proxy.process.WaitExit(10000), 0) << proxy.Output();
  EXPECT_TRUE(proxy.SegmentFiles().empty()) << "the stop deletes the segments";
  const std::string bigLine = FetchLineOf(log, big);
  EXPECT_NE(bigLine.find(" GET " + big + " - -"), std::string::npos) << bigLine;
  const std::string afterLine = FetchLineOf(log, after);
  EXPECT_EQ(afterLine.find(" GET " + after + " - "), std::string::npos)
      << "a recorded response names its recording: " << afterLine;
}

}  // namespace
}  // namespace inetproxy
