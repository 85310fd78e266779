// What the usage text tells a person on Windows: the console's and the
// service manager's stop, and the event log, not signals and the journal.
#include <gtest/gtest.h>

#include <string>

#include "platform/service_installation.h"

namespace inetproxy {
namespace {

TEST(WindowsServiceUsageNotes, NameTheConsoleStopNetStopAndTheEventLog) {
  platform::UsageNotes notes = platform::ServiceUsageNotes("internet-proxy");
  EXPECT_NE(std::string(notes.foregroundStop).find("Ctrl+C"), std::string::npos);
  EXPECT_EQ(notes.serviceStop, "net stop internet-proxy");
  EXPECT_NE(std::string(notes.eventDestination).find("Application event log"), std::string::npos);
  EXPECT_EQ(std::string(notes.foregroundStop).find("SIG"), std::string::npos);
}

}  // namespace
}  // namespace inetproxy
