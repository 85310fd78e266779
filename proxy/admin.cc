// The admin listener's answers: metrics, health, the store's listing and a
// recording's bytes.
#include "proxy/admin.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/stop.h"
#include "fleet/fleet.h"
#include "proxy/access_log.h"
#include "proxy/byte_queue.h"
#include "proxy/engine.h"
#include "proxy/listeners.h"
#include "proxy/proxy_context.h"
#include "proxy/request_parser.h"
#include "proxy/response_intake.h"
#include "recording/recording_listing.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

constexpr char MetricsType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char TextType[] = "text/plain; charset=utf-8";
constexpr char JsonType[] = "application/json";
constexpr char BytesType[] = "application/octet-stream";
constexpr char RecordingsPath[] = "/recordings";

void AppendNumber(std::string* out, std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  out->append(text);
}

void AppendSigned(std::string* out, std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  out->append(text);
}

// "# HELP" and "# TYPE" of a family.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  out->append("# HELP ").append(name).append(" ").append(help).append("\n");
  out->append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// One sample: the name, labels given as "a=\"x\",b=\"y\"" (or none), the
// value.
void Sample(std::string* out, const char* name, const std::string& labels, std::uint64_t value) {
  out->append(name);
  if (!labels.empty()) out->append("{").append(labels).append("}");
  out->push_back(' ');
  AppendNumber(out, value);
  out->push_back('\n');
}

std::string Label(const char* name, const char* value) {
  return std::string(name) + "=\"" + value + "\"";
}

struct Route {
  enum Kind : std::uint8_t { Metrics, Health, Listing, Bytes, NotFound, BadTarget } kind = NotFound;
  std::string key;  // Listing: the key asked for
  bool keyGiven = false;
  std::string name;  // Bytes
};

// The origin-form target of an admin request.
Route ReadTarget(std::string_view target) {
  Route route;
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path == "/metrics") {
    route.kind = Route::Metrics;
  } else if (path == "/healthz") {
    route.kind = Route::Health;
  } else if (path == RecordingsPath || path == "/recordings/") {
    route.kind = Route::Listing;
    // Parameters apart from key are passed over.
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view parameter = query.substr(0, amp);
      if (parameter.substr(0, 4) == "key=") {
        if (!DecodePercent(parameter.substr(4), &route.key)) {
          route.kind = Route::BadTarget;
          return route;
        }
        route.keyGiven = true;
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  } else if (path.substr(0, sizeof RecordingsPath) == "/recordings/") {
    route.kind = Route::Bytes;
    route.name.assign(path.substr(sizeof RecordingsPath));
  }
  return route;
}

// Queues a whole answer: its signed head and, unless it answers a HEAD,
// its body. False without memory for it.
bool QueueAnswer(Connection* connection, int status, const char* reason, const char* type,
                 const std::string& body, bool withBody, std::vector<std::string> extra = {}) {
  std::vector<std::string> fields = {std::string("Content-Type: ") + type,
                                     "Content-Length: " + std::to_string(body.size())};
  for (std::string& field : extra) fields.push_back(std::move(field));
  std::string head = SignedAdminHead(status, reason, fields);
  if (!AppendToQueue(&connection->toClient, head.data(), static_cast<int>(head.size()))) {
    return false;
  }
  return !withBody || body.empty() ||
         AppendToQueue(&connection->toClient, body.data(), static_cast<int>(body.size()));
}

const char* StateName(RecordingState state) {
  switch (state) {
    case RecordingState::Running:
      return "running";
    case RecordingState::Complete:
      return "complete";
    case RecordingState::Incomplete:
      return "incomplete";
  }
  return "incomplete";
}

}  // namespace

