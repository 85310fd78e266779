#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/loopback.h"
#include "platform/testing/signals.h"
#include "platform/thread.h"

namespace inetproxy {
namespace {

using platform::ControlSignal;

TEST(CommandLine, TailTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string tail;
  };
  const Case cases[] = {
      {{"internet-proxy"}, ""},
      {{"internet-proxy", "-n"}, "-n"},
      {{"internet-proxy", "-n", "-p8080", "-Pproxy:3128"}, "-n -p8080 -Pproxy:3128"},
      {{"internet-proxy", "with blank", "x"}, "with blank x"},
      {{"internet-proxy", "", "x"}, " x"},
      {{"internet-proxy", "-v", ""}, "-v "},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    for (const std::string& argument : c.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(platform::CommandLineTail(static_cast<int>(c.argv.size()), argv.data()), c.tail);
  }
}

TEST(Process, ExecutablePathNamesThisTestBinary) {
  std::string path = platform::ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  EXPECT_EQ(std::filesystem::path(path).filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(Process, LastErrorIsPerThreadErrno) {
  platform::SetLastError(EADDRINUSE);
  EXPECT_EQ(platform::LastError(), EADDRINUSE);
  EXPECT_EQ(errno, EADDRINUSE);
  platform::SetLastError(0);
  EXPECT_EQ(platform::LastError(), 0);
}

TEST(Process, ASpareDescriptorIsOneCloseOnExecDescriptorUntilReleased) {
  std::vector<testing::Socket> before = testing::OpenDescriptors();
  platform::SpareDescriptor spare = platform::HoldSpareDescriptor();
  ASSERT_NE(spare, platform::NoSpareDescriptor);
  std::vector<testing::Socket> held = testing::OpenDescriptors();
  ASSERT_EQ(held.size(), before.size() + 1);
  EXPECT_TRUE(testing::IsCloseOnExec(spare));
  // The release is what makes room at the limit, and the error that made
  // the caller release it is still there to report.
  platform::SetLastError(EMFILE);
  platform::ReleaseSpareDescriptor(spare);
  EXPECT_EQ(platform::LastError(), EMFILE);
  EXPECT_EQ(testing::OpenDescriptors(), before);
  platform::ReleaseSpareDescriptor(platform::NoSpareDescriptor);
}

TEST(RunProgram, ExitStatuses) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "kill -KILL $$"}, -1},  // killed: no exit status
      {{"sh", "-c", "kill -TERM $$"}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::RunProgram(c.arguments), c.status) << c.arguments.back();
  }
}

TEST(RunProgram, ProgramThatCannotBeStarted) {
  EXPECT_EQ(platform::RunProgram({"no-such-program-of-the-platform-tests"}), -1);
  EXPECT_EQ(platform::LastError(), ENOENT);
  EXPECT_EQ(platform::RunProgram({}), -1);
}

// The signal cases run in a child process of their own, so that blocking
// and raising signals touches no other test.
class StopSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child: exits 0 when every stop signal was held back and then
// taken by the wait in its meaning, else with a code naming the failing step.
[[noreturn]] void TakeEachStopSignal() {
  platform::BlockStopSignals();
  ControlSignal signal{};
  // Nothing pending: the wait ends at its time limit.
  if (platform::WaitControlSignal(&signal, 100)) std::_Exit(10);
  struct Case {
    testing::StopSignal sent;
    ControlSignal meaning;
  };
  const Case cases[] = {
      {testing::StopSignal::Hangup, ControlSignal::Interrogate},
      {testing::StopSignal::Terminate, ControlSignal::Stop},
      {testing::StopSignal::Interrupt, ControlSignal::Stop},
  };
  int index = 0;
  for (const Case& c : cases) {
    ++index;
    // Blocked: the process survives the signal until the wait takes it.
    if (!testing::SendStopSignal(c.sent)) std::_Exit(20 + index);
    if (!platform::WaitControlSignal(&signal, 5000)) std::_Exit(30 + index);
    if (signal != c.meaning) std::_Exit(40 + index);
  }
  std::_Exit(0);
}

TEST_F(StopSignals, BlockedSignalsAreTakenByTheWaitInTheirMeaning) {
  EXPECT_EXIT(TakeEachStopSignal(), ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignals, BlockingAlsoIgnoresBrokenPipes) {
  EXPECT_EXIT(
      {
        platform::BlockStopSignals();
        testing::RaiseBrokenPipe();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(StopSignals, ChildProgramsStartWithNoSignalBlockedOrIgnored) {
  EXPECT_EXIT(
      {
        platform::BlockStopSignals();
        // Were the mask or the ignored SIGPIPE inherited, these shells would
        // survive their own signal and exit with 7.
        int terminated = platform::RunProgram({"sh", "-c", "kill -TERM $$; exit 7"});
        int hungUp = platform::RunProgram({"sh", "-c", "kill -HUP $$; exit 7"});
        int piped = platform::RunProgram({"sh", "-c", "kill -PIPE $$; exit 7"});
        int reopen = platform::RunProgram({"sh", "-c", "kill -USR1 $$; exit 7"});
        std::_Exit(terminated == -1 && hungUp == -1 && piped == -1 && reopen == -1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

void StopAndExit() {
  std::_Exit(42);
}

// Each stop signal ends a foreground run: a hang-up too, since the terminal
// that could have stopped it is gone.
TEST_F(StopSignals, WatcherStopsOnEachStopSignal) {
  for (testing::StopSignal signal : {testing::StopSignal::Terminate, testing::StopSignal::Interrupt,
                                     testing::StopSignal::Hangup}) {
    SCOPED_TRACE(static_cast<int>(signal));
    EXPECT_EXIT(
        {
          platform::BlockStopSignals();
          if (!platform::WatchStopSignals(StopAndExit)) std::_Exit(1);
          testing::SendStopSignal(signal);
          platform::SleepMilliseconds(30000);
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(42), "");
  }
}

std::atomic<int> reopens{0};

void CountReopen() {
  reopens += 1;
}

bool WaitForReopens(int count) {
  for (int i = 0; i < 500 && reopens.load() < count; ++i) platform::SleepMilliseconds(10);
  return reopens.load() == count;
}

// Runs in the child: the reopen signal, blocked, waits for its own watcher;
// the stop wait never takes it; the watcher takes each one as it comes.
[[noreturn]] void TakeReopenSignals() {
  platform::BlockStopSignals();
  if (!testing::SendReopenSignal()) std::_Exit(10);
  ControlSignal signal{};
  if (platform::WaitControlSignal(&signal, 200)) std::_Exit(11);
  if (!platform::WatchReopenSignal(CountReopen)) std::_Exit(12);
  if (!WaitForReopens(1)) std::_Exit(13);
  if (!testing::SendReopenSignal()) std::_Exit(14);
  if (!WaitForReopens(2)) std::_Exit(15);
  std::_Exit(0);
}

TEST_F(StopSignals, ReopenSignalsGoToTheirOwnWatcherAlone) {
  EXPECT_EXIT(TakeReopenSignals(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace inetproxy
