// The recording table at scale: adding a Recording, finding one by key and
// a janitor sweep that expires 1% of the table, at 1,000 to 1,000,000
// Recordings (a minute of a busy proxy is 600,000).
//
// The table is built without files, so that the numbers are the table's
// and not the file system's: Recordings are added by AddRecording with a
// file name that names no file (and a length, so that lookups take them);
// the ones a sweep removes have none (as a fetch whose temporary file
// failed), so removing them deletes nothing on disk, and no descriptor is
// ever open.
//
// Goals: a lookup at 1,000,000 within twice the lookup at 1,000; a sweep
// that removes 10,000 of 1,000,000 in under 10 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "recording/janitor.h"
#include "recording/recording_table.h"
#include "recording/recording_table_internal.h"

namespace inetproxy {
namespace {

constexpr std::int64_t Now = 1'700'000'000;
// Completed recently enough to stay, or long enough ago to go.
constexpr std::int64_t Recent = Now - 30;
constexpr std::int64_t Expired = Now - 100;

std::string Key(int i) {
  return "http://www.example.com/pictures/gallery/" + std::to_string(i) +
         "/large.jpg?size=" + std::to_string(i % 97);
}

// A finished recording of the segment store without bytes, which makes a
// Recording findable.
StoredRecording* FinishedStored() {
  SegmentStore* store = CurrentSegmentStore();
  StoredRecording* stored = store->Begin();
  store->Finish(stored);
  return stored;
}

// Adds one idle Recording completed at `completedAt`; no stored recording
// for the ones meant to expire.
void AddIdle(int i, std::int64_t completedAt) {
  StoredRecording* stored = completedAt != Expired ? FinishedStored() : nullptr;
  TableHold hold;
  Recording* recording = AddRecording(Key(i).c_str(), stored);
  recording->length.store(100);
  MarkComplete(recording, completedAt);
}

enum class Layout { Plain, OnePercentExpired };

// The table in use, rebuilt only when a benchmark needs another one: every
// Recording idle and completed recently, and with OnePercentExpired every
// hundredth one completed long ago.
void BuildTable(int size, Layout layout) {
  static int builtSize = -1;
  static Layout builtLayout = Layout::Plain;
  if (builtSize == size && builtLayout == layout) return;
  ClearRecordings();
  for (int i = 0; i < size; ++i) {
    bool expires = layout == Layout::OnePercentExpired && i % 100 == 50;
    AddIdle(i, expires ? Expired : Recent);
  }
  builtSize = size;
  builtLayout = layout;
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
  for (int size : {1'000, 10'000, 100'000, 1'000'000}) benchmark->Arg(size);
  benchmark->Unit(benchmark::kNanosecond);
}

// AddRecording into a table of the given size. Each iteration adds a batch
// of 1,000 (timed) and removes it again (not timed); "each" is one add.
void BM_AddRecording(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int batch = 1'000;
  BuildTable(size, Layout::Plain);
  std::vector<std::string> keys;
  for (int i = 0; i < batch; ++i) keys.push_back(Key(size + i));
  std::vector<Recording*> added(keys.size());
  std::vector<StoredRecording*> stored(keys.size());
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < batch; ++i) stored[i] = FinishedStored();
    state.ResumeTiming();
    {
      TableHold hold;
      for (int i = 0; i < batch; ++i) {
        added[i] = AddRecording(keys[i].c_str(), stored[i]);
      }
    }
    state.PauseTiming();
    {
      TableHold hold;
      for (Recording* recording : added) RemoveRecording(recording);
    }
    state.ResumeTiming();
  }
  state.counters["table"] = size;
  state.counters["each"] = benchmark::Counter(
      batch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AddRecording)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

// FindRecording of keys spread over the whole table, in random order, with
// the table lock held (taking it is the same at every size).
void BM_FindRecording(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BuildTable(size, Layout::Plain);
  std::vector<std::string> keys;
  std::mt19937 random(42);
  std::uniform_int_distribution<int> pick(0, size - 1);
  for (int i = 0; i < 4096; ++i) keys.push_back(Key(pick(random)));
  std::size_t next = 0;
  TableHold hold;
  for (auto _ : state) {
    Recording* found = FindRecording(keys[next].c_str());
    if (found == nullptr) state.SkipWithError("a key was not found");
    benchmark::DoNotOptimize(found);
    next = (next + 1) % keys.size();
  }
  state.counters["table"] = size;
}
BENCHMARK(BM_FindRecording)->Apply(Sizes);

// FindRecording of one key again and again: the table's own cost without
// the memory latency of a large table.
void BM_FindRecordingSameKey(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BuildTable(size, Layout::Plain);
  std::string key = Key(size / 2);
  TableHold hold;
  for (auto _ : state) benchmark::DoNotOptimize(FindRecording(key.c_str()));
  state.counters["table"] = size;
}
BENCHMARK(BM_FindRecordingSameKey)->Apply(Sizes);

// One janitor sweep over a table in which 1% has expired. Between sweeps
// (not timed) as many expired Recordings are added again.
void BM_JanitorSweep(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  const int expiring = size / 100;
  BuildTable(size, Layout::OnePercentExpired);
  // One sweep untimed first: it grows the sweep's own list to its size, and
  // that first large allocation may make the allocator tidy up after the
  // million frees of a previous table, which is no cost of the table's.
  int warmUp = JanitorSweep(Now);
  for (int i = 0; i < warmUp; ++i) AddIdle(size + i, Expired);
  for (auto _ : state) {
    int removed = JanitorSweep(Now);
    state.PauseTiming();
    if (removed != expiring) state.SkipWithError("the sweep removed a wrong number");
    for (int i = 0; i < expiring; ++i) AddIdle(size + i, Expired);
    state.ResumeTiming();
  }
  state.counters["table"] = size;
  state.counters["removed"] = expiring;
}
BENCHMARK(BM_JanitorSweep)->Apply(Sizes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inetproxy

int main(int argc, char** argv) {
  // The file names the table is given name no file; a private, empty
  // directory makes sure of that, whatever else lies in the temporary one.
  namespace fs = std::filesystem;
  std::string directory = (fs::temp_directory_path() / "recording-table-bench-XXXXXX").string();
  if (mkdtemp(directory.data()) == nullptr) return 1;
  setenv("TMPDIR", directory.c_str(), 1);
  // The store in service, as in a running proxy; never closed, like the
  // proxy's.
  inetproxy::OpenRecordingStore();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  inetproxy::ClearRecordings();
  std::error_code ignored;
  fs::remove_all(directory, ignored);
  return 0;
}