void AddCounters(const LoopCounters& counters, MetricsTotals* totals) {
  for (int port = 0; port < MetricsPortCount; ++port) {
    totals->accepted[port] += counters.accepted[port].Read();
    // Handed off by the acceptor, closed by a worker: the difference of the
    // sums is what is open.
    totals->open[port] += counters.handedOff[port].Read();
    totals->open[port] -= counters.closed[port].Read();
  }
  for (int port = 0; port < 2; ++port) {
    for (int status = 0; status < StatusClassCount; ++status) {
      totals->requests[port][status] += counters.requests[port][status].Read();
    }
  }
  totals->originBytes += counters.originBytes.Read();
  totals->clientBytes += counters.clientBytes.Read();
  for (int reason = 0; reason < CutReasonCount; ++reason) {
    totals->cut[reason] += counters.cut[reason].Read();
  }
  for (int reason = 0; reason < RefusalReasonCount; ++reason) {
    totals->refused[reason] += counters.refused[reason].Read();
  }
  totals->descriptorEpisodes += counters.descriptorEpisodes.Read();
  totals->replaysWaiting += counters.waitingEntered.Read();
  totals->replaysWaiting -= counters.waitingLeft.Read();
}

MetricsTotals GatherMetrics(const ProxyContext& context) {
  MetricsTotals totals;
  // The acceptor's block first: a connection it handed off is counted
  // before any worker can count it closed, so the open counts read after
  // never fall below zero for long; they are clamped below.
  if (context.listeners != nullptr) AddCounters(context.listeners->Counters(), &totals);
  if (context.engine != nullptr) {
    context.engine->VisitCounters(
        [&totals](const LoopCounters& counters) { AddCounters(counters, &totals); });
  }
  for (std::uint64_t& open : totals.open) {
    if (static_cast<std::int64_t>(open) < 0) open = 0;
  }
  if (static_cast<std::int64_t>(totals.replaysWaiting) < 0) totals.replaysWaiting = 0;
  totals.recordings = CountRecordings();
  if (context.accessLog != nullptr) totals.accessLogLinesLost = context.accessLog->LinesLost();
  FleetStatistics fleet;
  if (ReadFleetStatistics(&fleet)) {
    totals.fleet = true;
    totals.fleetQueuePieces = fleet.queuedPieces;
    totals.fleetQueueBytes = fleet.queuedBytes;
    totals.fleetPiecesDropped = fleet.piecesDropped;
    totals.fleetOutages = fleet.outages;
  }
  return totals;
}

