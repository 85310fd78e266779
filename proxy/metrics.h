// The proxy's counters, which the admin listener's /metrics reads
// (proxy/admin.h): what each worker's connections and the acceptor did,
// counted where it happens without a lock or a shared cache line.
//
// Each LoopCounters block has one writer: a worker's loop thread for the
// block of its worker (proxy/engine.h), the acceptor's thread for the
// acceptor's (proxy/listeners.h). So an addition is a relaxed load and a
// relaxed store, not a read-modify-write, and no two writers share a line:
// a request costs a few plain stores. A reader on any thread sums the
// blocks with relaxed loads; it may see one block a moment before another,
// never a torn value, and every counter only grows.
//
// Owns: nothing but the values. Threads: as above. Failures: none.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

namespace inetproxy {

// A monotonic count with one writer.
class Counter {
 public:
  void Add(std::uint64_t n) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t Read() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// The listeners, as the metrics name them.
enum MetricsPort : int { MetricsFetchPort = 0, MetricsReplayPort = 1, MetricsAdminPort = 2 };
inline constexpr int MetricsPortCount = 3;
inline constexpr const char* MetricsPortNames[MetricsPortCount] = {"fetch", "replay", "admin"};

// A response's status class: none (no status reached the client), 1xx to
// 5xx; any other code counts as none.
inline constexpr int StatusClassCount = 6;
inline constexpr const char* StatusClassNames[StatusClassCount] = {"none", "1xx", "2xx",
                                                                   "3xx",  "4xx", "5xx"};
inline int StatusClassOf(int status) {
  return status >= 100 && status < 600 ? status / 100 : 0;
}

// The access log's reasons of a response cut short (proxy/response_log.h,
// proxy/live_connection.cc), and "other" for any reason not listed.
inline constexpr const char* CutReasonNames[] = {
    "client-closed",      "origin-closed",  "stopped",       "client-timeout",
    "origin-timeout",     "client-stalled", "recording-cut", "unframed",
    "no-memory",          "bad-request",    "unanswered",    "aborted",
    "origin-extra-bytes", "tls-failed",     "other"};
inline constexpr int CutReasonCount = sizeof CutReasonNames / sizeof CutReasonNames[0];
inline int CutReasonIndex(const char* reason) {
  for (int i = 0; i < CutReasonCount - 1; ++i) {
    if (std::strcmp(reason, CutReasonNames[i]) == 0) return i;
  }
  return CutReasonCount - 1;
}

// The refusals of a client when accepted (proxy/listeners.h).
enum RefusalReason : int {
  RefusedNotAdmitted = 0,
  RefusedOverCapacity = 1,
  RefusedNoDescriptors = 2
};
inline constexpr int RefusalReasonCount = 3;
inline constexpr const char* RefusalReasonNames[RefusalReasonCount] = {"refused", "over-capacity",
                                                                       "no-descriptors"};

struct alignas(64) LoopCounters {
  // The acceptor's: every client accepted, and those handed to a worker.
  Counter accepted[MetricsPortCount];
  Counter handedOff[MetricsPortCount];
  Counter refused[RefusalReasonCount];
  Counter descriptorEpisodes;
  // The workers': connections closed, responses by the port they were
  // asked on (a tunnel's on the fetch port) and status class, bytes, cuts.
  Counter closed[MetricsPortCount];
  Counter requests[2][StatusClassCount];
  Counter originBytes;
  Counter clientBytes;
  Counter cut[CutReasonCount];
  // Replays waiting for a recording to appear: entered less left.
  Counter waitingEntered;
  Counter waitingLeft;
};

}  // namespace inetproxy
