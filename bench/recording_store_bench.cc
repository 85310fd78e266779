// The recording store with real temporary files, through the operations a
// connection uses (OpenRecording, WriteRecording, ReleaseRecording):
//
// - BM_BytesPerRecording: the heap bytes one live Recording costs (the
//   Recording, its links and index entries, its stored recording and its
//   key), as
//   the allocator's count of bytes in use (mallinfo2, mapped blocks
//   included) before and after
//   100,000 fetches that each leave a complete, idle Recording behind. Once
//   with a key of its own per fetch, once with ten fetches per key.
// - BM_LiveRecordingCost: the whole heap cost of one live, complete
//   Recording of one extent (every allocation: the table's block with its
//   key text, the stored recording, the index slots' share), for 1,000 and
//   100,000 of them with short keys ("GET http://127.0.0.1:8080/item/N"), as
//   the allocator's bytes in use and as the process's resident set before
//   and after, with the sizes of the records themselves.
// - BM_FetchDelayDuringSweep: a fetch loop (open, write 4 KiB, release) on
//   one thread while another thread's janitor sweep removes 10,000 expired
//   Recordings; the worst time one fetch operation took
//   while the sweep ran (and of each kind: open, write, release), beside the
//   worst without a sweep, and how long the sweep held the table lock.
// - BM_RecordThroughTheTable and BM_RecordSegmentAppend: what recording one
//   1.3 KB response costs, side by side: the table's whole path (a
//   Recording added, its bytes appended into the segment store, released,
//   and the janitor's expiry and tidy, one sweep per 1,000 responses)
//   against the segment store alone (begin, one gathered write of head and
//   body, finish, and the expiry of the response 1,000 before it with a
//   tidy per 1,000, so that segments are reused as in a steady state).
// - BM_ReplayReadThroughTheTable and BM_ReplayReadSegmentAlone: a replay's
//   read of a 1.3 KB recording on 1, 2 and 4 threads at once, through the
//   table's path against the segment store's read alone (what counting the
//   file work costs under contention).
// - BM_WriteTellsItsFollower: a write that tells its follower while 0,
//   1,000 and 100,000 other recordings have a follower each (the follow
//   locks are shared by stripe, and a tell walks its stripe's followers).
// - BM_SegmentBytesPerRecording: the heap bytes one live recording of the
//   segment store costs (its record, its extent, its share of the
//   segments' page counts), as BM_BytesPerRecording counts them, for 1,000
//   and 100,000 live recordings of one 1.3 KB extent each.
//
// The store's clock is replaced (the clock seam) so that the sweep finds
// exactly the prepared Recordings expired. Files go to a private directory
// under /tmp, removed at the end.
//
// Goals: at most 200 bytes per live Recording; no fetch operation delayed by
// more than a few milliseconds by a sweep of 10,000.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "recording/janitor.h"
#include "recording/recording_context.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"
#include "recording/recording_waiter.h"
#include "recording/segment_store.h"