std::string MetricsText(const MetricsTotals& totals) {
  std::string out;
  out.reserve(4096);
  constexpr const char* Port = "port";
  Family(&out, "internet_proxy_connections_open", "gauge",
         "Connections being served, by the listener that accepted them.");
  for (int port = 0; port < MetricsPortCount; ++port) {
    Sample(&out, "internet_proxy_connections_open", Label(Port, MetricsPortNames[port]),
           totals.open[port]);
  }
  Family(&out, "internet_proxy_connections_accepted_total", "counter",
         "Connections accepted, refused ones included, by listener.");
  for (int port = 0; port < MetricsPortCount; ++port) {
    Sample(&out, "internet_proxy_connections_accepted_total", Label(Port, MetricsPortNames[port]),
           totals.accepted[port]);
  }
  Family(&out, "internet_proxy_connections_refused_total", "counter",
         "Clients refused when accepted: not admitted by -a, over the -c cap, out of descriptors.");
  for (int reason = 0; reason < RefusalReasonCount; ++reason) {
    Sample(&out, "internet_proxy_connections_refused_total",
           Label("reason", RefusalReasonNames[reason]), totals.refused[reason]);
  }
  Family(&out, "internet_proxy_requests_total", "counter",
         "Responses (and tunnels) by port and status class; none: no status reached the client.");
  for (int port = 0; port < 2; ++port) {
    for (int status = 0; status < StatusClassCount; ++status) {
      Sample(&out, "internet_proxy_requests_total",
             Label(Port, MetricsPortNames[port]) + "," + Label("class", StatusClassNames[status]),
             totals.requests[port][status]);
    }
  }
  Family(&out, "internet_proxy_origin_received_bytes_total", "counter",
         "Bytes received from origins and upstream proxies, tunnels included.");
  Sample(&out, "internet_proxy_origin_received_bytes_total", "", totals.originBytes);
  Family(&out, "internet_proxy_client_sent_bytes_total", "counter",
         "Bytes sent to clients of the fetch and the replay ports, tunnels and refusals included.");
  Sample(&out, "internet_proxy_client_sent_bytes_total", "", totals.clientBytes);
  Family(&out, "internet_proxy_responses_cut_total", "counter",
         "Responses that did not end as framed and go out whole, by the access log's reason.");
  for (int reason = 0; reason < CutReasonCount; ++reason) {
    Sample(&out, "internet_proxy_responses_cut_total", Label("reason", CutReasonNames[reason]),
           totals.cut[reason]);
  }
  Family(&out, "internet_proxy_recordings", "gauge", "Recordings in the store.");
  Sample(&out, "internet_proxy_recordings", "",
         static_cast<std::uint64_t>(std::max(totals.recordings.count, 0)));
  Family(&out, "internet_proxy_recordings_bytes", "gauge", "Bytes of the recordings in the store.");
  Sample(&out, "internet_proxy_recordings_bytes", "",
         static_cast<std::uint64_t>(std::max<std::int64_t>(totals.recordings.bytes, 0)));
  Family(&out, "internet_proxy_replays_waiting", "gauge",
         "Replays waiting for a recording of their request to appear.");
  Sample(&out, "internet_proxy_replays_waiting", "", totals.replaysWaiting);
  Family(&out, "internet_proxy_replays_following", "gauge",
         "Replays reading a recording whose fetch still runs.");
  Sample(&out, "internet_proxy_replays_following", "",
         static_cast<std::uint64_t>(std::max(totals.recordings.following, 0)));
  Family(&out, "internet_proxy_descriptor_episodes_total", "counter",
         "Episodes of running out of descriptors at the accept.");
  Sample(&out, "internet_proxy_descriptor_episodes_total", "", totals.descriptorEpisodes);
  Family(&out, "internet_proxy_access_log_lines_lost_total", "counter",
         "Access log lines dropped for a full queue or lost to failed writes.");
  Sample(&out, "internet_proxy_access_log_lines_lost_total", "",
         static_cast<std::uint64_t>(std::max<std::int64_t>(totals.accessLogLinesLost, 0)));
  if (totals.fleet) {
    Family(&out, "internet_proxy_fleet_queue_pieces", "gauge",
           "Pieces of recordings waiting to be published to Redis.");
    Sample(&out, "internet_proxy_fleet_queue_pieces", "",
           static_cast<std::uint64_t>(std::max<std::int64_t>(totals.fleetQueuePieces, 0)));
    Family(&out, "internet_proxy_fleet_queue_bytes", "gauge",
           "Bytes of recordings waiting to be published to Redis.");
    Sample(&out, "internet_proxy_fleet_queue_bytes", "",
           static_cast<std::uint64_t>(std::max<std::int64_t>(totals.fleetQueueBytes, 0)));
    Family(&out, "internet_proxy_fleet_pieces_dropped_total", "counter",
           "Pieces a full publish queue refused (their recordings stayed local).");
    Sample(&out, "internet_proxy_fleet_pieces_dropped_total", "", totals.fleetPiecesDropped);
    Family(&out, "internet_proxy_fleet_outages_total", "counter",
           "Episodes of Redis being unreachable.");
    Sample(&out, "internet_proxy_fleet_outages_total", "", totals.fleetOutages);
  }
  return out;
}

void AppendJsonString(std::string* out, std::string_view bytes) {
  static constexpr char Hex[] = "0123456789abcdef";
  out->push_back('"');
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out->push_back('\\');
      out->push_back(c);
    } else if (byte < 0x20 || byte >= 0x7f) {
      out->append("\\u00");
      out->push_back(Hex[byte >> 4]);
      out->push_back(Hex[byte & 0x0f]);
    } else {
      out->push_back(c);
    }
  }
  out->push_back('"');
}

