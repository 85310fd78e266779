// The store's seams for a sharer: what a fetch hands over (its start, the
// very bytes it stored, how it ended), when the Recording gives its
// publication back, and how a replay's lookup weighs a remote recording
// against the newest local one, also while it waits for one to appear.
#include "recording/recording_hooks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "recording/recording_waiter.h"
#include "tests/recording/recording_test_support.h"

// The fake sharer's records; the store sees them as opaque.
struct inetproxy::RecordingPublication {
  // Put into each entry of `told`, so the expected lists can tell two fetches apart.
  std::string key;
  std::uint64_t order = inetproxy::OrderNotYetKnown;
};
struct inetproxy::RemoteRecording {
  std::string bytes;
  // Offset of the next byte FakeRead copies; equal to bytes.size() once everything has been handed
  // out.
  std::size_t at = 0;
};

namespace inetproxy {
namespace {

using testing::Fetch;
using testing::Read;
using testing::RecordingConnection;
using testing::Replay;
using testing::ScopedFakeClock;
using testing::StoreEnvironment;
using testing::Write;

// What the fake sharer was told, in order, as words; and what its lookup
// answers. The store calls the hooks on the test's own thread here.
std::vector<std::string> told;
// The local order passed at each lookup. Its size also serves as FakeFindNewer's count of looks,
// so clearing it restarts that count.
std::vector<std::uint64_t> askedAfter;
int remoteAppearsAtLook = 0;  // 0: never
// Static slots handed out in turn, so FakeDrop has nothing to free and a test can reach the first
// fetch's record as publications[0]. Between two resets of publicationsMade at most four fetches
// may begin.
RecordingPublication publications[4];
int publicationsMade = 0;

RecordingPublication* FakeBegin(const char* key) {
  told.push_back(std::string("begin ") + key);
  RecordingPublication* publication = &publications[publicationsMade++];
  // Only the key is set; a reused slot keeps its earlier order until the test assigns one.
  publication->key = key;
  return publication;
}
void FakeWrite(RecordingPublication* publication, const platform::WritePiece* pieces, int count) {
  // The pieces of one call are joined, so `told` gets one entry per hook call however the store
  // split the bytes.
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes.append(static_cast<const char*>(pieces[i].data), pieces[i].size);
  }
  told.push_back("write " + publication->key + " " + bytes);
}
void FakeEnd(RecordingPublication* publication, bool whole) {
  told.push_back("end " + publication->key + (whole ? " whole" : " incomplete"));
}
void FakeDrop(RecordingPublication* publication) {
  told.push_back("drop " + publication->key);
}
std::uint64_t FakeOrder(const RecordingPublication* publication) {
  return publication->order;
}
RemoteRecording* FakeFindNewer(const char* key, std::uint64_t localOrder) {
  // Recorded before the test below, so the count includes this look: with remoteAppearsAtLook at
  // 3, looks 1 and 2 return null and the third returns a recording.
  askedAfter.push_back(localOrder);
  if (remoteAppearsAtLook == 0 || static_cast<int>(askedAfter.size()) < remoteAppearsAtLook) {
    return nullptr;
  }
  return new RemoteRecording{std::string("remote of ") + key, 0};
}
int FakeRead(RemoteRecording* remote, char* buffer, int size) {
  // The end is -1, since 0 would mean "nothing new yet" to a reader.
  if (remote->at == remote->bytes.size()) return -1;
  int n = std::min(size, static_cast<int>(remote->bytes.size() - remote->at));
  remote->bytes.copy(buffer, static_cast<std::size_t>(n), remote->at);
  remote->at += static_cast<std::size_t>(n);
  return n;
}
void FakeRelease(RemoteRecording* remote) {
  // The text is copied out before the delete, which ends the life of `bytes`.
  told.push_back("release " + remote->bytes);
  delete remote;
}

class RecordingHooksTest : public ::testing::Test {
 protected:
  RecordingHooksTest() {
    told.clear();
    askedAfter.clear();
    remoteAppearsAtLook = 0;
    publicationsMade = 0;
    RecordingFleetHooks hooks;
    hooks.begin = &FakeBegin;
    hooks.write = &FakeWrite;
    hooks.end = &FakeEnd;
    hooks.drop = &FakeDrop;
    hooks.order = &FakeOrder;
    hooks.findNewer = &FakeFindNewer;
    hooks.read = &FakeRead;
    hooks.release = &FakeRelease;
    clock.scope.context.fleetHooks = hooks;
  }
  ~RecordingHooksTest() override { ClearRecordings(); }

