// The access log: each record gives exactly its line, and the writer puts
// the lines into a real file in order, drops and counts what a full queue
// cannot take (one event per episode), survives failing writes, and follows
// a rotation to the new file at its path.
#include "proxy/access_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"
#include "tests/support/end_to_end.h"
#include "tests/support/event_capture.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A private directory for log files, removed with its contents.
struct LogDirectory {
  std::string path;
  LogDirectory() {
    std::string pattern = (fs::temp_directory_path() / "access-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~LogDirectory() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
  LogDirectory(const LogDirectory&) = delete;
  LogDirectory& operator=(const LogDirectory&) = delete;
};

// A record of a target; it points into `target`, which must outlive its use.
AccessRecord RecordFor(const std::string& target) {
  AccessRecord record;
  record.status = 200;
  record.method = "GET";
  record.target = target.c_str();
  return record;
}

// "/1/2" for {1, 2}.
std::string NumberedTarget(std::initializer_list<int> numbers) {
  std::string target;
  for (int number : numbers) {
    target += '/';
    target += std::to_string(number);
  }
  return target;
}

// The target field (the seventh) of a line.
std::string TargetOf(const std::string& line) {
  std::istringstream in(line);
  std::string field;
  for (int i = 0; i < 7; ++i) in >> field;
  return field;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int CountContaining(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
    return m.find(text) != std::string::npos;
  }));
}