std::string RecordingsJson(const std::vector<RecordingListing>& listings) {
  std::string out = "[";
  for (std::size_t i = 0; i < listings.size(); ++i) {
    const RecordingListing& listing = listings[i];
    if (i > 0) out.push_back(',');
    out.append("\n{\"key\":");
    AppendJsonString(&out, listing.key);
    out.append(",\"name\":");
    AppendJsonString(&out, listing.name);
    out.append(",\"bytes\":");
    AppendSigned(&out, listing.bytes);
    out.append(",\"state\":\"").append(StateName(listing.state)).append("\"");
    out.append(",\"age_seconds\":");
    AppendSigned(&out, listing.ageSeconds);
    out.append(",\"readers\":");
    AppendSigned(&out, listing.readers);
    out.push_back('}');
  }
  out.append(listings.empty() ? "]\n" : "\n]\n");
  return out;
}

bool DecodePercent(std::string_view text, std::string* decoded) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  decoded->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded->push_back(text[i]);
      continue;
    }
    int high = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    int low = i + 2 < text.size() ? digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return false;
    decoded->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool ProxyHealthy(const ProxyContext& context) {
  return running.load() != 0 && !stopBegun.load() && context.listeners != nullptr &&
         context.listeners->Serving() && RecordingStoreOpen();
}

std::string SignedAdminHead(int status, const char* reason,
                            const std::vector<std::string>& fields) {
  std::string block = "HTTP/1.1 " + std::to_string(status) + " " + reason;
  for (const std::string& field : fields) block.append("\r\n").append(field);
  block.append("\r\nCache-Control: no-store\r\nConnection: close");
  char digits[33];
  SignHeaderBlock(block.data(), static_cast<int>(block.size()), digits);
  block.append("\r\nX-Sign: ").append(digits, 32).append("\r\n\r\n");
  return block;
}

AdminAnswer AnswerAdminRequest(Connection* connection, const char* head, int length) {
  AdminAnswer answer;
  const ProxyContext& context = *connection->context;
  OwnedText target;
  int keepAlive = 0;
  OwnedText method;
  if (length > 0 && ParseRequestLine(head, length, &target, &keepAlive) != 0) {
    method = RequestMethod(head, length);
  }
  if (!target || !method) {
    answer.queued = QueueAnswer(connection, 400, "Bad Request", TextType, "bad request\n", true);
    return answer;
  }
  std::string_view verb(method.get());
  bool headOnly = verb == "HEAD";
  if (verb != "GET" && !headOnly) {
    answer.queued = QueueAnswer(connection, 405, "Method Not Allowed", TextType,
                                "only GET and HEAD\n", true, {"Allow: GET, HEAD"});
    return answer;
  }
  bool withBody = !headOnly;
  Route route = ReadTarget(target.get());
  switch (route.kind) {
    case Route::Metrics:
      answer.queued = QueueAnswer(connection, 200, "OK", MetricsType,
                                  MetricsText(GatherMetrics(context)), withBody);
      return answer;
    case Route::Health:
      answer.queued = ProxyHealthy(context)
                          ? QueueAnswer(connection, 200, "OK", TextType, "ok\n", withBody)
                          : QueueAnswer(connection, 503, "Service Unavailable", TextType,
                                        "not serving\n", withBody);
      return answer;
    case Route::Listing:
      answer.queued = QueueAnswer(
          connection, 200, "OK", JsonType,
          RecordingsJson(ListRecordings(route.keyGiven ? route.key.c_str() : nullptr)), withBody);
      return answer;
    case Route::Bytes: {
      std::int64_t bytes = 0;
      if (!OpenRecordingByName(&connection->use, route.name, &bytes)) break;
      std::string head = SignedAdminHead(
          200, "OK",
          {std::string("Content-Type: ") + BytesType, "Content-Length: " + std::to_string(bytes)});
      answer.queued =
          AppendToQueue(&connection->toClient, head.data(), static_cast<int>(head.size()));
      answer.stream = answer.queued && withBody && bytes > 0;
      answer.streamLength = answer.stream ? bytes : 0;
      return answer;
    }
    case Route::BadTarget:
      answer.queued = QueueAnswer(connection, 400, "Bad Request", TextType, "bad request\n", true);
      return answer;
    case Route::NotFound:
      break;
  }
  answer.queued = QueueAnswer(connection, 404, "Not Found", TextType, "not found\n", withBody);
  return answer;
}

}  // namespace inetproxy
