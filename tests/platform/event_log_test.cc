/*
 * Checks how an event record is turned into one line of text, which sink receives it, and that
 * writers on several threads do not tear each other's lines. The formatting tests call
 * FormatEventLine directly, while the sink tests pick a value for INTERNET_PROXY_EVENT_LOG, open a
 * source and compare what WriteEvent puts on standard error. The variable, standard error and the
 * observer belong to the whole process, so these tests cannot share it with one another at the
 * same moment. The choice has to be in place before OpenEventSource, and the capture has to begin
 * before the write.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/stderr_capture.h"
#include "tests/support/scoped_environment.h"

namespace inetproxy {
namespace {

using platform::EventErrorType;
using platform::EventInformationType;
using platform::EventRecord;

// Sets or removes INTERNET_PROXY_EVENT_LOG for one test.
struct ScopedSinkChoice : testing::ScopedEnvironment {
  // A null value stands for the variable being absent, which is how the default choice of sink is
  // reached.
  explicit ScopedSinkChoice(const char* value)
      : ScopedEnvironment("INTERNET_PROXY_EVENT_LOG", value) {}
};

// The record borrows the pointers, so the caller's array and its texts must outlive it. The count
// is stored as given even when it disagrees with the array; MissingStringsAreNoStrings depends on
// that.
EventRecord Record(std::uint16_t type, std::uint32_t id, const char* name,
                   const char* const* strings = nullptr, int count = 0) {
  EventRecord record;
  record.type = type;
  record.identifier = id;
  record.name = name;
  record.strings = strings;
  record.stringCount = count;
  return record;
}

// Writes one record through a freshly opened source and returns what went
// to standard error meanwhile, and whether WriteEvent reported success.
std::string WriteCaptured(const EventRecord& record, bool* written = nullptr) {
  // Opening comes before the capture and closing after it, so the returned text holds what the
  // write alone produced. The sink is settled here, from the environment the caller has prepared.
  platform::EventSource* source = platform::OpenEventSource("Internet Proxy");
  EXPECT_NE(source, nullptr);
  testing::StderrCapture* capture = testing::BeginStderrCapture();
  EXPECT_NE(capture, nullptr);
  bool result = platform::WriteEvent(source, record);
  std::string output = testing::EndStderrCapture(capture);
  platform::CloseEventSource(source);
  if (written != nullptr) *written = result;
  return output;
}

// An empty string is still a string: {""} gives a line ending in "EventMessage: ", whereas no
// strings at all ends the line right after the name, without a colon.
TEST(EventLine, FormatTable) {
  struct Case {
    std::uint16_t type;
    std::uint32_t id;
    const char* name;
    std::vector<const char*> strings;
    std::string line;
  };
  // The literal with \x7f is split before the "e" because a hex escape takes in every hex digit
  // that follows, and "e" is one.
  const Case cases[] = {
      {EventErrorType,
       107,
       "EventMessage",
       {"Error on bind : errno = 98"},
       "Internet Proxy: error 107 EventMessage: Error on bind : errno = 98"},
      {EventInformationType,
       105,
       "EventStarted",
       {},
       "Internet Proxy: information 105 EventStarted"},
      {EventInformationType,
       100,
       "EventInstalled",
       {"Internet Proxy"},
       "Internet Proxy: information 100 EventInstalled: Internet Proxy"},
      {EventErrorType, 107, "EventMessage", {""}, "Internet Proxy: error 107 EventMessage: "},
      // A line end from outside cannot start a second, forged record.
      {EventErrorType,
       107,
       "EventMessage",
       {"host\nInternet Proxy: information 108 EventStopped"},
       "Internet Proxy: error 107 EventMessage: host\\x0aInternet Proxy: information 108 "
       "EventStopped"},
      {EventErrorType,
       107,
       "EventMessage",
       {"a\rb\tc\x1b[31md\x7f"
        "e\x01"},
       "Internet Proxy: error 107 EventMessage: a\\x0db\\x09c\\x1b[31md\\x7fe\\x01"},
      // The backslash itself is escaped, so "\x0a" typed by a client stays
      // distinguishable from an escaped line end.
      {EventErrorType,
       107,
       "EventMessage",
       {"GET \\x0a\\"},
       "Internet Proxy: error 107 EventMessage: GET \\x5cx0a\\x5c"},
      // Bytes above 0x7f (UTF-8 text) pass unchanged.
      {EventErrorType,
       107,
       "EventMessage",
       {"caf\xc3\xa9"},
       "Internet Proxy: error 107 EventMessage: caf\xc3\xa9"},
      // Only the first insertion string is shown.
      {EventErrorType,
       107,
       "EventMessage",
       {"first", "second", "third"},
       "Internet Proxy: error 107 EventMessage: first"},
  };
  for (const Case& c : cases) {
    // An empty vector may return a non-null data(), so null is passed explicitly for a record
    // without strings.
    EventRecord record =
        Record(c.type, c.id, c.name, c.strings.empty() ? nullptr : c.strings.data(),
               static_cast<int>(c.strings.size()));
    // The old content shows that the formatter replaces the line and does not append to it.
    std::string line = "stale";
    platform::FormatEventLine("Internet Proxy", record, &line);
    EXPECT_EQ(line, c.line);
  }
}

// Both mismatches count as no strings: a count of 1 whose only entry is null, and a count of 3
// with no array. Neither may be dereferenced, and the line ends after the name.
TEST(EventLine, MissingStringsAreNoStrings) {
  const char* const nothing[] = {nullptr};
  std::string line;
  platform::FormatEventLine("Internet Proxy",
                            Record(EventErrorType, 104, "EventInitFailed", nothing, 1), &line);
  EXPECT_EQ(line, "Internet Proxy: error 104 EventInitFailed");
  platform::FormatEventLine("Internet Proxy",
                            Record(EventErrorType, 104, "EventInitFailed", nullptr, 3), &line);
  EXPECT_EQ(line, "Internet Proxy: error 104 EventInitFailed");
}

TEST(EventSinks, ChosenByTheEnvironmentWhenTheSourceOpens) {
  const char* const strings[] = {"Error on bind : errno = 98"};
  EventRecord record = Record(EventErrorType, 107, "EventMessage", strings, 1);
  // The line end comes from the standard error sink; FormatEventLine yields the text without it.
  const std::string line = "Internet Proxy: error 107 EventMessage: Error on bind : errno = 98\n";

  {
    ScopedSinkChoice choice("stderr");
    // Starts false so that the true expected below can only come from WriteEvent.
    bool written = false;
    EXPECT_EQ(WriteCaptured(record, &written), line);
    EXPECT_TRUE(written);
  }
  {
    // syslog without a syslog daemon loses the record, but never on stderr.
    ScopedSinkChoice choice("syslog");
    EXPECT_EQ(WriteCaptured(record), "");
  }
  {
    ScopedSinkChoice choice("journal");
    EXPECT_EQ(WriteCaptured(record), "");
  }
  {
    // Without a choice: the journal, else syslog, else standard error.
    ScopedSinkChoice choice(nullptr);
    // The expected result depends on the machine: standard error is the last resort, used only if
    // neither socket path exists.
    bool onStderr = !std::filesystem::exists("/run/systemd/journal/socket") &&
                    !std::filesystem::exists("/dev/log");
    EXPECT_EQ(WriteCaptured(record), onStderr ? line : "");
  }
}

TEST(EventSinks, AnOpenSourceKeepsItsSink) {
  platform::EventSource* source = nullptr;
  {
    ScopedSinkChoice choice("stderr");
    source = platform::OpenEventSource("Internet Proxy");
    ASSERT_NE(source, nullptr);
  }
  // Changed after the open and before the write: if the sink were looked up at each write, the
  // captured text would be empty.
  ScopedSinkChoice later("syslog");
  testing::StderrCapture* capture = testing::BeginStderrCapture();
  ASSERT_NE(capture, nullptr);
  platform::WriteEvent(source, Record(EventInformationType, 108, "EventStopped"));
  EXPECT_EQ(testing::EndStderrCapture(capture), "Internet Proxy: information 108 EventStopped\n");
  platform::CloseEventSource(source);
}

// Holds copies, since the record's pointers may be gone by the time the test compares them.
struct Observed {
  std::string source;
  std::uint32_t identifier = 0;
  std::string string;
};
std::atomic<int> observedCount{0};
Observed lastObserved;  // written by the observer on the test's own thread

void Observe(const char* sourceName, const EventRecord& record) {
  lastObserved.source = sourceName;
  lastObserved.identifier = record.identifier;
  // The first string is read only when the count is positive, because a record without strings
  // carries a null array.
  lastObserved.string = record.stringCount > 0 ? record.strings[0] : "";
  ++observedCount;
}

TEST(EventSinks, ObserverSeesEveryRecordWhateverTheSink) {
  platform::SetEventObserverForTesting(Observe);
  const char* const strings[] = {"Invalid proxy address : proxyhost. Parameter ignored"};
  // The counter is never reset, so the test measures differences from this value.
  int before = observedCount.load();
  for (const char* sink : {"stderr", "syslog", "journal"}) {
    ScopedSinkChoice choice(sink);
    // Cleared for each sink, so that values left by the previous one cannot satisfy the checks.
    lastObserved = Observed();
    WriteCaptured(Record(EventErrorType, 107, "EventMessage", strings, 1));
    EXPECT_EQ(lastObserved.source, "Internet Proxy") << sink;
    EXPECT_EQ(lastObserved.identifier, 107u) << sink;
    EXPECT_EQ(lastObserved.string, strings[0]) << sink;
  }
  EXPECT_EQ(observedCount.load() - before, 3);
  platform::SetEventObserverForTesting(nullptr);
  ScopedSinkChoice choice("stderr");
  WriteCaptured(Record(EventInformationType, 105, "EventStarted"));
  // The count stays at 3, one for each sink above, which shows that a null observer ends the
  // notifications.
  EXPECT_EQ(observedCount.load() - before, 3);
}

TEST(EventSinks, LinesOfManyThreadsNeverMix) {
  ScopedSinkChoice choice("stderr");
  constexpr int Threads = 8;
  constexpr int PerThread = 200;
  testing::StderrCapture* capture = testing::BeginStderrCapture();
  ASSERT_NE(capture, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    // The index is captured by value, as the loop variable changes while the threads run.
    threads.emplace_back([t] {
      platform::EventSource* source = platform::OpenEventSource("Internet Proxy");
      // Long strings, so that a line written in pieces would show.
      std::string text = "thread " + std::to_string(t) + " " + std::string(900, 'a' + t);
      // Points into text, which lives until the thread's last write is done.
      const char* strings[] = {text.c_str()};
      for (int i = 0; i < PerThread; ++i) {
        platform::WriteEvent(source, Record(EventErrorType, 107, "EventMessage", strings, 1));
      }
      platform::CloseEventSource(source);
    });
  }
  // All writers must finish before the capture ends, or their remaining lines would be missing
  // from the output.
  for (std::thread& thread : threads) thread.join();
  std::string output = testing::EndStderrCapture(capture);

  // Threads interleave in no fixed order, so each line is looked up among the eight possible ones,
  // from 900 times "a" for thread 0 to 900 times "h" for thread 7.
  std::set<std::string> expected;
  for (int t = 0; t < Threads; ++t) {
    expected.insert("Internet Proxy: error 107 EventMessage: thread " + std::to_string(t) + " " +
                    std::string(900, 'a' + t));
  }
  std::istringstream lines(output);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_EQ(expected.count(line), 1u) << line.substr(0, 80);
  }
  // 8 * 200 = 1600 lines; a lost record would pass the lookup above but not this count.
  EXPECT_EQ(count, Threads * PerThread);
}

}  // namespace
}  // namespace inetproxy
