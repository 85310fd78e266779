// The service routine and the control handler, in-process, with a service
// object whose hooks record their calls, and a real notify socket that takes
// the status reports.
#include "host/dispatcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/events.h"
#include "host/service_host.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "platform/service_manager.h"
#include "platform/testing/notify_socket.h"

namespace inetproxy {
namespace {

using testing::NotifySocket;

// Hook calls and events in the order they happened. Guarded by journalGuard.
std::mutex journalGuard;
std::vector<std::string> journal;

void Note(const std::string& entry) {
  std::lock_guard<std::mutex> lock(journalGuard);
  journal.push_back(entry);
}

std::vector<std::string> TakeJournal() {
  std::lock_guard<std::mutex> lock(journalGuard);
  std::vector<std::string> taken;
  taken.swap(journal);
  return taken;
}

void ObserveEvent(const char* /*sourceName*/, const platform::EventRecord& record) {
  Note("event " + std::to_string(record.identifier));
}

class ProbeService : public ServiceHost {
 public:
  ProbeService() : ServiceHost("Internet Proxy") {}

  int Init() override {
    Note("Init");
    if (initError != 0) platform::SetLastError(initError);
    return initError == 0 ? 1 : 0;
  }
  void Run() override { Note("Run"); }
  void Stop() override { Note("Stop"); }
  void Interrogate() override { Note("Interrogate"); }
  void Pause() override { Note("Pause"); }
  void Resume() override { Note("Resume"); }
  void Shutdown() override { Note("Shutdown"); }
  int UserControl(std::uint32_t control) override {
    Note("UserControl " + std::to_string(control));
    return control == acceptedUserControl ? 1 : 0;
  }

  int initError = 0;
  std::uint32_t acceptedUserControl = 0;
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::OpenNotifySocket(&notify));
    TakeJournal();
    platform::SetEventObserverForTesting(ObserveEvent);
  }
  void TearDown() override {
    platform::SetEventObserverForTesting(nullptr);
    unsetenv("NOTIFY_SOCKET");
  }

  // Registers the handler on the test's notify socket and gives the service
  // the channel, as the service routine does.
  void Connect(ProbeService* service) {
    setenv("NOTIFY_SOCKET", notify.address.c_str(), 1);
    platform::ServiceStatusHandle handle =
        platform::RegisterControlHandler(serviceName, ControlHandler);
    ASSERT_NE(handle, nullptr);
    service->SetStatusHandle(handle);
  }

  // Every message that arrives until the socket stays quiet for a moment.
  std::vector<std::string> Messages() {
    std::vector<std::string> messages;
    std::string message;
    while (testing::ReceiveNotifyMessage(&notify, &message, 200)) messages.push_back(message);
    return messages;
  }

  NotifySocket notify;
};

using Lines = std::vector<std::string>;

TEST_F(DispatcherTest, ServiceRoutineReportsStartRunAndStop) {
  ProbeService service;
  setenv("NOTIFY_SOCKET", notify.address.c_str(), 1);
  ServiceMain();
  // Start pending is stored before the channel exists and reported once, by
  // the start itself; ready comes after Init and before Run.
  EXPECT_EQ(Messages(), (Lines{"STATUS=Starting", "READY=1\nSTATUS=Running", "STATUS=Stopped"}));
  EXPECT_EQ(TakeJournal(), (Lines{"Init", "event 105", "Run"}));
  EXPECT_EQ(service.ExitCode(), 0u);
  EXPECT_EQ(running.load(), 1);  // only a stop request clears it
  running = 0;
}

TEST_F(DispatcherTest, FailedStartReportsStoppedTwiceWithTheError) {
  ProbeService service;
  service.initError = 98;
  setenv("NOTIFY_SOCKET", notify.address.c_str(), 1);
  ServiceMain();
  EXPECT_EQ(Messages(),
            (Lines{"STATUS=Starting", "STATUS=Stopped\nERRNO=98", "STATUS=Stopped\nERRNO=98"}));
  EXPECT_EQ(TakeJournal(), (Lines{"Init", "event 104"}));
  EXPECT_EQ(service.ExitCode(), 98u);
  EXPECT_EQ(running.load(), 0);
}

TEST_F(DispatcherTest, NoControlHandlerMeansEvent103AndNothingElse) {
  ProbeService service;
  for (const char* address :
       {"/nonexistent-directory/notify", "@internet-proxy-test-nobody-listens", ""}) {
    SCOPED_TRACE(address);
    setenv("NOTIFY_SOCKET", address, 1);
    ServiceMain();
    EXPECT_EQ(TakeJournal(), Lines{"event 103"});
  }
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(service.ExitCode(), 0u);
}

TEST_F(DispatcherTest, StopRunsTheSequenceInOrder) {
  ProbeService service;
  Connect(&service);
  ASSERT_EQ(service.BeginService(), 1);
  ASSERT_TRUE(service.EnterRunning());
  Messages();
  TakeJournal();

  ControlHandler(platform::ServiceControlStop);
  EXPECT_EQ(running.load(), 0);
  // Stop pending at once, the hook, event 108, then the record as it stands.
  EXPECT_EQ(TakeJournal(), (Lines{"Stop", "event 108"}));
  EXPECT_EQ(Messages(), (Lines{"STOPPING=1", "STOPPING=1"}));

  // The service routine's last report follows once its run has ended.
  service.ReportStatus(platform::ServiceStopped);
  EXPECT_EQ(Messages(), Lines{"STATUS=Stopped"});
}

TEST_F(DispatcherTest, OtherControlsRunTheirHookAndReportTheStatusUnchanged) {
  ProbeService service;
  service.acceptedUserControl = 200;
  Connect(&service);
  ASSERT_EQ(service.BeginService(), 1);
  ASSERT_TRUE(service.EnterRunning());
  Messages();
  TakeJournal();

  struct Case {
    std::uint32_t control;
    Lines journal;
  };
  const std::vector<Case> cases = {
      {platform::ServiceControlPause, {"Pause"}},
      {platform::ServiceControlContinue, {"Resume"}},
      {platform::ServiceControlInterrogate, {"Interrogate"}},  // no event, only a report
      {platform::ServiceControlShutdown, {"Shutdown"}},
      {0, {"event 106"}},
      {6, {"event 106"}},
      {64, {"event 106"}},
      {127, {"event 106"}},
      {128, {"UserControl 128", "event 106"}},
      {255, {"UserControl 255", "event 106"}},
      {0xFFFFFFFF, {"UserControl 4294967295", "event 106"}},
      {200, {"UserControl 200"}},  // a code the service takes raises nothing
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.control);
    ControlHandler(each.control);
    EXPECT_EQ(TakeJournal(), each.journal);
    EXPECT_EQ(Messages(), Lines{"READY=1\nSTATUS=Running"});
    EXPECT_EQ(service.CurrentState(), platform::ServiceRunning);
    EXPECT_EQ(running.load(), 1);
  }
  running = 0;
}

}  // namespace
}  // namespace inetproxy