  StoreEnvironment environment;
  ScopedFakeClock clock;
};

TEST_F(RecordingHooksTest, AFetchHandsOverItsStartItsStoredBytesAndHowItEnded) {
  {
    RecordingConnection whole(Fetch, "GET http://a/1");
    ASSERT_EQ(OpenRecording(whole.get()), 1);
    EXPECT_EQ(Write(whole.get(), "HTTP/1.0 200 OK\r\n\r\n"), 19);
    EXPECT_EQ(Write(whole.get(), "body"), 4);
    RecordingConnection cut(Fetch, "GET http://a/2");
    ASSERT_EQ(OpenRecording(cut.get()), 1);
    EXPECT_EQ(Write(cut.get(), "HTTP/1.0 200"), 12);
    // Must come before the release, because the release is what reports the end and whether it was
    // whole.
    MarkRecordingIncomplete(&cut.use);
    EXPECT_EQ(ReleaseRecording(whole.get()), 1);
    EXPECT_EQ(ReleaseRecording(cut.get()), 1);
  }
  const std::vector<std::string> expected = {
      "begin GET http://a/1",
      "write GET http://a/1 HTTP/1.0 200 OK\r\n\r\n",
      "write GET http://a/1 body",
      "begin GET http://a/2",
      "write GET http://a/2 HTTP/1.0 200",
      "end GET http://a/1 whole",
      "end GET http://a/2 incomplete",
  };
  EXPECT_EQ(told, expected);
  // The Recording's reference goes back when the Recording itself goes.
  ClearRecordings();
  // Seven entries become nine, one drop per Recording. Only the first one's prefix is checked, so
  // the order of the two drops stays open.
  EXPECT_EQ(told.size(), expected.size() + 2);
  EXPECT_EQ(told[expected.size()].substr(0, 5), "drop ");
}

TEST_F(RecordingHooksTest, AReplayTakesARemoteRecordingOnlyWhenItStartsAfterTheLocalNewest) {
  struct Case {
    const char* name;
    bool local;
    std::uint64_t localOrder;
    bool remoteOffered;
    std::vector<std::uint64_t> asked;  // what the lookup asked the sharer
    std::string replayed;
  };
  const std::vector<Case> cases = {
      {"no local, a remote one", false, 0, true, {NoLocalRecording}, "remote of GET http://k/"},
      {"a placed local one, a newer remote one", true, 7, true, {7}, "remote of GET http://k/"},
      {"a placed local one, nothing newer", true, 7, false, {7}, "local"},
      // Not yet placed: it started after every placed recording.
      {"a local one still taking its place", true, OrderNotYetKnown, true, {}, "local"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    told.clear();
    askedAfter.clear();
    publicationsMade = 0;
    remoteAppearsAtLook = c.remoteOffered ? 1 : 0;
    RecordingConnection fetch(Fetch, "GET http://k/");
    if (c.local) {
      ASSERT_EQ(OpenRecording(fetch.get()), 1);
      Write(fetch.get(), "local");
      publications[0].order = c.localOrder;
    }
    RecordingConnection replay(Replay, "GET http://k/");
    ASSERT_EQ(OpenRecording(replay.get()), 1);
    EXPECT_EQ(askedAfter, c.asked);
    EXPECT_EQ(Read(replay.get()), c.replayed);
    EXPECT_EQ(ReleaseRecording(replay.get()), 1);
    EXPECT_EQ(replay.use.remote, nullptr);
    ReleaseRecording(fetch.get());
    ClearRecordings();
  }
}

TEST_F(RecordingHooksTest, AWaitingReplayFindsARemoteRecordingAtALaterLook) {
  remoteAppearsAtLook = 3;
  RecordingConnection replay(Replay, "GET http://late/");
  EXPECT_EQ(OpenRecording(replay.get()), 0);
  EXPECT_EQ(OpenRecording(replay.get()), 0);
  ASSERT_EQ(OpenRecording(replay.get()), 1);
  EXPECT_EQ(askedAfter.size(), 3u) << "one lookup per look";
  EXPECT_TRUE(RecordingReadWaits(&replay.use));
  EXPECT_EQ(Read(replay.get()), "remote of GET http://late/");
  int result = 0;
  Read(replay.get(), 4096, &result);
  EXPECT_EQ(result, -1);
}

// The engine's look, in its parts: the newest local Recording's place to
// ask the sharer with, a remote recording attached as it answers, and the
// local look, which never asks the sharer itself.
TEST_F(RecordingHooksTest, TheLookInPartsGivesTheLocalOrderAndTakesWhatTheSharerFound) {
  EXPECT_EQ(NewestLocalOrder("GET http://parts/"), NoLocalRecording);
  RecordingConnection fetch(Fetch, "GET http://parts/");
  ASSERT_EQ(OpenRecording(fetch.get()), 1);
  EXPECT_EQ(NewestLocalOrder("GET http://parts/"), OrderNotYetKnown) << "still taking its place";
  publications[0].order = 9;
  EXPECT_EQ(NewestLocalOrder("GET http://parts/"), 9u);

  RecordingConnection replay(Replay, "GET http://parts/");
  ASSERT_EQ(AttachForReplay(&replay.use, "GET http://parts/", nullptr), ReplayAttach::Attached);
  EXPECT_TRUE(askedAfter.empty()) << "the local look asks no sharer";
  ReleaseRecording(replay.get());

  AttachRemote(&replay.use, new RemoteRecording{"from elsewhere", 0});
  EXPECT_TRUE(RecordingReadWaits(&replay.use));
  EXPECT_EQ(Read(replay.get()), "from elsewhere");
  // A use that holds one already hands a second back at once.
  told.clear();
  AttachRemote(&replay.use, new RemoteRecording{"second", 0});
  EXPECT_EQ(told, std::vector<std::string>{"release second"});
  EXPECT_EQ(ReleaseRecording(replay.get()), 1);
}

}  // namespace
}  // namespace inetproxy