namespace inetproxy {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t Start = 1'700'000'000;
std::atomic<std::int64_t> benchNow{Start};

std::int64_t BenchNowSeconds() {
  return benchNow.load();
}

void NoSleep(int /*milliseconds*/) {}

std::string Key(int i) {
  return "GET http://www.example.com/pictures/gallery/" + std::to_string(i) +
         "/large.jpg?size=" + std::to_string(i % 97);
}

// One whole fetch of `key`: a new Recording with `bytes` bytes, released.
bool Fetch(const std::string& key, const std::string& body) {
  RecordingUse use;
  use.role = RecordingRole::Writer;
  if (OpenRecording(&use, key.c_str()) != 1) return false;
  bool written = WriteRecording(&use, body.data(), static_cast<int>(body.size())) ==
                 static_cast<std::int64_t>(body.size());
  ReleaseRecording(&use);
  return written;
}

// Bytes handed out by the allocator: from its arenas, and the large blocks
// (an index's slot array) it maps on their own.
std::size_t HeapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// range(0): fetches per key.
void BM_BytesPerRecording(benchmark::State& state) {
  const int count = 100'000;
  const int perKey = static_cast<int>(state.range(0));
  const std::string body = "HTTP/1.0 200 OK\r\n\r\nsmall";
  double perRecording = 0;
  for (auto _ : state) {
    ClearRecordings();
    std::size_t before = HeapInUse();
    for (int i = 0; i < count; ++i) {
      if (!Fetch(Key(i / perKey), body)) {
        state.SkipWithError("a fetch failed");
        return;
      }
    }
    std::size_t after = HeapInUse();
    perRecording = static_cast<double>(after - before) / count;
    state.PauseTiming();
    ClearRecordings();
    state.ResumeTiming();
  }
  state.counters["bytes_per_recording"] = perRecording;
  state.counters["fetches_per_key"] = perKey;
}
BENCHMARK(BM_BytesPerRecording)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process's resident set in bytes, from /proc/self/statm.
std::size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long pages = 0;
  unsigned long long resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? static_cast<std::size_t>(resident * 4096) : 0;
}