TEST(AccessLineTest, EachRecordGivesItsExtendedLine) {
  struct Case {
    AccessRecord record;
    std::int64_t endMilliseconds;
    const char* line;
  };
  const platform::IpAddress loopback = platform::IpAddress::Ipv4(0x7F000001);
  platform::IpAddress ipv6;
  EXPECT_TRUE(platform::ParseIpv6("2001:DB8:0:0:0:0:0:0001", &ipv6));
  const Case cases[] = {
      {{loopback,
        AccessKind::Fetch,
        200,
        5120,
        12,
        "GET",
        "http://example.test/",
        "a1b2c3",
        nullptr,
        nullptr,
        {},
        false},
       1781654400123,
       "1781654400.123     12 127.0.0.1 fetch/200 5120 GET http://example.test/ a1b2c3 -\n"},
      // No status, no address, no texts: 000 and "-" keep every field.
      {{{}, AccessKind::Replay, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, {}, false},
       5,
       "0.005      0 - replay/000 0 - - - -\n"},
      // Empty texts are none, too.
      {{platform::IpAddress::Ipv4(0x0A000203),
        AccessKind::Tunnel,
        503,
        0,
        7,
        "",
        "",
        "",
        "",
        nullptr,
        {},
        false},
       1000,
       "1.000      7 10.0.2.3 tunnel/503 0 - - - -\n"},
      // Blanks, controls, bytes above 0x7E and '%' are escaped; '-' and
      // every other printable byte stay.
      {{loopback,
        AccessKind::Fetch,
        404,
        1,
        0,
        "GE\tT",
        "http://h/a b%c\x01\xff~\"-",
        nullptr,
        "client-timeout",
        nullptr,
        {},
        false},
       1781654400999,
       "1781654400.999      0 127.0.0.1 fetch/404 1 GE%09T http://h/a%20b%25c%01%FF~\"- - "
       "client-timeout\n"},
      // The duration is right-aligned in six places and takes more when it
      // needs them; a clock step backwards never gives a negative one.
      {{loopback,
        AccessKind::Fetch,
        200,
        0,
        999999,
        "GET",
        "/",
        nullptr,
        nullptr,
        nullptr,
        {},
        false},
       0,
       "0.000 999999 127.0.0.1 fetch/200 0 GET / - -\n"},
      {{loopback,
        AccessKind::Fetch,
        200,
        0,
        12345678,
        "GET",
        "/",
        nullptr,
        nullptr,
        nullptr,
        {},
        false},
       0,
       "0.000 12345678 127.0.0.1 fetch/200 0 GET / - -\n"},
      {{loopback,
        AccessKind::Fetch,
        101,
        3000000000LL,
        -5,
        "GET",
        "/",
        nullptr,
        "stopped",
        nullptr,
        {},
        false},
       0,
       "0.000      0 127.0.0.1 fetch/101 3000000000 GET / - stopped\n"},
      {{platform::IpAddress::Ipv4(0xFFFFFFFF),
        AccessKind::Replay,
        200,
        0,
        1,
        "HEAD",
        "/%",
        "zzzzzz",
        nullptr,
        nullptr,
        {},
        false},
       0,
       "0.000      1 255.255.255.255 replay/200 0 HEAD /%25 zzzzzz -\n"},
      // An IPv6 client in its RFC 5952 form.
      {{ipv6, AccessKind::Fetch, 200, 0, 1, "GET", "/", nullptr, nullptr, nullptr, {}, false},
       0,
       "0.000      1 2001:db8::1 fetch/200 0 GET / - -\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatAccessLine(c.record, c.endMilliseconds, AccessLogFormat::Extended), c.line);
  }
}

// Squid's native layout: ten fields, squid's result words, the hierarchy
// with the server's address and the content type.
TEST(AccessLineTest, EachRecordGivesItsSquidLine) {
  struct Case {
    AccessRecord record;
    const char* line;
  };
  const platform::IpAddress loopback = platform::IpAddress::Ipv4(0x7F000001);
  const platform::IpAddress origin = platform::IpAddress::Ipv4(0xC0000207);
  platform::IpAddress ipv6;
  EXPECT_TRUE(platform::ParseIpv6("2001:db8::1", &ipv6));
  auto record = [&](AccessKind kind, int status, const char* method, const char* target,
                    const char* recording, const char* reason, const char* type,
                    platform::IpAddress server, bool upstream = false) {
    AccessRecord made;
    made.clientAddress = loopback;
    made.kind = kind;
    made.status = status;
    made.bytesSent = 5120;
    made.durationMilliseconds = 12;
    made.method = method;
    made.target = target;
    made.recordingName = recording;
    made.reason = reason;
    made.contentType = type;
    made.serverAddress = server;
    made.throughUpstream = upstream;
    return made;
  };
  const std::string prefix = "1781654400.123     12 127.0.0.1 ";
  const Case cases[] = {
      {record(AccessKind::Fetch, 200, "GET", "http://example.test/", "a1b2c3", nullptr, "text/html",
              origin),
       "TCP_MISS/200 5120 GET http://example.test/ - HIER_DIRECT/192.0.2.7 text/html"},
      // A replay that played a recording is a hit; one that found none is not.
      {record(AccessKind::Replay, 200, "GET", "http://example.test/", "a1b2c3", nullptr,
              "text/html; charset=utf-8", {}),
       "TCP_HIT/200 5120 GET http://example.test/ - HIER_NONE/- text/html;%20charset=utf-8"},
      {record(AccessKind::Replay, 404, "GET", "http://example.test/", nullptr, nullptr, nullptr,
              {}),
       "TCP_MISS/404 5120 GET http://example.test/ - HIER_NONE/- -"},
      {record(AccessKind::Tunnel, 200, "CONNECT", "example.test:443", nullptr, nullptr, nullptr,
              ipv6),
       "TCP_TUNNEL/200 5120 CONNECT example.test:443 - HIER_DIRECT/2001:db8::1 -"},
      // Through an upstream proxy, the hierarchy names it.
      {record(AccessKind::Fetch, 200, "GET", "http://example.test/", nullptr, nullptr, nullptr,
              origin, true),
       "TCP_MISS/200 5120 GET http://example.test/ - FIRSTUP_PARENT/192.0.2.7 -"},
      // Cut short: after a time limit, or otherwise; extra bytes cut nothing.
      {record(AccessKind::Fetch, 200, "GET", "/", nullptr, "origin-timeout", nullptr, origin),
       "TCP_MISS_TIMEDOUT/200 5120 GET / - HIER_DIRECT/192.0.2.7 -"},
      {record(AccessKind::Replay, 200, "GET", "/", "a1b2c3", "client-closed", nullptr, {}),
       "TCP_HIT_ABORTED/200 5120 GET / - HIER_NONE/- -"},
      {record(AccessKind::Fetch, 200, "GET", "/", nullptr, "origin-extra-bytes", nullptr, origin),
       "TCP_MISS/200 5120 GET / - HIER_DIRECT/192.0.2.7 -"},
      // Refused when accepted: denied, with the request line when it came,
      // else squid's words for a connection that sent none.
      {record(AccessKind::Fetch, 403, "GET", "http://example.test/", nullptr, "refused", nullptr,
              {}),
       "TCP_DENIED/403 5120 GET http://example.test/ - HIER_NONE/- -"},
      {record(AccessKind::Replay, 503, nullptr, nullptr, nullptr, "over-capacity", nullptr, {}),
       "TCP_DENIED/503 5120 NONE error:transaction-end-before-headers - HIER_NONE/- -"},
      {record(AccessKind::Fetch, 503, nullptr, nullptr, nullptr, "no-descriptors", nullptr, {}),
       "TCP_DENIED/503 5120 NONE error:transaction-end-before-headers - HIER_NONE/- -"},
      // A request that could not be read, as squid writes it.
      {record(AccessKind::Fetch, 400, nullptr, nullptr, nullptr, nullptr, nullptr, {}),
       "TCP_MISS/400 5120 NONE error:invalid-request - HIER_NONE/- -"},
  };
  for (const Case& c : cases) {
    std::string line = FormatAccessLine(c.record, 1781654400123);
    EXPECT_EQ(line, prefix + c.line + "\n");
    std::istringstream in(line);
    std::string field;
    int fields = 0;
    while (in >> field) ++fields;
    EXPECT_EQ(fields, 10) << line;
  }
}

TEST(AccessLogTest, WithoutAPathNothingIsOpenAndNothingIsWritten) {
  AccessLog log;
  EXPECT_TRUE(log.Open(""));
  EXPECT_FALSE(log.Enabled());
  log.Log(RecordFor("/nowhere"));
}

TEST(AccessLogTest, AFileThatCannotBeOpenedFailsWithItsError) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  testing::ScopedEventCapture events;
  AccessLog log;
  const std::string path = directory.path + "/missing/access.log";
  platform::SetLastError(0);
  EXPECT_FALSE(log.Open(path.c_str()));
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_FALSE(log.Enabled());
  EXPECT_EQ(events.Messages(), std::vector<std::string>{std::string("Unable to open access log ") +
                                                        path + " (errno = 2)"});
}

