// The recording store with real temporary files, through the operations a
// connection uses (OpenRecording, WriteRecording, ReleaseRecording):
//
// - BM_BytesPerRecording: the heap bytes one live Recording costs (the
//   Recording, its links and index entries, its file name and its key), as
//   the allocator's count of bytes in use (mallinfo2) before and after
//   100,000 fetches that each leave a complete, idle Recording behind. Once
//   with a key of its own per fetch, once with ten fetches per key.
// - BM_FetchDelayDuringSweep: a fetch loop (open, write 4 KiB, release) on
//   one thread while another thread's janitor sweep removes 10,000 expired
//   Recordings and their files; the worst time one fetch operation took
//   while the sweep ran, beside the worst without a sweep.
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
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "recording/janitor.h"
#include "recording/recording_table.h"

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
  if (OpenRecording(&use, key.c_str(), nullptr) != 1) return false;
  bool written = WriteRecording(&use, body.data(), static_cast<int>(body.size())) ==
                 static_cast<std::int64_t>(body.size());
  ReleaseRecording(&use);
  return written;
}

std::size_t HeapInUse() {
  return mallinfo2().uordblks;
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

// The worst duration of one store operation of a fetch loop that runs
// until `stop`, and whether every fetch succeeded.
struct FetchLoop {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<long long> worstNanoseconds{0};
  std::atomic<int> rounds{0};

  void Run() {
    const std::string body(4096, 'b');
    while (!stop.load()) {
      RecordingUse use;
      use.role = RecordingRole::Writer;
      Clock::time_point before = Clock::now();
      bool ok = OpenRecording(&use, "GET http://fetch.example/", nullptr) == 1;
      Note(before);
      before = Clock::now();
      ok = ok && WriteRecording(&use, body.data(), static_cast<int>(body.size())) == 4096;
      Note(before);
      before = Clock::now();
      ReleaseRecording(&use);
      Note(before);
      if (!ok) failed = true;
      rounds.fetch_add(1);
    }
  }

  void Note(Clock::time_point before) {
    long long took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
    long long worst = worstNanoseconds.load();
    while (took > worst && !worstNanoseconds.compare_exchange_weak(worst, took)) {
    }
  }
};

// The worst fetch operation while `during` runs on this thread.
template <typename Work>
long long WorstFetchDelay(Work during, bool* failed) {
  FetchLoop loop;
  std::thread fetcher([&loop] { loop.Run(); });
  // Let the loop reach its steady state before the work starts.
  while (loop.rounds.load() < 200) std::this_thread::yield();
  loop.worstNanoseconds = 0;
  during();
  loop.stop = true;
  fetcher.join();
  *failed = loop.failed.load();
  return loop.worstNanoseconds.load();
}

void BM_FetchDelayDuringSweep(benchmark::State& state) {
  const int expiring = 10'000;
  const std::string body = "HTTP/1.0 200 OK\r\n\r\nexpired";
  long long worstDuringSweep = 0;
  long long worstWithout = 0;
  double sweepMilliseconds = 0;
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
    long long without = WorstFetchDelay(
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, &failed);
    int removed = 0;
    Clock::time_point sweepStart;
    Clock::time_point sweepEnd;
    long long during = WorstFetchDelay(
        [&] {
          sweepStart = Clock::now();
          removed = JanitorSweep(benchNow.load());
          sweepEnd = Clock::now();
        },
        &failed);
    state.ResumeTiming();
    if (failed || removed != expiring) {
      state.SkipWithError("a fetch failed or the sweep removed a wrong number");
      return;
    }
    worstDuringSweep = std::max(worstDuringSweep, during);
    worstWithout = std::max(worstWithout, without);
    sweepMilliseconds = std::max(
        sweepMilliseconds,
        std::chrono::duration<double, std::milli>(sweepEnd - sweepStart).count());
  }
  ClearRecordings();
  state.counters["worst_fetch_op_ms_during_sweep"] = worstDuringSweep / 1e6;
  state.counters["worst_fetch_op_ms_without"] = worstWithout / 1e6;
  state.counters["sweep_ms"] = sweepMilliseconds;
}
BENCHMARK(BM_FetchDelayDuringSweep)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace inetproxy

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "recording-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  setenv("TMPDIR", pattern.c_str(), 1);
  inetproxy::recordingClock = {&inetproxy::BenchNowSeconds, &inetproxy::NoSleep};
  inetproxy::CreateTableLock();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  inetproxy::ClearRecordings();
  std::error_code ignored;
  fs::remove_all(pattern, ignored);
  return 0;
}