// range(0): live recordings, each a whole fetch of one write (one extent)
// left complete and idle under a key of its own.
void BM_LiveRecordingCost(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string body = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nsmall";
  std::vector<std::string> keys;
  keys.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    keys.push_back("GET http://127.0.0.1:8080/item/" + std::to_string(i));
  double heapPerRecording = 0;
  double residentPerRecording = 0;
  for (auto _ : state) {
    ClearRecordings();
    TidyRecordingStores();
    malloc_trim(0);
    const std::size_t heapBefore = HeapInUse();
    const std::size_t residentBefore = ResidentBytes();
    for (int i = 0; i < count; ++i) {
      if (!Fetch(keys[static_cast<std::size_t>(i)], body)) {
        state.SkipWithError("a fetch failed");
        return;
      }
    }
    const std::size_t heapAfter = HeapInUse();
    const std::size_t residentAfter = ResidentBytes();
    heapPerRecording = static_cast<double>(heapAfter - heapBefore) / count;
    residentPerRecording =
        (static_cast<double>(residentAfter) - static_cast<double>(residentBefore)) / count;
    state.PauseTiming();
    ClearRecordings();
    state.ResumeTiming();
  }
  state.counters["heap_per_recording"] = heapPerRecording;
  state.counters["rss_per_recording"] = residentPerRecording;
  state.counters["sizeof_recording"] = sizeof(Recording);
  state.counters["sizeof_stored"] = sizeof(StoredRecording);
}
BENCHMARK(BM_LiveRecordingCost)
    ->Arg(1000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The worst duration of each kind of store operation of a fetch loop that
// runs until `stop`, and whether every fetch succeeded.
struct FetchLoop {
  enum Operation { Open = 0, Write = 1, Release = 2 };
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long long> worstNanoseconds[3] = {0, 0, 0};
  std::atomic<int> rounds{0};

  void Run() {
    const std::string body(4096, 'b');
    while (!stop.load()) {
      RecordingUse use;
      use.role = RecordingRole::Writer;
      Clock::time_point before = Clock::now();
      bool ok = OpenRecording(&use, "GET http://fetch.example/") == 1;
      before = Note(Open, before);
      ok = ok && WriteRecording(&use, body.data(), static_cast<int>(body.size())) == 4096;
      before = Note(Write, before);
      ReleaseRecording(&use);
      Note(Release, before);
      if (!ok) failed = true;
      rounds.fetch_add(1);
    }
  }

  Clock::time_point Note(Operation operation, Clock::time_point before) {
    Clock::time_point after = Clock::now();
    long long took = std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count();
    std::atomic<long long>& worst = worstNanoseconds[operation];
    long long seen = worst.load();
    while (took > seen && !worst.compare_exchange_weak(seen, took)) {
    }
    return after;
  }

  long long Worst() const {
    return std::max({worstNanoseconds[Open].load(), worstNanoseconds[Write].load(),
                     worstNanoseconds[Release].load()});
  }
};

struct Delays {
  long long worst = 0;
  long long perOperation[3] = {0, 0, 0};
};

// The worst fetch operations while `during` runs on this thread.
template <typename Work>
Delays FetchDelays(Work during, bool* failed) {
  FetchLoop loop;
  std::thread fetcher([&loop] { loop.Run(); });
  // Let the loop reach its steady state before the work starts.
  while (loop.rounds.load() < 200) std::this_thread::yield();
  for (std::atomic<long long>& worst : loop.worstNanoseconds) worst = 0;
  during();
  loop.stop = true;
  fetcher.join();
  *failed = loop.failed.load();
  Delays delays;
  delays.worst = loop.Worst();
  for (int i = 0; i < 3; ++i) delays.perOperation[i] = loop.worstNanoseconds[i].load();
  return delays;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// The sweep is JanitorSweep's own steps, timed apart: the Recordings leave
// the table under the lock (their stored recordings expired with them), and
// the hold's release frees them.
void BM_FetchDelayDuringSweep(benchmark::State& state) {
  const int expiring = 10'000;
  const std::string body = "HTTP/1.0 200 OK\r\n\r\nexpired";
  Delays duringSweep;
  Delays without;
  double sweepMilliseconds = 0;
  double lockHeldMilliseconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ClearRecordings();
    benchNow = Start;
    for (int i = 0; i < expiring; ++i) {
      if (!Fetch(Key(i), body)) {
        state.SkipWithError("a fetch failed");
        return;
      }
    }
    // The fetch loop's own Recordings complete now and stay.
    benchNow = Start + 1000;
    bool failed = false;
    // The same span of time without a sweep, for the noise of the machine.
    Delays quiet =
        FetchDelays([] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, &failed);
    int removed = 0;
    Clock::time_point start;
    Clock::time_point released;
    Clock::time_point end;
    Delays during = FetchDelays(
        [&] {
          start = Clock::now();
          {
            TableHold hold;
            if (hold.InService()) removed = RemoveExpired(benchNow.load());
            released = Clock::now();
          }
          end = Clock::now();
        },
        &failed);
    state.ResumeTiming();
    if (failed || removed != expiring) {
      state.SkipWithError("a fetch failed or the sweep removed a wrong number");
      return;
    }
    if (during.worst > duringSweep.worst) duringSweep = during;
    if (quiet.worst > without.worst) without = quiet;
    sweepMilliseconds = std::max(sweepMilliseconds, Milliseconds(end - start));
    lockHeldMilliseconds = std::max(lockHeldMilliseconds, Milliseconds(released - start));
  }
  ClearRecordings();
  state.counters["worst_fetch_op_ms_during_sweep"] = duringSweep.worst / 1e6;
  state.counters["open_ms"] = duringSweep.perOperation[FetchLoop::Open] / 1e6;
  state.counters["write_ms"] = duringSweep.perOperation[FetchLoop::Write] / 1e6;
  state.counters["release_ms"] = duringSweep.perOperation[FetchLoop::Release] / 1e6;
  state.counters["worst_fetch_op_ms_without"] = without.worst / 1e6;
  state.counters["sweep_ms"] = sweepMilliseconds;
  state.counters["table_lock_held_ms"] = lockHeldMilliseconds;
}
BENCHMARK(BM_FetchDelayDuringSweep)->Iterations(5)->Unit(benchmark::kMillisecond);

// A response of 1.3 KB as a fetch records it: its head and its body.
const std::string responseHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1100\r\n"
    "X-Sign: 0123456789abcdef0123456789abcdef\r\n\r\n";
const std::string responseBody(1300 - responseHead.size(), 'b');

void BM_RecordThroughTheTable(benchmark::State& state) {
  ClearRecordings();
  benchNow = Start;
  const std::string response = responseHead + responseBody;
  std::int64_t count = 0;
  for (auto _ : state) {
    if (!Fetch(Key(static_cast<int>(count % 1000)), response)) {
      state.SkipWithError("a fetch failed");
      return;
    }
    if (++count % 1000 == 0) {
      // Everything so far expires at once; the store reuses its space.
      benchNow += 1000;
      JanitorSweep(benchNow.load());
    }
  }
  ClearRecordings();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordThroughTheTable)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

void BM_RecordSegmentAppend(benchmark::State& state) {
  platform::OwnDirectory own;
  SegmentStore store;
  SegmentStoreSettings settings;
  settings.capBytes = std::int64_t{1} << 30;
  if (!own.Create(platform::TempDirectory(), "segment-bench-") || !store.Open(&own, settings)) {
    state.SkipWithError("no segment store");
    return;
  }
  const platform::WritePiece pieces[] = {{responseHead.data(), responseHead.size()},
                                         {responseBody.data(), responseBody.size()}};
  std::vector<StoredRecording*> live(1000, nullptr);
  std::int64_t count = 0;
  for (auto _ : state) {
    StoredRecording* recording = store.Begin();
    if (recording == nullptr || store.Append(recording, pieces, 2).status != AppendStatus::Stored) {
      state.SkipWithError("an append failed");
      break;
    }
    store.Finish(recording);
    StoredRecording*& slot = live[static_cast<std::size_t>(count % 1000)];
    if (slot != nullptr) store.Expire(slot);
    slot = recording;
    if (++count % 1000 == 0) store.Tidy();
  }
  state.counters["segments"] = store.Figures().segments;
  store.Close();
  own.Remove();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordSegmentAppend)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

// range(0): live recordings.
void BM_SegmentBytesPerRecording(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string response = responseHead + responseBody;
  const platform::WritePiece piece{response.data(), response.size()};
  double perRecording = 0;
  for (auto _ : state) {
    platform::OwnDirectory own;
    SegmentStore store;
    SegmentStoreSettings settings;
    settings.capBytes = std::int64_t{1} << 30;
    if (!own.Create(platform::TempDirectory(), "segment-bench-") || !store.Open(&own, settings)) {
      state.SkipWithError("no segment store");
      return;
    }
    std::size_t before = HeapInUse();
    for (int i = 0; i < count; ++i) {
      StoredRecording* recording = store.Begin();
      if (recording == nullptr ||
          store.Append(recording, &piece, 1).status != AppendStatus::Stored) {
        state.SkipWithError("an append failed");
        return;
      }
      store.Finish(recording);
    }
    std::size_t after = HeapInUse();
    perRecording = static_cast<double>(after - before) / count;
    state.counters["segments"] = store.Figures().segments;
    store.Close();
    own.Remove();
  }
  state.counters["bytes_per_recording"] = perRecording;
}
BENCHMARK(BM_SegmentBytesPerRecording)
    ->Arg(1000)
    ->Arg(100'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What a replay's read costs beside the segment store's own, on 1, 2 and 4
// threads at once: a read of a 1.3 KB recording through ReadRecording (its
// file work counted, the closed mark looked at) against the segment
// store's Read of the same bytes alone. Reads take no lock, so the
// difference per read is what counting the file work costs when threads
// read at once. (Appends take the store's lock for their reservation,
// which dwarfs it.)
const std::string& SharedReplayKey() {
  static const std::string key = [] {
    std::string made = Key(1'000'000);
    Fetch(made, responseHead + responseBody);
    return made;
  }();
  return key;
}

void BM_ReplayReadThroughTheTable(benchmark::State& state) {
  RecordingUse use;
  use.role = RecordingRole::Reader;
  if (AttachForReplay(&use, SharedReplayKey().c_str(), nullptr) != ReplayAttach::Attached) {
    state.SkipWithError("no recording to replay");
    return;
  }
  char buffer[2048];
  for (auto _ : state) {
    use.offset = 0;
    if (ReadRecording(&use, buffer, sizeof buffer) <= 0) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  ReleaseRecording(&use);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayReadThroughTheTable)->ThreadRange(1, 4)->UseRealTime();

void BM_ReplayReadSegmentAlone(benchmark::State& state) {
  RecordingUse use;
  use.role = RecordingRole::Reader;
  if (AttachForReplay(&use, SharedReplayKey().c_str(), nullptr) != ReplayAttach::Attached) {
    state.SkipWithError("no recording to replay");
    return;
  }
  SegmentStore* store = CurrentSegmentStore();
  char buffer[2048];
  for (auto _ : state) {
    if (store->Read(&use.reader, 0, buffer, sizeof buffer) <= 0) {
      state.SkipWithError("a read failed");
      break;
    }
  }
  ReleaseRecording(&use);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReplayReadSegmentAlone)->ThreadRange(1, 4)->UseRealTime();

// What a write to a followed recording costs while other recordings have
// followers too: the follow locks are shared by stripe, and a tell walks its
// stripe's list of followers up to the last of its own. Each round writes a
// byte (which tells the follower), reads it as the follower and follows
// again, which puts the follower at the end of its stripe's list, behind
// every other of that stripe: the walk's worst case.
void BM_WriteTellsItsFollower(benchmark::State& state) {
  struct Followed {
    RecordingUse fetch;
    RecordingUse replay;
    RecordingWaiter waiter;
  };
  const int others = static_cast<int>(state.range(0));
  ClearRecordings();
  std::vector<std::unique_ptr<Followed>> all;
  bool ready = true;
  for (int i = 0; i <= others && ready; ++i) {
    all.push_back(std::make_unique<Followed>());
    Followed& f = *all.back();
    const std::string key = "GET http://127.0.0.1:8080/follow/" + std::to_string(i);
    f.fetch.role = RecordingRole::Writer;
    f.replay.role = RecordingRole::Reader;
    f.waiter.notify = [] {};
    ready = OpenRecording(&f.fetch, key.c_str()) == 1 &&
            AttachForReplay(&f.replay, key.c_str(), &f.waiter) == ReplayAttach::Attached &&
            FollowRecording(&f.replay, &f.waiter);
  }
  Followed& mine = *all.front();
  char buffer[16];
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("a follower could not be set up");
      break;
    }
    ready = WriteRecording(&mine.fetch, "x", 1) == 1 &&
            ReadRecording(&mine.replay, buffer, sizeof buffer) == 1;
    mine.replay.offset = mine.fetch.offset;
    ready = ready && FollowRecording(&mine.replay, &mine.waiter);
  }
  for (auto& f : all) {
    ReleaseRecording(&f->replay);
    ReleaseRecording(&f->fetch);
  }
  all.clear();
  ClearRecordings();
  state.counters["followers_per_stripe"] = static_cast<double>(others + 1) / FollowLocks::Stripes;
}
BENCHMARK(BM_WriteTellsItsFollower)->Arg(0)->Arg(1000)->Arg(100'000);

}  // namespace
}  // namespace inetproxy

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "recording-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  setenv("TMPDIR", pattern.c_str(), 1);
  // The replays of this bench never wait for a client.
  inetproxy::RecordingContext context;
  context.clock.nowSeconds = &inetproxy::BenchNowSeconds;
  context.clock.sleepMilliseconds = &inetproxy::NoSleep;
  inetproxy::UseRecordingContext(&context);
  // The limit raised as the proxy raises its own.
  inetproxy::platform::RaiseDescriptorLimit();
  inetproxy::OpenRecordingStore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  inetproxy::ClearRecordings();
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return 0;
}