// Lines from several threads arrive whole, each thread's in its order, and
// the close writes out everything queued before it. An existing file is
// appended to, never overwritten.
TEST(AccessLogTest, LinesArriveWholeAndInOrder) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string path = directory.path + "/access.log";
  { std::ofstream(path) << "earlier line\n"; }
  testing::ScopedEventCapture events;
  {
    AccessLog log;
    ASSERT_TRUE(log.Open(path.c_str()));
    EXPECT_TRUE(log.Enabled());
    constexpr int Threads = 4;
    constexpr int Lines = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < Threads; ++t) {
      writers.emplace_back([t, &log] {
        for (int i = 0; i < Lines; ++i) {
          log.Log(RecordFor(NumberedTarget({t, i})));
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    log.Close();
    EXPECT_FALSE(log.Enabled());
    log.Log(RecordFor("/after-the-close"));

    std::vector<std::string> lines = SplitLines(testing::ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 1u + Threads * Lines);
    EXPECT_EQ(lines[0], "earlier line");
    std::vector<int> next(Threads, 0);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      std::string target = TargetOf(lines[i]);
      std::size_t slash = target.find('/', 1);
      ASSERT_NE(slash, std::string::npos) << lines[i];
      int thread = std::stoi(target.substr(1, slash - 1));
      int index = std::stoi(target.substr(slash + 1));
      ASSERT_EQ(index, next[thread]) << "thread " << thread << " out of order: " << lines[i];
      ++next[thread];
    }
  }
  EXPECT_TRUE(events.Messages().empty());
}

// The writer held inside its write until the test lets it go.
struct WriteGate {
  std::mutex guard;
  std::condition_variable changed;
  bool open = false;
  int entered = 0;
};
WriteGate gate;

std::size_t GatedWrite(platform::FileHandle file, const char* bytes, std::size_t n) {
  {
    std::unique_lock<std::mutex> hold(gate.guard);
    ++gate.entered;
    gate.changed.notify_all();
    gate.changed.wait(hold, [] { return gate.open; });
  }
  return platform::AppendToFile(file, bytes, n);
}

// A writer stuck on the disk never holds a relay up: the queue takes its
// share, the rest is dropped and counted, and the episode is reported once
// when writing has caught up; the lines queued before it are all written.
TEST(AccessLogTest, AFullQueueDropsAndCountsWithOneEvent) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string path = directory.path + "/access.log";
  testing::ScopedEventCapture events;
  {
    std::lock_guard<std::mutex> hold(gate.guard);
    gate.open = false;
    gate.entered = 0;
  }
  AccessLog log(AccessLogSeams{60 * 1000, GatedWrite});
  ASSERT_TRUE(log.Open(path.c_str()));
  log.Log(RecordFor("/taken"));
  {
    std::unique_lock<std::mutex> hold(gate.guard);
    ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(5), [] { return gate.entered; }));
  }
  // The writer holds the first line; the queue takes exactly its limit.
  Clock::time_point start = Clock::now();
  for (int i = 0; i < AccessLogQueueLines + 5; ++i) log.Log(RecordFor(NumberedTarget({i})));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "a full queue never waits";
  EXPECT_TRUE(events.Messages().empty()) << "reported once the episode is over";
  {
    std::lock_guard<std::mutex> hold(gate.guard);
    gate.open = true;
    gate.changed.notify_all();
  }
  const std::string report = std::string("Access log ") + path + ": 5 lines lost (queue full)";
  EXPECT_TRUE(WaitUntil([&] { return CountContaining(events.Messages(), report) == 1; }, 5000));
  log.Close();
  EXPECT_EQ(events.Messages(), std::vector<std::string>{report});

  std::vector<std::string> lines = SplitLines(testing::ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 1u + AccessLogQueueLines);
  EXPECT_EQ(TargetOf(lines[0]), "/taken");
  EXPECT_EQ(TargetOf(lines[1]), "/0");
  EXPECT_EQ(TargetOf(lines.back()), NumberedTarget({AccessLogQueueLines - 1}));
}

