// The service object's start and stop sequences, seen through a service
// whose hooks write down when they ran and what the status record and the
// `running` flag said at that moment, interleaved with the events raised.
#include "host/service_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "platform/service_manager.h"

namespace inetproxy {
namespace {

std::mutex logGuard;
std::vector<std::string> steps;  // guarded by logGuard

// "<what> state=<dwCurrentState> running=<flag>"
void Note(const std::string& what) {
  std::string entry = what;
  if (serviceInstance != nullptr) {
    entry += " state=" + std::to_string(serviceInstance->CurrentState());
  }
  entry += " running=" + std::to_string(running.load());
  std::lock_guard<std::mutex> lock(logGuard);
  steps.push_back(entry);
}

void NoteEvent(const char* /*source*/, const platform::EventRecord& record) {
  Note("event " + std::to_string(record.identifier));
}

std::vector<std::string> Steps() {
  std::lock_guard<std::mutex> lock(logGuard);
  return steps;
}

class FakeService : public ServiceHost {
 public:
  FakeService() : ServiceHost("Internet Proxy") {}

  int Init() override {
    Note("Init");
    if (duringInit) duringInit();
    platform::SetLastError(initError);
    if (initResult == 0) LogMessage("init failed");
    return initResult;
  }
  void Run() override {
    Note("Run");
    while (running != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Note("Run ends");
  }
  void Stop() override { Note("Stop"); }

  int initResult = 1;
  int initError = 0;
  std::function<void()> duringInit;
};

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("INTERNET_PROXY_EVENT_LOG", "stderr", 1);
    {
      std::lock_guard<std::mutex> lock(logGuard);
      steps.clear();
    }
    platform::SetEventObserverForTesting(NoteEvent);
  }
  void TearDown() override { platform::SetEventObserverForTesting(nullptr); }
};

TEST_F(ServiceHostTest, ConstructionSetsTheProcessWideState) {
  running = 1;
  std::string longName(100, 'n');
  {
    ServiceHost host(longName.c_str());
    EXPECT_EQ(serviceInstance, &host);
    EXPECT_EQ(std::string(serviceName), longName.substr(0, 63));
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(host.CurrentState(), platform::ServiceStopped);
    EXPECT_EQ(host.ExitCode(), 0u);
    // The defaults: Init succeeds, every user control code is declined.
    EXPECT_EQ(host.Init(), 1);
    EXPECT_EQ(host.UserControl(128), 0);
  }
  EXPECT_EQ(serviceInstance, nullptr);
  ServiceHost shortName("Internet Proxy");
  EXPECT_STREQ(serviceName, "Internet Proxy");
}

TEST_F(ServiceHostTest, SuccessfulStartReportsStartedThenRuns) {
  FakeService service;
  service.initError = 17;  // whatever Init leaves is kept until running
  ASSERT_EQ(service.BeginService(), 1);
  EXPECT_EQ(service.CurrentState(), platform::ServiceRunning);
  EXPECT_EQ(service.ExitCode(), 17u);
  EXPECT_EQ(running.load(), 0);  // set only by the caller that runs

  ASSERT_TRUE(service.EnterRunning());
  EXPECT_EQ(running.load(), 1);
  EXPECT_EQ(service.ExitCode(), 0u);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "Init state=2 running=0",
                         "event 105 state=2 running=0",
                     }));
}

TEST_F(ServiceHostTest, FailedStartKeepsTheLastErrorAsExitCode) {
  FakeService service;
  service.initResult = 0;
  service.initError = 98;
  EXPECT_EQ(service.BeginService(), 0);
  EXPECT_EQ(service.CurrentState(), platform::ServiceStopped);
  EXPECT_EQ(service.ExitCode(), 98u);
  EXPECT_EQ(running.load(), 0);
  // The diagnostic of the failing step comes before event 104.
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "Init state=2 running=0",
                         "event 107 state=2 running=0",
                         "event 104 state=2 running=0",
                     }));
}

TEST_F(ServiceHostTest, StopSequenceRunsInOrderAndOnce) {
  FakeService service;
  ASSERT_EQ(service.BeginService(), 1);
  ASSERT_TRUE(service.EnterRunning());
  std::thread runner([&] { service.Run(); });

  // Let the run loop begin before the stop arrives.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Steps().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  service.StopService();
  runner.join();
  service.StopService();  // a second stop request finds nothing to do

  std::vector<std::string> seen = Steps();
  std::vector<std::string> stopPart;
  for (const std::string& step : seen) {
    if (step.rfind("Stop", 0) == 0 || step.rfind("event 108", 0) == 0) stopPart.push_back(step);
  }
  // The hook runs with stop pending reported and `running` already clear;
  // event 108 follows the hook; neither runs twice.
  EXPECT_EQ(stopPart, (std::vector<std::string>{
                          "Stop state=3 running=0",
                          "event 108 state=3 running=0",
                      }));
  EXPECT_EQ(service.CurrentState(), platform::ServiceStopPending);
  EXPECT_EQ(service.ExitCode(), 0u);
}

TEST_F(ServiceHostTest, StopDuringStartIsNotUndoneByTheStart) {
  FakeService service;
  service.initError = 17;
  service.duringInit = [&] { service.StopService(); };
  // The stop wins: the start reports nothing after it (no event 105, no
  // running), and the run is never entered. Stopped as asked, the process
  // ends without an exit code, whatever Init left behind.
  EXPECT_EQ(service.BeginService(), 0);
  EXPECT_FALSE(service.EnterRunning());
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(service.ExitCode(), 0u);
  EXPECT_EQ(service.CurrentState(), platform::ServiceStopPending);
  EXPECT_EQ(Steps(), (std::vector<std::string>{
                         "Init state=2 running=0",
                         "Stop state=3 running=0",
                         "event 108 state=3 running=0",
                     }));
}

TEST_F(ServiceHostTest, StopFromAnotherThreadWhileStarting) {
  // A stop request racing the start: whichever wins, the run loop is either
  // never entered or ended by the stop.
  for (int round = 0; round < 50; ++round) {
    FakeService service;
    std::thread stopper([&] { service.StopService(); });
    bool entered = service.BeginService() == 1 && service.EnterRunning();
    if (entered) service.Run();
    stopper.join();
    EXPECT_EQ(running.load(), 0);
    // Whichever won, a start that was announced was announced before the
    // stop: event 105 and running never follow stop pending or event 108.
    std::vector<std::string> seen = Steps();
    auto started = std::find_if(seen.begin(), seen.end(), [](const std::string& step) {
      return step.rfind("event 105", 0) == 0;
    });
    auto stopped = std::find_if(seen.begin(), seen.end(), [](const std::string& step) {
      return step.rfind("event 108", 0) == 0;
    });
    ASSERT_NE(stopped, seen.end());
    EXPECT_TRUE(started == seen.end() || started < stopped) << ::testing::PrintToString(seen);
    if (started != seen.end()) {
      EXPECT_EQ(*started, "event 105 state=2 running=0");
    }
    std::lock_guard<std::mutex> lock(logGuard);
    steps.clear();
  }
}

}  // namespace
}  // namespace inetproxy
