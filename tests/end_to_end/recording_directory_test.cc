// Where the built proxy keeps its recordings: a directory of each process's
// own inside $TMPDIR, which its stop removes and which the next start on the
// machine removes when the process was killed instead; a directory whose
// process still runs is never touched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/loopback.h"
#include "tests/support/end_to_end.h"

namespace inetproxy {
namespace {

using namespace testing;

constexpr int WaitMs = 10000;

// The recording directories in `temporary`, by their process's id.
std::vector<std::string> OwnDirectoriesOf(const std::string& temporary, int processId) {
  const std::string prefix = "internet-proxy-" + std::to_string(processId) + "-";
  std::vector<std::string> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(temporary, ignored)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

int RecordingsIn(const std::string& directory) {
  int count = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().rfind("QV2", 0) == 0) ++count;
  }
  return count;
}

// A proxy that shares the first one's $TMPDIR, as a foreground run beside
// the service does.
void ShareTemporaryDirectory(RunningProxy* proxy, const std::string& temporary) {
  std::error_code ignored;
  std::filesystem::remove(proxy->directory, ignored);
  proxy->directory = temporary;
}

// A fetch that nobody answers still records its error page; the URL.
std::string RecordOnePage(RunningProxy* proxy) {
  std::uint16_t closed = FreeLoopbackPortPair();
  std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/nobody";
  CurlResult result = Curl(proxy->fetchPort, url);
  EXPECT_NE(result.bytes.find(" 502 "), std::string::npos) << result.bytes;
  return url;
}

TEST(RecordingDirectoryTest, AKilledProcessesRecordingsGoAtTheNextStartAndALiveOnesStay) {
  RunningProxy killed;
  ASSERT_TRUE(killed.Start()) << killed.Output();
  const std::string temporary = killed.directory;
  RunningProxy live;
  ShareTemporaryDirectory(&live, temporary);
  ASSERT_TRUE(live.Start()) << live.Output();
  RecordOnePage(&killed);
  const std::string liveUrl = RecordOnePage(&live);

  const std::vector<std::string> killedOwn =
      OwnDirectoriesOf(temporary, killed.process.ProcessId());
  const std::vector<std::string> liveOwn = OwnDirectoriesOf(temporary, live.process.ProcessId());
  ASSERT_EQ(killedOwn.size(), 1u);
  ASSERT_EQ(liveOwn.size(), 1u);
  EXPECT_EQ(std::filesystem::status(liveOwn[0]).permissions(), std::filesystem::perms::owner_all);
  ASSERT_EQ(RecordingsIn(killedOwn[0]), 1);
  ASSERT_EQ(RecordingsIn(liveOwn[0]), 1);

  ASSERT_TRUE(killed.process.SendSignal(ChildSignal::Kill));
  ASSERT_NE(killed.process.WaitExit(WaitMs), -1);
  EXPECT_EQ(RecordingsIn(killedOwn[0]), 1) << "a kill leaves its recordings behind";

  RunningProxy next;
  ShareTemporaryDirectory(&next, temporary);
  ASSERT_TRUE(next.Start()) << next.Output();
  EXPECT_FALSE(std::filesystem::exists(killedOwn[0])) << "gone within the start";
  EXPECT_EQ(RecordingsIn(liveOwn[0]), 1) << "the live process's recording stays";
  EXPECT_EQ(OwnDirectoriesOf(temporary, next.process.ProcessId()).size(), 1u);

  // The live one goes on replaying what it recorded.
  EXPECT_NE(Curl(live.replayPort, liveUrl).bytes.find(" 502 "), std::string::npos);

  // Each stop takes its own directory and leaves the other's.
  ASSERT_TRUE(live.process.SendSignal(ChildSignal::Terminate));
  EXPECT_EQ(live.process.WaitExit(WaitMs), 0) << live.Output();
  EXPECT_FALSE(std::filesystem::exists(liveOwn[0]));
  EXPECT_EQ(OwnDirectoriesOf(temporary, next.process.ProcessId()).size(), 1u);
  ASSERT_TRUE(next.process.SendSignal(ChildSignal::Terminate));
  EXPECT_EQ(next.process.WaitExit(WaitMs), 0) << next.Output();
  EXPECT_TRUE(std::filesystem::is_empty(temporary)) << "nothing of the three is left";
}

// -e reaches the running janitor: with a lifetime of one second a
// recording leaves the store within a few seconds of its fetch (the admin
// listener's listing empties), where the default keeps it for a minute. (A
// few real seconds; the janitor's own timing is tested on a scripted clock.)
TEST(RecordingDirectoryTest, TheLifetimeOptionReachesTheJanitor) {
  RunningProxy proxy;
  const std::uint16_t adminPort = FreeLoopbackPort();
  ASSERT_TRUE(proxy.Start({"-e1", "-m" + std::to_string(adminPort)})) << proxy.Output();
  ASSERT_TRUE(WaitForLoopbackPort(adminPort, WaitMs));
  const std::string url = RecordOnePage(&proxy);
  auto listing = [adminPort] {
    std::string answer = Fetch(adminPort, "GET /recordings HTTP/1.1\r\n\r\n", WaitMs).received;
    std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  };
  ASSERT_NE(listing().find(url), std::string::npos) << listing();
  bool gone = false;
  for (int look = 0; look < 100 && !gone; ++look) {
    gone = listing() == "[]\n";
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "still there ten seconds after a lifetime of one: " << listing();
}

// A start that fails after the store made its directory (the port is
// taken) takes the directory with it.
TEST(RecordingDirectoryTest, AFailedStartLeavesNoDirectory) {
  RunningProxy first;
  ASSERT_TRUE(first.Start()) << first.Output();
  ProxyProcess second;
  ASSERT_TRUE(
      second.Start({"-n", "-p" + std::to_string(first.fetchPort)}, {"TMPDIR=" + first.directory}));
  EXPECT_EQ(second.WaitExit(WaitMs), 98) << second.Output();
  EXPECT_TRUE(OwnDirectoriesOf(first.directory, second.ProcessId()).empty());
  EXPECT_EQ(OwnDirectoriesOf(first.directory, first.process.ProcessId()).size(), 1u);
}

// A temporary directory that cannot hold the process's directory fails the
// start, saying where, rather than run a proxy that never records: nobody,
// root included, can create anything in /proc.
TEST(RecordingDirectoryTest, ATemporaryDirectoryWithoutRoomForOneFailsTheStart) {
  std::uint16_t port = FreeLoopbackPortPair();
  ASSERT_NE(port, 0);
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start({"-n", "-p" + std::to_string(port)}, {"TMPDIR=/proc"}));
  EXPECT_GT(proxy.WaitExit(WaitMs), 0) << proxy.Output();
  const std::string output = proxy.Output();
  const std::size_t reason = output.find("Fail to create the recording directory in /proc");
  ASSERT_NE(reason, std::string::npos) << output;
  EXPECT_LT(reason, output.find("error 104 EventInitFailed")) << output;
  EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
}

}  // namespace
}  // namespace inetproxy
