// The built binary as a service run: NOTIFY_SOCKET names a socket that the
// test binds, as systemd's would be, and stop signals come as systemd sends
// them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/net.h"
#include "platform/testing/fifo.h"
#include "platform/testing/loopback.h"
#include "platform/testing/notify_socket.h"
#include "tests/support/origin_server.h"
#include "tests/support/proxy_process.h"
#include "tests/support/segment_files.h"

namespace inetproxy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::ChildSignal;
using testing::NotifySocket;
using testing::ProxyProcess;
using Lines = std::vector<std::string>;

constexpr int StartMs = 10000;

// A private directory for the proxy's temporary files, removed at the end.
struct PrivateDirectory {
  fs::path path;
  PrivateDirectory() {
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("internet-proxy-service-" + std::to_string(random()));
      std::error_code error;
      if (fs::create_directory(candidate, error)) path = candidate;
    }
  }
  ~PrivateDirectory() {
    std::error_code error;
    if (!path.empty()) fs::remove_all(path, error);
  }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
};

int SegmentFiles(const fs::path& directory) {
  return static_cast<int>(testing::SegmentFilesBelow(directory.string()).size());
}

// A full service run under a path and an abstract notify socket: ready only
// once both listeners take connections, a recording made, an interrogation
// answered with the status alone, and a stop that reports, runs the stop
// hook (listeners closed, recordings deleted), raises event 108 and ends
// the process with exit code 0 in good time.
TEST(ServiceRun, ReadyInterrogateAndStop) {
  for (bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract notify socket" : "notify socket path");
    NotifySocket notify;
    ASSERT_TRUE(abstract ? testing::OpenAbstractNotifySocket(&notify)
                         : testing::OpenNotifySocket(&notify));
    PrivateDirectory temporary;
    ASSERT_FALSE(temporary.path.empty());
    testing::OriginServer origin;
    ASSERT_TRUE(origin.Start(
        [](const testing::OriginRequest&) { return testing::PlainResponse("recorded body"); }));
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);

    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-p" + std::to_string(port)}, {"NOTIFY_SOCKET=" + notify.address,
                                                            "TMPDIR=" + temporary.path.string()}));
    Lines messages;
    ASSERT_TRUE(testing::WaitForNotifyMessage(&notify, "READY=1", StartMs, &messages))
        << proxy.Output();
    EXPECT_EQ(messages, (Lines{"STATUS=Starting", "READY=1\nSTATUS=Running"}));
    // Readiness is sent only once both listeners are listening.
    for (std::uint16_t listener : {port, static_cast<std::uint16_t>(port + 1)}) {
      platform::Socket client = testing::ConnectLoopback(listener);
      EXPECT_NE(client, platform::NoSocket) << "port " << listener;
      if (client != platform::NoSocket) platform::CloseHandle(client);
    }
    // Raised before the ready report; its line may still be on its way.
    EXPECT_TRUE(proxy.WaitForLine("105 EventStarted", 5000)) << proxy.Output();

    platform::Socket client = testing::ConnectLoopback(port);
    ASSERT_NE(client, platform::NoSocket);
    ASSERT_TRUE(testing::SendAll(
        client, "GET http://127.0.0.1:" + std::to_string(origin.port) + "/x HTTP/1.0\r\n\r\n"));
    std::string response = testing::ReceiveFor(client, 10000);
    platform::CloseHandle(client);
    EXPECT_NE(response.find("recorded body"), std::string::npos) << response;
    EXPECT_GE(SegmentFiles(temporary.path), 1);

    ASSERT_TRUE(proxy.SendSignal(ChildSignal::Hangup));
    std::string message;
    ASSERT_TRUE(testing::ReceiveNotifyMessage(&notify, &message, 5000));
    EXPECT_EQ(message, "READY=1\nSTATUS=Running");

    Clock::time_point stopAt = Clock::now();
    ASSERT_TRUE(proxy.SendSignal(ChildSignal::Terminate));
    int exitCode = proxy.WaitExit(8000);
    auto stopMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopAt).count();
    EXPECT_EQ(exitCode, 0) << proxy.Output();
    EXPECT_LE(stopMs, 6500);
    // Stop pending at once; then the handler's final report of the record as
    // it stands (stop pending, or stopped when the run has ended meanwhile)
    // and the service routine's stopped, in either order.
    messages.clear();
    while (testing::ReceiveNotifyMessage(&notify, &message, 200)) messages.push_back(message);
    const Lines stillStopping = {"STOPPING=1", "STOPPING=1", "STATUS=Stopped"};
    const Lines alreadyStopped = {"STOPPING=1", "STATUS=Stopped", "STATUS=Stopped"};
    EXPECT_TRUE(messages == stillStopping || messages == alreadyStopped)
        << ::testing::PrintToString(messages);

    std::string output = proxy.Output();
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 1) << output;
    EXPECT_EQ(proxy.CountLines("108 EventStopped"), 1) << output;
    EXPECT_EQ(proxy.CountLines("106 EventBadRequest"), 0) << output;
    EXPECT_EQ(SegmentFiles(temporary.path), 0);
    platform::Socket late = testing::ConnectLoopback(port);
    EXPECT_EQ(late, platform::NoSocket);
    if (late != platform::NoSocket) platform::CloseHandle(late);
  }
}