// A disk that fills: the first write stops within a line, later ones take
// nothing; once writes succeed again the cut line is ended, the lines that
// follow are whole, and one event gives the count and the error.
struct FailingDisk {
  std::atomic<bool> full{true};
  std::atomic<int> calls{0};
  std::atomic<std::size_t> partialBytes{10};
};
FailingDisk disk;

std::size_t WriteToFailingDisk(platform::FileHandle file, const char* bytes, std::size_t n) {
  disk.calls += 1;
  if (!disk.full.load()) return platform::AppendToFile(file, bytes, n);
  std::size_t taken = platform::AppendToFile(file, bytes, std::min(n, disk.partialBytes.load()));
  disk.partialBytes = 0;
  errno = ENOSPC;
  return taken;
}

TEST(AccessLogTest, FailedWritesAreCountedAndReportedOnceWritingResumes) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string path = directory.path + "/access.log";
  testing::ScopedEventCapture events;
  disk.full = true;
  disk.calls = 0;
  disk.partialBytes = 10;
  AccessLog log(AccessLogSeams{60 * 1000, WriteToFailingDisk});
  ASSERT_TRUE(log.Open(path.c_str()));

  log.Log(RecordFor("/cut"));
  ASSERT_TRUE(WaitUntil([] { return disk.calls.load() == 1; }, 5000));
  log.Log(RecordFor("/lost"));
  ASSERT_TRUE(WaitUntil([] { return disk.calls.load() == 2; }, 5000));
  EXPECT_TRUE(events.Messages().empty());
  disk.full = false;
  log.Log(RecordFor("/whole"));
  const std::string report = std::string("Access log ") + path + ": 2 lines lost (errno = 28)";
  EXPECT_TRUE(WaitUntil([&] { return CountContaining(events.Messages(), report) == 1; }, 5000));
  log.Close();
  EXPECT_EQ(events.Messages(), std::vector<std::string>{report});

  std::vector<std::string> lines = SplitLines(testing::ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 10u) << "the cut line, ended so as not to run into the next";
  EXPECT_EQ(TargetOf(lines[1]), "/whole");
}

