// Event reporting as the event log's readers see it: identifiers, names,
// types, insertion strings, the 1023-character cut of diagnostics.
#include "base/events.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/process.h"

namespace inetproxy {
namespace {

// Each test reports through the real LogMessage or ReportServiceEvent, an observer copies every
// record into one shared list, and the test then checks its own copy of that list. The fixture
// empties the list and installs the observer before each test, and removes the observer
// afterwards, so events of one test are not counted in the next.
struct SeenEvent {
  std::string source;
  std::uint16_t type;
  std::uint32_t identifier;
  std::string name;
  std::vector<std::string> strings;
};

std::mutex seenGuard;
std::vector<SeenEvent> seenEvents;  // guarded by seenGuard

// Copies the source, name and strings into owned storage, so that a test can examine them after
// the reporting call has returned. Only the first stringCount slots are read, and each must be
// non-null, since a std::string is built from it.
void RecordEvent(const char* source, const platform::EventRecord& record) {
  SeenEvent event{source, record.type, record.identifier, record.name, {}};
  for (int i = 0; i < record.stringCount; ++i) event.strings.emplace_back(record.strings[i]);
  std::lock_guard<std::mutex> lock(seenGuard);
  seenEvents.push_back(event);
  // Sinks may change the last error as they probe and write (a missing
  // journal socket leaves ENOENT); do the same here.
  platform::SetLastError(2);
}

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("INTERNET_PROXY_EVENT_LOG", "stderr", 1);
    std::lock_guard<std::mutex> lock(seenGuard);
    seenEvents.clear();
    platform::SetEventObserverForTesting(RecordEvent);
  }
  void TearDown() override { platform::SetEventObserverForTesting(nullptr); }

  // Returns a copy made under the lock, so that the checks run without holding it and an event
  // recorded later cannot change what they look at.
  static std::vector<SeenEvent> Seen() {
    std::lock_guard<std::mutex> lock(seenGuard);
    return seenEvents;
  }

  // The source name the service object would give every record.
  struct SourceName {
    // Runs as the fixture is constructed, before SetUp, so the name is in place before any test
    // reports.
    SourceName() { std::snprintf(serviceName, sizeof serviceName, "%s", "Internet Proxy"); }
  } sourceName;
};

TEST_F(EventsTest, DiagnosticsAreCutTo1023Characters) {
  struct Case {
    std::size_t length;
    std::size_t kept;
  };
  // The lengths sit on both sides of the limit: 1023 is kept whole, 1024 loses one character.
  // Length 0 still gives one event, with one empty string.
  const Case cases[] = {{0, 0}, {1, 1}, {1022, 1022}, {1023, 1023}, {1024, 1023}, {5000, 1023}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text;
    // The repeating alphabet makes a shifted cut visible: at length 1024 the kept text ends in 'i'
    // (index 1022) and the 'j' after it is dropped.
    for (std::size_t i = 0; i < c.length; ++i) text.push_back(static_cast<char>('a' + i % 26));
    {
      std::lock_guard<std::mutex> lock(seenGuard);
      // Every round needs an empty list, because the check below expects exactly one event.
      seenEvents.clear();
    }
    LogMessage("%s", text.c_str());
    std::vector<SeenEvent> seen = Seen();
    // An ASSERT, because seen[0] below would be out of range on an empty list.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].identifier, 107u);
    EXPECT_EQ(seen[0].type, EventlogErrorType);
    EXPECT_EQ(seen[0].name, "EventMessage");
    ASSERT_EQ(seen[0].strings.size(), 1u);
    EXPECT_EQ(seen[0].strings[0], text.substr(0, c.kept));
  }
}

TEST_F(EventsTest, FormatsLikePrintf) {
  LogMessage("Error on bind : errno = %d", 98);
  std::vector<SeenEvent> seen = Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].strings, std::vector<std::string>{"Error on bind : errno = 98"});
}

TEST_F(EventsTest, RecordsCarryTheirStringsInTheFirstSlots) {
  ReportServiceEvent(EventlogInformationType, EventStarted);
  ReportServiceEvent(EventlogInformationType, EventInstalled, serviceName);
  // The null arguments around "second" take no slot: it is expected as the record's only string.
  ReportServiceEvent(EventlogErrorType, EventNotRemoved, nullptr, "second", nullptr);
  ReportServiceEvent(EventlogErrorType, EventMessage, "a", "b", "c");

  std::vector<SeenEvent> seen = Seen();
  ASSERT_EQ(seen.size(), 4u);
  for (const SeenEvent& event : seen) EXPECT_EQ(event.source, "Internet Proxy");
  EXPECT_EQ(seen[0].strings, std::vector<std::string>{});
  EXPECT_EQ(seen[0].type, EventlogInformationType);
  EXPECT_EQ(seen[0].name, "EventStarted");
  EXPECT_EQ(seen[1].strings, std::vector<std::string>{"Internet Proxy"});
  EXPECT_EQ(seen[2].strings, std::vector<std::string>{"second"});
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(seen[3].strings, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(EventsTest, NamesTheIdentifiers) {
  // 99 and 109 lie just outside the named range and get the generic "Event".
  const std::pair<std::uint32_t, const char*> names[] = {
      {100, "EventInstalled"},  {101, "EventRemoved"},
      {102, "EventNotRemoved"}, {103, "EventNoControlHandler"},
      {104, "EventInitFailed"}, {105, "EventStarted"},
      {106, "EventBadRequest"}, {107, "EventMessage"},
      {108, "EventStopped"},    {99, "Event"},
      {109, "Event"},
  };
  for (const auto& [identifier, name] : names) EXPECT_STREQ(EventName(identifier), name);
}

TEST_F(EventsTest, ReportingKeepsTheCallersLastError) {
  // A failing step reports, then its caller reads the error as exit code;
  // choosing and writing the sink must not change it.
  platform::SetLastError(98);
  LogMessage("Error on bind : errno = %d", 98);
  EXPECT_EQ(platform::LastError(), 98);
  // A different value and the other reporting call, so an error left over from the first half
  // cannot pass; RecordEvent sets 2 in both.
  platform::SetLastError(13);
  ReportServiceEvent(EventlogErrorType, EventInitFailed);
  EXPECT_EQ(platform::LastError(), 13);
}

}  // namespace
}  // namespace inetproxy