// A stop that comes while the start still waits (here for its key, read from
// a named pipe that the test holds) wins, in a foreground run and a service
// run alike: the stop sequence runs at once (event 108), and when the key
// comes the start neither opens a listener, nor raises event 105, nor
// reports ready after stopping; the process ends with 0.
TEST(ServiceRun, AStopDuringTheStartWins) {
  for (bool serviceRun : {false, true}) {
    SCOPED_TRACE(serviceRun ? "service run" : "foreground run");
    PrivateDirectory directory;
    ASSERT_FALSE(directory.path.empty());
    const std::string keyPipe = (directory.path / "key").string();
    ASSERT_TRUE(testing::MakeFifo(keyPipe));
    NotifySocket notify;
    if (serviceRun) {
      ASSERT_TRUE(testing::OpenNotifySocket(&notify));
    }
    // The test holds the fetch port itself: a start that went on to open
    // its listeners after the stop would fail to bind it and say so, and no
    // other test can take the port meanwhile.
    std::uint16_t port = 0;
    platform::Socket held = testing::ListenLoopback(&port);
    ASSERT_NE(held, platform::NoSocket);

    std::vector<std::string> arguments = {"-p" + std::to_string(port)};
    if (!serviceRun) arguments.insert(arguments.begin(), "-n");
    std::vector<std::string> environment = {"INTERNET_PROXY_SIGNING_KEY",
                                            "INTERNET_PROXY_SIGNING_KEY_FILE=" + keyPipe,
                                            "TMPDIR=" + directory.path.string()};
    if (serviceRun) environment.push_back("NOTIFY_SOCKET=" + notify.address);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start(arguments, environment));

    // The start now waits in its read of the key.
    int writer = testing::OpenFifoWriterOnceReadBegins(keyPipe, StartMs);
    ASSERT_GE(writer, 0) << proxy.Output();
    ASSERT_TRUE(proxy.SendSignal(ChildSignal::Terminate));
    EXPECT_TRUE(proxy.WaitForLine("108 EventStopped", StartMs)) << proxy.Output();
    ASSERT_TRUE(testing::WriteAndCloseFifo(writer, "pipedKey123\n"));

    EXPECT_EQ(proxy.WaitExit(StartMs), 0) << proxy.Output();
    std::string output = proxy.Output();
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
    EXPECT_EQ(proxy.CountLines("104 EventInitFailed"), 0) << output;
    EXPECT_EQ(proxy.CountLines("108 EventStopped"), 1) << output;
    EXPECT_EQ(proxy.CountLines("Error on bind"), 0) << "a listener opened after the stop";
    platform::CloseHandle(held);
    if (serviceRun) {
      Lines messages;
      std::string message;
      while (testing::ReceiveNotifyMessage(&notify, &message, 200)) messages.push_back(message);
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.front(), "STATUS=Starting");
      for (const std::string& each : messages) {
        EXPECT_EQ(each.find("READY=1"), std::string::npos) << ::testing::PrintToString(messages);
      }
      EXPECT_NE(std::find(messages.begin(), messages.end(), "STOPPING=1"), messages.end())
          << ::testing::PrintToString(messages);
    }
  }
}