// A failure that lasts is not kept from the operator until it ends.
TEST(AccessLogTest, AnEpisodeThatLastsIsReportedWithoutWaitingForItsEnd) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string path = directory.path + "/access.log";
  testing::ScopedEventCapture events;
  disk.full = true;
  disk.calls = 0;
  disk.partialBytes = 0;
  AccessLog log(AccessLogSeams{200, WriteToFailingDisk});
  ASSERT_TRUE(log.Open(path.c_str()));
  log.Log(RecordFor("/a"));
  const std::string report = std::string("Access log ") + path + ": 1 lines lost (errno = 28)";
  EXPECT_TRUE(WaitUntil([&] { return CountContaining(events.Messages(), report) == 1; }, 5000))
      << "the disk is still full";
  log.Log(RecordFor("/b"));
  ASSERT_TRUE(WaitUntil([] { return disk.calls.load() == 2; }, 5000));
  log.Close();
  EXPECT_EQ(events.Messages(), (std::vector<std::string>{report, report}))
      << "the next episode is reported when it lasts, or at the close";
}

// logrotate renames the file and sends the reopen signal: the lines before
// stay in the renamed file, those after go to a new file at the path.
TEST(AccessLogTest, AReopenAfterARenameWritesToTheNewFileAtThePath) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string path = directory.path + "/access.log";
  testing::ScopedEventCapture events;
  AccessLog log;
  ASSERT_TRUE(log.Open(path.c_str()));
  log.Log(RecordFor("/before"));
  ASSERT_TRUE(
      WaitUntil([&] { return SplitLines(testing::ReadWholeFile(path)).size() == 1; }, 5000));
  fs::rename(path, path + ".1");
  log.Reopen();
  log.Log(RecordFor("/after"));
  log.Close();

  std::vector<std::string> rotated = SplitLines(testing::ReadWholeFile(path + ".1"));
  std::vector<std::string> current = SplitLines(testing::ReadWholeFile(path));
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(TargetOf(rotated[0]), "/before");
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(TargetOf(current[0]), "/after");
  EXPECT_TRUE(events.Messages().empty());
}

// A reopen that fails (the directory went away) loses lines, counted, until
// an open succeeds again.
TEST(AccessLogTest, AFailedReopenLosesLinesUntilTheFileCanBeOpenedAgain) {
  LogDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  const std::string logDirectory = directory.path + "/logs";
  fs::create_directory(logDirectory);
  const std::string path = logDirectory + "/access.log";
  testing::ScopedEventCapture events;
  // The lasting episode's report shows that the line has been lost.
  AccessLog log(AccessLogSeams{100, platform::AppendToFile});
  ASSERT_TRUE(log.Open(path.c_str()));
  fs::rename(logDirectory, directory.path + "/old-logs");
  log.Reopen();
  log.Log(RecordFor("/lost"));
  const std::string report = std::string("Access log ") + path + ": 1 lines lost (errno = 2)";
  ASSERT_TRUE(WaitUntil([&] { return CountContaining(events.Messages(), report) == 1; }, 5000));
  fs::create_directory(logDirectory);
  log.Log(RecordFor("/written"));
  log.Close();
  std::vector<std::string> current = SplitLines(testing::ReadWholeFile(path));
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(TargetOf(current[0]), "/written");
  EXPECT_EQ(events.Messages(), std::vector<std::string>{report});
}

}  // namespace
}  // namespace inetproxy
