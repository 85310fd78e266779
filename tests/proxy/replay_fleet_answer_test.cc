// A replay whose question to the fleet goes unanswered for a while, as with
// a Redis that has stopped answering: the fake fleet's findNewer waits until
// the test answers. A replay with a local recording plays it once the
// answer's deadline has passed on the manual clock, and the late answer is
// given back, also when the connection has meanwhile gone on to its next
// request; a replay with nothing local waits on, and takes a late answer
// that brings a recording.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/net.h"
#include "platform/testing/loopback.h"
#include "proxy/request_start.h"
#include "proxy/response_intake.h"
#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "tests/support/proxy_process.h"
#include "tests/support/signed_response.h"
#include "tests/support/test_connection.h"

namespace inetproxy {
namespace {

using testing::ConnectionEnvironment;
using testing::Served;
using testing::ServedConnection;
using testing::ServeFrom;
using testing::TestConnection;

// The store sees these only as opaque pointers.
struct FakePublication {};
struct FakeRemote {
  std::string bytes;
  std::size_t at = 0;
};

// The fake fleet's state, guarded by `guard`.
struct FakeFleet {
  std::mutex guard;
  std::condition_variable changed;
  int asked = 0;
  bool answered = false;
  std::string answer;  // a remote recording's bytes; empty: none
  int released = 0;
};
FakeFleet* fleet = nullptr;
FakePublication publication;

RecordingPublication* FakeBegin(const char*) {
  return reinterpret_cast<RecordingPublication*>(&publication);
}
void FakeWrite(RecordingPublication*, const platform::WritePiece*, int) {}
void FakeEnd(RecordingPublication*, bool) {}
void FakeDrop(RecordingPublication*) {}
// Every local recording is placed: a replay asks the fleet about each.
std::uint64_t FakeOrder(const RecordingPublication*) {
  return 5;
}
RemoteRecording* FakeFindNewer(const char*, std::uint64_t) {
  std::unique_lock<std::mutex> lock(fleet->guard);
  fleet->asked += 1;
  fleet->changed.notify_all();
  fleet->changed.wait(lock, [] { return fleet->answered; });
  if (fleet->answer.empty()) return nullptr;
  return reinterpret_cast<RemoteRecording*>(new FakeRemote{fleet->answer});
}
int FakeRead(RemoteRecording* remote, char* buffer, int size) {
  auto* fake = reinterpret_cast<FakeRemote*>(remote);
  if (fake->at == fake->bytes.size()) return -1;
  std::size_t n = std::min(fake->bytes.size() - fake->at, static_cast<std::size_t>(size));
  std::memcpy(buffer, fake->bytes.data() + fake->at, n);
  fake->at += n;
  return static_cast<int>(n);
}
void FakeRelease(RemoteRecording* remote) {
  delete reinterpret_cast<FakeRemote*>(remote);
  std::lock_guard<std::mutex> lock(fleet->guard);
  fleet->released += 1;
  fleet->changed.notify_all();
}

class ReplayFleetAnswerTest : public ::testing::Test {
 protected:
  ReplayFleetAnswerTest() : context(CurrentRecordingContext()), saved(&CurrentRecordingContext()) {
    fleet = &state;
    context.fleetHooks.begin = &FakeBegin;
    context.fleetHooks.write = &FakeWrite;
    context.fleetHooks.end = &FakeEnd;
    context.fleetHooks.drop = &FakeDrop;
    context.fleetHooks.order = &FakeOrder;
    context.fleetHooks.findNewer = &FakeFindNewer;
    context.fleetHooks.read = &FakeRead;
    context.fleetHooks.release = &FakeRelease;
    UseRecordingContext(&context);
  }
  ~ReplayFleetAnswerTest() override {
    Answer("");
    UseRecordingContext(saved);
    fleet = nullptr;
  }

  // A local recording of `path` with this response.
  void Record(const char* path, const std::string& response) {
    TestConnection fetch(Fetch);
    ASSERT_EQ(StartRequest(&fetch.connection, "GET", CopyText(path), CopyText("h"), 80, 0), 1);
    AppendResponse(&fetch.connection, response.data(), static_cast<int>(response.size()));
    EndResponse(&fetch.connection);
  }

  // Waits (in real time, bounded) until the fleet has been asked `count`
  // times, or has released `count` remote recordings.
  bool WaitAsked(int count) {
    std::unique_lock<std::mutex> lock(state.guard);
    return state.changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return state.asked >= count; });
  }
  bool WaitReleased(int count) {
    std::unique_lock<std::mutex> lock(state.guard);
    return state.changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return state.released >= count; });
  }
  void Answer(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(state.guard);
    if (state.answered) return;
    state.answered = true;
    state.answer = bytes;
    state.changed.notify_all();
  }

  ConnectionEnvironment environment;
  FakeFleet state;
  RecordingContext context;
  const RecordingContext* saved;
};

const std::string LocalResponse = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nlocal";
const std::string RemoteResponse = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nremote";

TEST_F(ReplayFleetAnswerTest,
       ALocalRecordingIsPlayedOnceTheDeadlinePassesAndTheLateAnswerGoesBack) {
  Record("/local", LocalResponse);
  TestConnection replay(Replay);
  // Kept alive: the late answer finds the connection at its next request.
  ASSERT_EQ(StartRequest(&replay.connection, "GET", CopyText("/local"), CopyText("h"), 80, 1), 1);
  ServedConnection served(&replay.connection, ServeFrom::Resume);
  ASSERT_TRUE(WaitAsked(1));
  served.Settle();
  EXPECT_EQ(testing::ReceiveFor(replay.client, 100), "") << "within the deadline it waits";

  served.Advance(ReplayFleetAnswerMilliseconds);
  const std::string local = testing::Signed(LocalResponse, testing::TestSigningKey);
  EXPECT_EQ(testing::ReceiveUntil(replay.client, "local", 5000), local);

  // The next request, of a key with nothing local: its wait must not take
  // the first request's answer.
  ASSERT_TRUE(testing::SendAll(replay.client, "GET http://h/other HTTP/1.1\r\nHost: h\r\n\r\n"));
  served.Settle();
  Answer(RemoteResponse);
  ASSERT_TRUE(WaitReleased(1)) << "the late remote recording is given back";
  served.Settle();
  EXPECT_EQ(testing::ReceiveFor(replay.client, 200), "") << "and never played";
  platform::CloseHandle(replay.client);
  replay.client = platform::NoSocket;
  EXPECT_EQ(served.Join(), Served::Closed);
}

TEST_F(ReplayFleetAnswerTest, WithNothingLocalTheReplayWaitsOnAndTakesALateAnswer) {
  TestConnection replay(Replay);
  ASSERT_EQ(StartRequest(&replay.connection, "GET", CopyText("/remote"), CopyText("h"), 80, 0), 1);
  ServedConnection served(&replay.connection, ServeFrom::Resume);
  ASSERT_TRUE(WaitAsked(1));
  served.Advance(ReplayFleetAnswerMilliseconds);
  EXPECT_FALSE(served.Ended()) << "nothing to play: it waits on";
  EXPECT_EQ(testing::ReceiveFor(replay.client, 100), "");

  Answer(RemoteResponse);
  EXPECT_EQ(testing::ReceiveUntil(replay.client, "remote", 5000),
            testing::Signed(RemoteResponse, testing::TestSigningKey));
  EXPECT_EQ(served.Join(), Served::Closed);
  EXPECT_TRUE(WaitReleased(1));
}

}  // namespace
}  // namespace inetproxy