// A start whose fetch port is taken: the error reaches systemd with the
// stopped state, and the process ends with it.
// A start that fails tells systemd why (ERRNO=) and exits with that code:
// a fetch port that is taken, and a listening address that cannot be read
// (which must fail the start, never fall back to every address).
TEST(ServiceRun, AFailedStartReportsTheError) {
  struct Case {
    const char* name;
    bool portTaken;
    std::string option;  // beside -p<port>
    int error;
    std::string message;  // the event 107 before event 104
  };
  const Case cases[] = {
      {"fetch port taken", true, "", 98, "107 EventMessage: Error on bind : errno = 98"},
      {"malformed -b", false, "-b127.0.0.l", 22,
       "107 EventMessage: Invalid listening address : 127.0.0.l. Parameter ignored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify;
    ASSERT_TRUE(testing::OpenNotifySocket(&notify));
    std::uint16_t port = 0;
    platform::Socket taken = testing::ListenLoopback(&port);
    ASSERT_NE(taken, platform::NoSocket);
    if (!c.portTaken) platform::CloseHandle(taken);

    ProxyProcess proxy;
    std::vector<std::string> arguments = {"-p" + std::to_string(port)};
    if (!c.option.empty()) arguments.push_back(c.option);
    ASSERT_TRUE(proxy.Start(arguments, {"NOTIFY_SOCKET=" + notify.address}));
    int exitCode = proxy.WaitExit(StartMs);
    if (c.portTaken) platform::CloseHandle(taken);
    EXPECT_EQ(exitCode, c.error) << proxy.Output();

    Lines messages;
    std::string message;
    while (testing::ReceiveNotifyMessage(&notify, &message, 200)) messages.push_back(message);
    std::string stopped = "STATUS=Stopped\nERRNO=" + std::to_string(c.error);
    EXPECT_EQ(messages, (Lines{"STATUS=Starting", stopped, stopped}));
    std::string output = proxy.Output();
    std::size_t reported = output.find(c.message);
    std::size_t initFailed = output.find("104 EventInitFailed");
    ASSERT_NE(reported, std::string::npos) << output;
    ASSERT_NE(initFailed, std::string::npos) << output;
    EXPECT_LT(reported, initFailed);
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << output;
  }
}

// Without a service manager to talk to the service starts nothing: a notify
// socket that nobody listens on gives event 103, no NOTIFY_SOCKET at all
// returns at once; both end with exit code 0.
TEST(ServiceRun, NoServiceManager) {
  PrivateDirectory directory;
  ASSERT_FALSE(directory.path.empty());
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    int noControlHandlerEvents;
    int exitCode;
    bool usage;  // a run by hand is told how to run the program
  };
  const std::vector<Case> cases = {
      {"nobody listens", {"NOTIFY_SOCKET=" + (directory.path / "absent").string()}, 1, 0, false},
      {"no NOTIFY_SOCKET", {}, 0, 2, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    std::uint16_t port = testing::FreeLoopbackPortPair();
    ASSERT_NE(port, 0);
    ProxyProcess proxy;
    ASSERT_TRUE(proxy.Start({"-p" + std::to_string(port)}, each.environment));
    EXPECT_EQ(proxy.WaitExit(StartMs), each.exitCode) << proxy.Output();
    EXPECT_EQ(proxy.CountLines("103 EventNoControlHandler"), each.noControlHandlerEvents)
        << proxy.Output();
    EXPECT_EQ(proxy.CountLines("Usage: internet-proxy"), each.usage ? 1 : 0) << proxy.Output();
    EXPECT_EQ(proxy.CountLines("105 EventStarted"), 0) << proxy.Output();
  }
}

}  // namespace
}  // namespace inetproxy
