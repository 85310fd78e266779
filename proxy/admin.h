// The admin listener's answers (-m): what an operator's tools ask of a
// running proxy, on a port of its own that is off by default (a bare port
// listens on 127.0.0.1 alone), admitted by -a as the other two are.
//
//   GET /metrics            the counters in Prometheus' text format (0.0.4)
//   GET /healthz            200 "ok" while the fetch and the replay
//                           listeners are open and the store is in service;
//                           503 otherwise (during the start and the stop)
//   GET /recordings         JSON: one object per live recording (key, name,
//                           bytes, state, age_seconds, readers), oldest first;
//                           ?key=<exact key, %XX-escaped> keeps those of one key
//   GET /recordings/<name>  the recording's bytes as the server sent them, as
//                           far as they were stored when asked (no X-Sign
//                           line is added inside them)
// HEAD gets the same heads without the body; another method gets 405, a
// path none of these 404, a head that cannot be read 400. Each answer is one
// HTTP/1.1 response with Content-Length, "Connection: close" and, as every
// header block the proxy sends, an X-Sign line; then the connection closes.
// Nothing an answer holds comes from the signing key or the fleet's
// password: counters, recording keys, names and bytes.
//
// An admin connection is one more kind of connection on the workers' loops
// (ConnectionMode Admin, proxy/live_connection.h): its head is read as any
// first request's, the answer is built on the loop (a metrics scrape and a
// listing walk the store under its lock, which holds no file-system call),
// and a recording's bytes are read piece by piece as the client takes them.
//
// Owns: nothing beyond what it queues into the connection.
// Threads: the connection's loop thread; the builders on any thread.
// Failures: an answer that cannot be queued for want of memory ends the
// connection without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/connection.h"
#include "proxy/metrics.h"
#include "recording/recording_listing.h"

namespace inetproxy {

struct ProxyContext;

// The sums of every counter block and what the store, the access log and
// the fleet tell, at one moment.
struct MetricsTotals {
  std::uint64_t open[MetricsPortCount] = {};
  std::uint64_t accepted[MetricsPortCount] = {};
  std::uint64_t requests[2][StatusClassCount] = {};
  std::uint64_t originBytes = 0;
  std::uint64_t clientBytes = 0;
  std::uint64_t cut[CutReasonCount] = {};
  std::uint64_t refused[RefusalReasonCount] = {};
  std::uint64_t descriptorEpisodes = 0;
  std::uint64_t replaysWaiting = 0;
  RecordingTotals recordings;
  std::int64_t accessLogLinesLost = 0;
  // With a fleet (-R) only.
  bool fleet = false;
  std::int64_t fleetQueuePieces = 0;
  std::int64_t fleetQueueBytes = 0;
  std::uint64_t fleetPiecesDropped = 0;
  std::uint64_t fleetOutages = 0;
};

// Adds one counter block to the totals.
void AddCounters(const LoopCounters& counters, MetricsTotals* totals);
// Everything the context's engine, listeners, store, log and fleet count now.
MetricsTotals GatherMetrics(const ProxyContext& context);
// The exposition text of the totals.
std::string MetricsText(const MetricsTotals& totals);
// The JSON array of the listings.
std::string RecordingsJson(const std::vector<RecordingListing>& listings);
// A JSON string of the bytes, quotes included: '"', '\' and control bytes
// escaped; a byte above 0x7F is written as the code point of its value
// (\u00XX), so that any key gives valid JSON.
void AppendJsonString(std::string* out, std::string_view bytes);
// %XX-decoded text; false when an escape is malformed.
bool DecodePercent(std::string_view text, std::string* decoded);
// Whether /healthz says 200.
bool ProxyHealthy(const ProxyContext& context);

// A signed head: the status line, the fields and the X-Sign line, with the
// separator. `fields` are complete field lines without their CRLF.
std::string SignedAdminHead(int status, const char* reason, const std::vector<std::string>& fields);

// What the connection does after its answer is queued.
struct AdminAnswer {
  bool queued = false;  // false: no memory for it, the connection just ends
  // The answer's body is the recording attached to the connection's use,
  // streamLength bytes of it from its first, still to be read and sent.
  bool stream = false;
  std::int64_t streamLength = 0;
};
// Answers the head of `length` bytes (-1: it cannot be read) held in the
// connection's server queue.
AdminAnswer AnswerAdminRequest(Connection* connection, const char* head, int length);

}  // namespace inetproxy
