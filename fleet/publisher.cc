// The publisher: the fetches' queue towards Redis and the thread that
// drains it. See publisher.h for what stays local and why.
//
// A batch is everything queued when the thread looks: its starts take their
// places with one script (PlaceStarts), then every command of the batch is
// sent in one pipeline and the replies are read in order. A failed reply (the
// connection broke, or Redis refused) ends the connection: every recording
// the batch touched that was shared becomes local-only and its remote keys
// are deleted once Redis is back (the orphans), so that no replay waits on
// a remote copy that will never end. A recording shared before a broken
// connection is found out by its next entry (its connection's epoch is
// gone) and treated the same.
#include "fleet/publisher.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/events.h"
#include "fleet/fleet_keys.h"
#include "fleet/response_head.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"

namespace inetproxy {

struct RecordingPublication {
  explicit RecordingPublication(const char* text) : key(text), indexKey(FleetIndexKey(text)) {}

  // The fetch's, the Recording's, and one per queued entry.
  std::atomic<int> references{2};
  // Its place in the fleet's start order, once taken (release); read by
  // replays' lookups under the table lock (acquire).
  std::atomic<std::uint64_t> order{OrderNotYetKnown};
  const std::string key;
  const std::string indexKey;

  // The fetch's thread alone: bytes handed over so far, and whether it will
  // queue nothing more (its end came, or it became local-only).
  std::int64_t offered = 0;
  bool closed = false;

  // The publisher's thread alone.
  enum class Remote : std::uint8_t { NotBegun, Shared, Ended, LocalOnly };
  Remote remote = Remote::NotBegun;
  std::uint64_t sequence = 0;
  // The connection it was shared through.
  std::uint64_t epoch = 0;
  std::int64_t published = 0;
  // When its index's lifetime and its lease were last set.
  std::int64_t refreshedAt = 0;
  std::int64_t leasedAt = 0;
  // Named in its key's index.
  bool listed = false;
  // The bytes of an inlined recording, gathered until its end.
  std::string inlineBytes;
  // Until when its start may be held back (0: not looked at yet).
  std::int64_t holdUntil = 0;
};

namespace {

static_assert(std::is_trivially_destructible_v<platform::Mutex>,
              "the queue lock must outlive the publisher thread");
constinit platform::Mutex queueLock;

void Unreference(RecordingPublication* publication) {
  if (publication->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete publication;
}

struct PublishEntry {
  enum class Kind : std::uint8_t { Begin, Piece, End, Withdraw };
  Kind kind = Kind::Begin;
  bool whole = false;                           // End, and a Piece that carries the end
  RecordingPublication* publication = nullptr;  // one reference
  std::string bytes;                            // Piece
  // Set by the publisher for one batch (PlanBatch): the recording's end is
  // in the same batch (so its running state and lifetime need no command of
  // their own); this last piece carries the end marker, or the end finds
  // it carried.
  bool endsInBatch = false;
  bool carriesEnd = false;
  // Its recording is inlined (PlanBatch).
  bool inlined = false;
  // Its recording began and ended in this batch never replayable (cut, or
  // without a byte): nothing of it goes to Redis (PlanBatch).
  bool unpublished = false;
};

// Never destroyed: the publisher thread is not joined and may still look at
// it while the process ends.
struct PublisherQueue {
  PublisherSettings settings;  // written before the thread starts
  platform::CondVar changed{&queueLock};
  std::deque<PublishEntry> entries GUARDED_BY(queueLock);
  std::size_t bytes GUARDED_BY(queueLock) = 0;
  int pieces GUARDED_BY(queueLock) = 0;
  bool stopping GUARDED_BY(queueLock) = false;
  // An episode of refused bytes is on (reported once, ended once).
  bool full GUARDED_BY(queueLock) = false;
  // Pieces the full queue refused, and outages of Redis, since the start.
  std::uint64_t piecesDropped GUARDED_BY(queueLock) = 0;
  std::uint64_t outages GUARDED_BY(queueLock) = 0;
  bool started GUARDED_BY(queueLock) = false;
};

PublisherQueue& Queue() {
  static PublisherQueue* const queue = new PublisherQueue;
  return *queue;
}

const char* Host() {
  return Queue().settings.endpoint.host.c_str();
}
unsigned Port() {
  return Queue().settings.endpoint.port;
}

// Starts and ends are always taken, as each fetch queues at most one of
// each; only the stop refuses them.
void EnqueueControl(PublishEntry::Kind kind, RecordingPublication* publication, bool whole)
    EXCLUDES(queueLock) {
  PublisherQueue& queue = Queue();
  publication->references.fetch_add(1, std::memory_order_relaxed);
  {
    platform::MutexLock lock(&queueLock);
    if (!queue.stopping) {
      if (queue.entries.empty()) queue.changed.Signal();
      queue.entries.push_back(PublishEntry{kind, whole, publication, {}});
      return;
    }
  }
  Unreference(publication);
}

// The fetch gives up sharing: its remote copy, if begun, goes.
void Withdraw(RecordingPublication* publication) {
  publication->closed = true;
  EnqueueControl(PublishEntry::Kind::Withdraw, publication, false);
}

// What only the publisher's thread touches.
struct PublisherState {
  std::unique_ptr<RedisConnection> connection;
  // Counts connections: a recording shared through an earlier one lost the
  // rest of its bytes with it.
  std::uint64_t epoch = 0;
  std::int64_t nextConnectAt = 0;
  bool outage = false;  // reported, not yet ended
  std::uint64_t highestSeen = 0;
  // The place script's digest as the current connection's Redis knows it.
  std::string placeScript;
  // Recordings whose remote keys must go: sequence and index key.
  std::vector<std::pair<std::uint64_t, std::string>> orphans;
  // The shared recordings still running, whose leases this thread renews;
  // each holds a reference. Those that ended stay until the next renewal
  // pass drops them.
  std::vector<RecordingPublication*> leased;
  // Entries held back from earlier batches (HoldBack), in their order, and
  // the bytes of their pieces.
  std::deque<PublishEntry> held;
  std::size_t heldBytes = 0;
};

// A start is held back for at most this long, waiting for its response to
// end, so that a small response goes out inlined in one batch rather than
// as a stream; a quarter of a second covers most origins' small answers,
// and delays only when another member first sees a running fetch, not how
// closely it follows its bytes after that. At most HeldByteLimit of pieces
// wait so, in all.
constexpr int HoldMilliseconds = 250;
constexpr std::size_t HeldByteLimit = 4 * 1024 * 1024;

// Replies that say whether a running recording's lease still held when it
// was renewed or ended: a 0 or a nil reply means that it had lapsed (this
// thread fell behind it), and the recording is local-only from then on.
struct LeaseCheck {
  int reply = 0;
  RecordingPublication* publication = nullptr;
};

void Orphan(PublisherState* state, RecordingPublication* publication) {
  publication->remote = RecordingPublication::Remote::LocalOnly;
  state->orphans.emplace_back(publication->sequence, publication->indexKey);
}

void ReportOutage(PublisherState* state, const std::string& reason) {
  if (state->outage) return;
  state->outage = true;
  {
    platform::MutexLock lock(&queueLock);
    Queue().outages += 1;
  }
  LogMessage("Redis %s:%u unreachable: recordings stay local until it is back (%s)", Host(), Port(),
             reason.c_str());
}

// The connection failed: whatever it was sharing is local-only from now.
void LoseConnection(PublisherState* state, const std::string& reason,
                    std::deque<PublishEntry>* batch) {
  for (PublishEntry& entry : *batch) {
    RecordingPublication* publication = entry.publication;
    if (publication->remote == RecordingPublication::Remote::Shared ||
        (publication->remote == RecordingPublication::Remote::Ended &&
         publication->epoch == state->epoch)) {
      Orphan(state, publication);
    }
  }
  state->connection.reset();
  state->epoch += 1;
  state->nextConnectAt = platform::SteadyMilliseconds() + 1000;
  ReportOutage(state, reason);
}

std::string FailureOf(PublisherState* state, const RedisReply& reply) {
  if (reply && reply->type == REDIS_REPLY_ERROR) return std::string(reply->str, reply->len);
  return RedisFailure(state->connection.get());
}

// A restarted Redis without persistence starts its counter again at 0;
// it is raised to the highest place this member has seen, so that newer
// recordings keep coming after older ones.
constexpr char RaiseCounter[] =
    "local c = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "if c < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1]) end return 1";

// Each start of a batch takes max(counter, the highest place in its key's
// index, the highest this member has seen) + 1, in one script so that no
// other member's start comes between: a key's places grow even after Redis
// lost the counter but not the index, and this member's after it lost both.
// KEYS[1] the counter, KEYS[2..] the starts' indexes in the batch's order,
// ARGV[1] the highest place seen; returns the places in that order.
constexpr char PlaceStarts[] =
    "local c = tonumber(redis.call('GET', KEYS[1]) or '0') "
    "local seen = tonumber(ARGV[1]) if seen > c then c = seen end "
    "local places = {} "
    "for i = 2, #KEYS do "
    "  local top = redis.call('ZREVRANGE', KEYS[i], 0, 0, 'WITHSCORES') "
    "  if top[2] and tonumber(top[2]) > c then c = tonumber(top[2]) end "
    "  c = c + 1 places[i - 1] = c "
    "end "
    "redis.call('SET', KEYS[1], string.format('%.0f', c)) "
    "return places";

void Connect(PublisherState* state) {
  std::string reason;
  state->connection = ConnectRedis(Queue().settings.endpoint, 1000, 2000, &reason);
  if (state->connection) {
    // An older Redis refuses the streams' NOMKSTREAM: told once, as an
    // outage, rather than as a refused batch a second.
    RedisReply reply = RedisCall(state->connection.get(), {"INFO", "server"});
    std::string version;
    if (reply && reply->type == REDIS_REPLY_STRING &&
        !RedisVersionAtLeast(std::string_view(reply->str, reply->len), RedisMinimumMajor,
                             RedisMinimumMinor, &version)) {
      reason = "Redis " + (version.empty() ? std::string("of an unknown version") : version) +
               " is older than " + std::to_string(RedisMinimumMajor) + "." +
               std::to_string(RedisMinimumMinor) + ", which the fleet needs";
      state->connection.reset();
    }
  }
  if (state->connection) {
    RedisReply reply = RedisCall(
        state->connection.get(),
        {"EVAL", RaiseCounter, "1", FleetSequenceKey, std::to_string(state->highestSeen)});
    RedisReply loaded;
    if (reply && reply->type != REDIS_REPLY_ERROR) {
      loaded = RedisCall(state->connection.get(), {"SCRIPT", "LOAD", PlaceStarts});
      reply = std::move(loaded);
    }
    if (!reply || reply->type != REDIS_REPLY_STRING) {
      reason = FailureOf(state, reply);
      state->connection.reset();
    } else {
      state->placeScript.assign(reply->str, reply->len);
    }
  }
  if (!state->connection) {
    state->nextConnectAt = platform::SteadyMilliseconds() + 1000;
    ReportOutage(state, reason);
    return;
  }
  state->epoch += 1;
  if (state->outage) {
    state->outage = false;
    LogMessage("Redis %s:%u reachable again: recordings are shared", Host(), Port());
  }
}

// Without a connection: starts take the highest place seen, and what was
// shared becomes local-only.
void KeepLocal(PublisherState* state, std::deque<PublishEntry>* batch) {
  for (PublishEntry& entry : *batch) {
    RecordingPublication* publication = entry.publication;
    if (entry.kind == PublishEntry::Kind::Begin) {
      publication->remote = RecordingPublication::Remote::LocalOnly;
      publication->order.store(std::max<std::uint64_t>(state->highestSeen, 1),
                               std::memory_order_release);
    } else if (publication->remote == RecordingPublication::Remote::Shared) {
      Orphan(state, publication);
    }
  }
}

// Whether the entry's recording is shared through the current connection;
// one shared through a lost one becomes an orphan.
bool SharedNow(PublisherState* state, RecordingPublication* publication) {
  if (publication->remote != RecordingPublication::Remote::Shared) return false;
  if (publication->epoch == state->epoch) return true;
  Orphan(state, publication);
  return false;
}

// Marks what a batch can fold: a small response usually comes with its
// start, its bytes and its end in one batch, and then costs five commands
// instead of ten.
// A recording whose start, bytes and whole end are all in the batch, and
// whose bytes are few, is inlined: written as one state value that holds
// its bytes, without a stream (a stream costs Redis kilobytes even for a
// small response).
void PlanBatch(std::deque<PublishEntry>* batch) {
  struct Ending {
    PublishEntry* end = nullptr;
    bool pieceFound = false;
    bool begun = false;
    bool withdrawn = false;
    std::size_t bytes = 0;
  };
  std::unordered_map<RecordingPublication*, Ending> endings;
  for (auto entry = batch->rbegin(); entry != batch->rend(); ++entry) {
    if (entry->kind == PublishEntry::Kind::End) {
      endings[entry->publication] = Ending{&*entry, false};
      continue;
    }
    auto found = endings.find(entry->publication);
    if (found == endings.end()) continue;
    entry->endsInBatch = true;
    Ending& ending = found->second;
    if (entry->kind == PublishEntry::Kind::Begin) ending.begun = true;
    if (entry->kind == PublishEntry::Kind::Withdraw) ending.withdrawn = true;
    if (entry->kind == PublishEntry::Kind::Piece) {
      ending.bytes += entry->bytes.size();
      if (!ending.pieceFound) {
        ending.pieceFound = true;
        entry->carriesEnd = true;
        entry->whole = ending.end->whole;
        ending.end->carriesEnd = true;
      }
    }
  }
  for (PublishEntry& entry : *batch) {
    auto found = endings.find(entry.publication);
    if (found == endings.end()) continue;
    const Ending& ending = found->second;
    const bool replayable = !ending.withdrawn && ending.end->whole && ending.bytes > 0;
    entry.inlined = ending.begun && replayable && ending.bytes <= FleetInlineLimit;
    // Nobody saw it begin, and nobody may replay it: written, it would lie
    // in Redis unlisted for its lifetime.
    entry.unpublished = ending.begun && !replayable;
  }
}

int LeaseMilliseconds() {
  return Queue().settings.leaseMilliseconds;
}

// Names the recording in its key's index, after its state exists: a lookup
// that finds a member without a state takes it for lapsed and cleans it.
int AppendListing(RedisConnection* connection, RecordingPublication* publication) {
  const std::string member = std::to_string(publication->sequence);
  int commands = 2;
  RedisAppend(connection, {"ZADD", publication->indexKey, member, member});
  // Only the newest few can ever be chosen: a key fetched all the time
  // keeps its index short. Trimmed at one start in eight, which keeps it
  // short enough at an eighth of the cost.
  if (publication->sequence % 8 == 0) {
    RedisAppend(connection, {"ZREMRANGEBYRANK", publication->indexKey, "0",
                             std::to_string(-FleetIndexLength - 1)});
    commands += 1;
  }
  RedisAppend(connection,
              {"PEXPIRE", publication->indexKey,
               std::to_string(FleetIndexLifetime(Queue().settings.completedLifetimeMilliseconds))});
  publication->listed = true;
  return commands;
}

// Appends one entry of a recording's bytes stream: a piece, its end, or
// both (`piece` or `status` null for none). Only the recording's first entry
// makes the stream: once its lease lapsed and its keys expired, a later one
// would make it again, without a lifetime. A later one is refused so (a nil
// reply), which its lease check (one more in `checks`, for reply `index`)
// reads: the recording is local-only from then on.
void AppendStreamEntry(RedisConnection* connection, const std::string& bytesKey, bool first,
                       const std::string* piece, const char* status, int index,
                       RecordingPublication* publication, std::vector<LeaseCheck>* checks) {
  std::string_view words[8];
  std::size_t n = 0;
  words[n++] = "XADD";
  words[n++] = bytesKey;
  if (!first) {
    words[n++] = "NOMKSTREAM";
    checks->push_back(LeaseCheck{index, publication});
  }
  words[n++] = "*";
  if (piece != nullptr) {
    words[n++] = FleetPieceField;
    words[n++] = *piece;
  }
  if (status != nullptr) {
    words[n++] = FleetEndField;
    words[n++] = status;
  }
  RedisAppend(connection, std::span<const std::string_view>(words, n));
}

// Appends the commands of one entry; returns how many, counting on from
// `first` (the index of its first reply) for the lease checks.
int AppendEntry(PublisherState* state, PublishEntry& entry,
                const std::vector<std::uint64_t>& places, std::size_t* nextPlace, std::int64_t now,
                int first, std::vector<LeaseCheck>* checks) {
  RedisConnection* connection = state->connection.get();
  RecordingPublication* publication = entry.publication;
  const std::string lease = std::to_string(LeaseMilliseconds());
  const std::string completed = std::to_string(Queue().settings.completedLifetimeMilliseconds);
  if (entry.kind == PublishEntry::Kind::Begin) {
    std::uint64_t sequence = places[(*nextPlace)++];
    publication->sequence = sequence;
    publication->remote = RecordingPublication::Remote::Shared;
    publication->epoch = state->epoch;
    publication->refreshedAt = now;
    publication->leasedAt = now;
    publication->order.store(sequence, std::memory_order_release);
    if (entry.unpublished) {
      publication->remote = RecordingPublication::Remote::LocalOnly;
      return 0;
    }
    // One that ends in this batch is listed at its end, once its final
    // state is set.
    if (entry.endsInBatch) return 0;
    RedisAppend(connection, {"SET", FleetStateKey(sequence),
                             FleetStateValue(FleetRunning, 0, publication->key), "PX", lease});
    publication->references.fetch_add(1, std::memory_order_relaxed);
    state->leased.push_back(publication);
    return 1 + AppendListing(connection, publication);
  }
  if (!SharedNow(state, publication)) return 0;
  const std::string member = std::to_string(publication->sequence);
  const std::string stateKey = FleetStateKey(publication->sequence);
  const std::string bytesKey = FleetBytesKey(publication->sequence);
  int commands = 0;
  switch (entry.kind) {
    case PublishEntry::Kind::Begin:
      break;
    case PublishEntry::Kind::Piece: {
      if (entry.inlined) {
        publication->inlineBytes += entry.bytes;
        publication->published += static_cast<std::int64_t>(entry.bytes.size());
        break;
      }
      bool firstPiece = publication->published == 0;
      const char* status = entry.whole ? FleetComplete : FleetIncomplete;
      AppendStreamEntry(connection, bytesKey, firstPiece, &entry.bytes,
                        entry.carriesEnd ? status : nullptr, first, publication, checks);
      publication->published += static_cast<std::int64_t>(entry.bytes.size());
      commands = 1;
      if (firstPiece && !entry.endsInBatch) {
        RedisAppend(connection, {"PEXPIRE", bytesKey, lease});
        commands += 1;
      }
      break;
    }
    case PublishEntry::Kind::End: {
      if (entry.inlined) {
        RedisAppend(connection, {"SET", stateKey,
                                 FleetWholeStateValue(publication->key, publication->inlineBytes),
                                 "PX", completed});
        std::string().swap(publication->inlineBytes);
        commands = 1 + AppendListing(connection, publication);
        publication->remote = RecordingPublication::Remote::Ended;
        break;
      }
      const char* status = entry.whole ? FleetComplete : FleetIncomplete;
      if (!entry.carriesEnd) {
        AppendStreamEntry(connection, bytesKey, publication->published == 0, nullptr, status, first,
                          publication, checks);
        commands += 1;
      }
      // Redis's own expiry ends a completed recording its lifetime after its
      // end, as the janitor does with the local file. One that ran under a
      // lease ends only if the lease still holds ("XX": its state still
      // exists); otherwise its end would make whole what lost its bytes.
      const std::string value = FleetStateValue(status, publication->published, publication->key);
      if (publication->listed) {
        checks->push_back(LeaseCheck{first + commands, publication});
        RedisAppend(connection, {"SET", stateKey, value, "PX", completed, "XX"});
      } else {
        RedisAppend(connection, {"SET", stateKey, value, "PX", completed});
      }
      RedisAppend(connection, {"PEXPIRE", bytesKey, completed});
      commands += 2;
      bool replayable = entry.whole && publication->published > 0;
      if (!replayable && publication->listed) {
        // Never replayable: new lookups pass over it at once.
        RedisAppend(connection, {"ZREM", publication->indexKey, member});
        commands += 1;
      } else if (replayable && !publication->listed) {
        commands += AppendListing(connection, publication);
      }
      publication->remote = RecordingPublication::Remote::Ended;
      break;
    }
    case PublishEntry::Kind::Withdraw:
      RedisAppend(connection, {"DEL", stateKey, bytesKey});
      RedisAppend(connection, {"ZREM", publication->indexKey, member});
      publication->remote = RecordingPublication::Remote::LocalOnly;
      commands = 2;
      break;
  }
  return commands;
}

// Renews the leases that are due, and drops the recordings that no longer
// run from the list; returns how many commands it appended.
int AppendRenewals(PublisherState* state, std::int64_t now, int first,
                   std::vector<LeaseCheck>* checks) {
  RedisConnection* connection = state->connection.get();
  const std::string lease = std::to_string(LeaseMilliseconds());
  const int renewal = Queue().settings.leaseRenewalMilliseconds;
  int commands = 0;
  std::size_t kept = 0;
  for (RecordingPublication* publication : state->leased) {
    if (!SharedNow(state, publication)) {
      Unreference(publication);
      continue;
    }
    state->leased[kept++] = publication;
    if (now - publication->leasedAt < renewal) continue;
    publication->leasedAt = now;
    checks->push_back(LeaseCheck{first + commands, publication});
    RedisAppend(connection, {"PEXPIRE", FleetStateKey(publication->sequence), lease});
    commands += 1;
    if (publication->published > 0) {
      RedisAppend(connection, {"PEXPIRE", FleetBytesKey(publication->sequence), lease});
      commands += 1;
    }
    if (now - publication->refreshedAt >= FleetRefreshMilliseconds) {
      publication->refreshedAt = now;
      RedisAppend(
          connection,
          {"PEXPIRE", publication->indexKey,
           std::to_string(FleetIndexLifetime(Queue().settings.completedLifetimeMilliseconds))});
      commands += 1;
    }
  }
  state->leased.resize(kept);
  return commands;
}

// The time until the next lease is due, or -1 when none runs.
std::int64_t UntilRenewal(const PublisherState& state, std::int64_t now) {
  std::int64_t until = -1;
  for (const RecordingPublication* publication : state.leased) {
    std::int64_t due = publication->leasedAt + Queue().settings.leaseRenewalMilliseconds - now;
    if (until < 0 || due < until) until = std::max<std::int64_t>(due, 0);
  }
  return until;
}

// A connection that Redis closed while this thread was not using it (a
// restart): what it shared is lost with it, and a new one is made at once.
// Reports nothing unless the new one cannot be had.
void Reconnect(PublisherState* state, std::deque<PublishEntry>* batch) {
  for (PublishEntry& entry : *batch) {
    if (entry.publication->remote == RecordingPublication::Remote::Shared) {
      Orphan(state, entry.publication);
    }
  }
  state->connection.reset();
  state->epoch += 1;
  Connect(state);
}

// The places of the batch's starts, in its order; false when the
// connection failed (or Redis refused), with the reply kept for its reason.
bool TakePlaces(PublisherState* state, const std::deque<PublishEntry>& batch,
                std::vector<std::uint64_t>* places, RedisReply* failure) {
  std::vector<std::string> words = {"EVALSHA", state->placeScript, "0", FleetSequenceKey};
  for (const PublishEntry& entry : batch) {
    if (entry.kind == PublishEntry::Kind::Begin) words.push_back(entry.publication->indexKey);
  }
  words[2] = std::to_string(words.size() - 3);
  words.push_back(std::to_string(state->highestSeen));
  RedisReply reply = RedisCall(state->connection.get(), words);
  if (reply && reply->type == REDIS_REPLY_ERROR &&
      std::string_view(reply->str, reply->len).substr(0, 8) == "NOSCRIPT") {
    // Its script cache was flushed: the script itself once more.
    words[0] = "EVAL";
    words[1] = PlaceStarts;
    reply = RedisCall(state->connection.get(), words);
  }
  std::size_t begins = words.size() - 5;
  if (!reply || reply->type != REDIS_REPLY_ARRAY || reply->elements != begins) {
    *failure = std::move(reply);
    return false;
  }
  for (std::size_t i = 0; i < begins; ++i) {
    const redisReply* place = reply->element[i];
    if (place->type != REDIS_REPLY_INTEGER || place->integer <= 0) {
      *failure = std::move(reply);
      return false;
    }
    places->push_back(static_cast<std::uint64_t>(place->integer));
    state->highestSeen = std::max(state->highestSeen, places->back());
  }
  return true;
}

void Publish(PublisherState* state, std::deque<PublishEntry>* batch, bool retried = false) {
  if (!state->connection) {
    KeepLocal(state, batch);
    return;
  }
  bool begins = false;
  for (const PublishEntry& entry : *batch) {
    if (entry.kind == PublishEntry::Kind::Begin) begins = true;
  }
  std::vector<std::uint64_t> places;
  if (begins) {
    RedisReply failure;
    if (!TakePlaces(state, *batch, &places, &failure)) {
      // Nothing of the batch has been sent yet: after a closed connection
      // (a restarted Redis) it is tried once more on a new one, so that the
      // first fetches after a restart are shared.
      if (!retried && !failure && !state->connection->timedOut) {
        Reconnect(state, batch);
        Publish(state, batch, true);
        return;
      }
      LoseConnection(state, FailureOf(state, failure), batch);
      KeepLocal(state, batch);
      return;
    }
  }
  std::size_t nextPlace = 0;
  const std::int64_t now = platform::SteadyMilliseconds();
  PlanBatch(batch);
  int commands = 0;
  std::vector<LeaseCheck> checks;
  for (PublishEntry& entry : *batch) {
    commands += AppendEntry(state, entry, places, &nextPlace, now, commands, &checks);
  }
  commands += AppendRenewals(state, now, commands, &checks);
  std::vector<std::pair<std::uint64_t, std::string>> cleaning;
  cleaning.swap(state->orphans);
  for (const auto& [sequence, indexKey] : cleaning) {
    RedisAppend(state->connection.get(), {"DEL", FleetStateKey(sequence), FleetBytesKey(sequence)});
    RedisAppend(state->connection.get(), {"ZREM", indexKey, std::to_string(sequence)});
    commands += 2;
  }
  std::size_t check = 0;
  for (int i = 0; i < commands; ++i) {
    RedisReply reply = RedisTakeReply(state->connection.get());
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      state->orphans.insert(state->orphans.end(), cleaning.begin(), cleaning.end());
      LoseConnection(state, FailureOf(state, reply), batch);
      return;
    }
    if (check < checks.size() && checks[check].reply == i) {
      RecordingPublication* publication = checks[check++].publication;
      bool lapsed = reply->type == REDIS_REPLY_NIL ||
                    (reply->type == REDIS_REPLY_INTEGER && reply->integer == 0);
      if (lapsed && publication->remote != RecordingPublication::Remote::LocalOnly) {
        Orphan(state, publication);
      }
    }
  }
}

// Puts the entries held back before in front of the batch, then holds back
// again those of each recording that began and has neither ended nor grown
// past the inline limit, until its time is up.
void HoldBack(PublisherState* state, std::deque<PublishEntry>* batch, std::int64_t now) {
  if (!state->held.empty()) {
    batch->insert(batch->begin(), std::make_move_iterator(state->held.begin()),
                  std::make_move_iterator(state->held.end()));
    state->held.clear();
    state->heldBytes = 0;
  }
  // Without a connection nothing is published, and nothing waits for it.
  if (!state->connection || batch->empty()) return;
  struct Look {
    bool begun = false;
    bool ended = false;
    std::size_t bytes = 0;
  };
  std::unordered_map<RecordingPublication*, Look> looks;
  bool anyBegun = false;
  for (const PublishEntry& entry : *batch) {
    Look& look = looks[entry.publication];
    switch (entry.kind) {
      case PublishEntry::Kind::Begin:
        look.begun = true;
        anyBegun = true;
        break;
      case PublishEntry::Kind::Piece:
        look.bytes += entry.bytes.size();
        break;
      case PublishEntry::Kind::End:
      case PublishEntry::Kind::Withdraw:
        look.ended = true;
        break;
    }
  }
  if (!anyBegun) return;
  std::size_t heldBytes = 0;
  for (auto& [publication, look] : looks) {
    if (!look.begun || look.ended || look.bytes > FleetInlineLimit) {
      look.begun = false;
      continue;
    }
    if (publication->holdUntil == 0) publication->holdUntil = now + HoldMilliseconds;
    if (now >= publication->holdUntil || heldBytes + look.bytes > HeldByteLimit) {
      look.begun = false;
      continue;
    }
    heldBytes += look.bytes;
  }
  std::deque<PublishEntry> going;
  for (PublishEntry& entry : *batch) {
    if (looks[entry.publication].begun) {
      state->held.push_back(std::move(entry));
    } else {
      going.push_back(std::move(entry));
    }
  }
  state->heldBytes = heldBytes;
  batch->swap(going);
}

// The time until a held start is due, or -1 when none is held.
std::int64_t UntilHeldDue(const PublisherState& state, std::int64_t now) {
  std::int64_t until = -1;
  for (const PublishEntry& entry : state.held) {
    if (entry.kind != PublishEntry::Kind::Begin) continue;
    std::int64_t due = std::max<std::int64_t>(entry.publication->holdUntil - now, 0);
    if (until < 0 || due < until) until = due;
  }
  return until;
}

// The stop: the references the thread holds go with it.
void ReleaseAll(PublisherState* state) {
  for (PublishEntry& entry : state->held) Unreference(entry.publication);
  state->held.clear();
  for (RecordingPublication* publication : state->leased) Unreference(publication);
  state->leased.clear();
}

void PublisherThread(void*) {
  PublisherQueue& queue = Queue();
  PublisherState state;
  std::deque<PublishEntry> batch;
  Connect(&state);
  for (;;) {
    bool caughtUp = false;
    {
      platform::MutexLock lock(&queueLock);
      // At most a second, even when idle: the connection is looked after
      // (a restarted Redis closed it), and leases are renewed whether or
      // not their fetches sent bytes.
      if (!queue.stopping && queue.entries.empty()) {
        std::int64_t now = platform::SteadyMilliseconds();
        std::int64_t wait = 1000;
        if (!state.connection) {
          wait = std::min<std::int64_t>(state.nextConnectAt - now, wait);
        } else if (std::int64_t untilRenewal = UntilRenewal(state, now); untilRenewal >= 0) {
          wait = std::min(untilRenewal, wait);
        }
        if (std::int64_t untilHeld = UntilHeldDue(state, now); untilHeld >= 0) {
          wait = std::min(untilHeld, wait);
        }
        if (wait > 0) queue.changed.WaitFor(&queueLock, static_cast<int>(wait));
      }
      if (queue.stopping) {
        ReleaseAll(&state);
        return;
      }
      batch.swap(queue.entries);
      queue.bytes = 0;
      queue.pieces = 0;
      caughtUp = queue.full;
      queue.full = false;
    }
    if (caughtUp) {
      LogMessage("Redis %s:%u caught up: recordings are shared again", Host(), Port());
    }
    // Found before anything is sent on it, a closed connection costs no
    // recording of this batch its sharing.
    if (state.connection && RedisPeerClosed(state.connection.get())) Reconnect(&state, &batch);
    if (!state.connection && platform::SteadyMilliseconds() >= state.nextConnectAt) {
      Connect(&state);
    }
    HoldBack(&state, &batch, platform::SteadyMilliseconds());
    Publish(&state, &batch);
    for (PublishEntry& entry : batch) Unreference(entry.publication);
    batch.clear();
  }
}

}  // namespace

bool StartPublisher(const PublisherSettings& settings) {
  Queue().settings = settings;
  if (!platform::StartDetachedThread(&PublisherThread, nullptr)) {
    LogMessage("Unable to create thread");
    return false;
  }
  platform::MutexLock lock(&queueLock);
  Queue().started = true;
  return true;
}

void StopPublisher() {
  PublisherQueue& queue = Queue();
  std::deque<PublishEntry> dropped;
  {
    platform::MutexLock lock(&queueLock);
    queue.stopping = true;
    dropped.swap(queue.entries);
    queue.bytes = 0;
    queue.pieces = 0;
    queue.changed.SignalAll();
  }
  for (PublishEntry& entry : dropped) Unreference(entry.publication);
}

RecordingPublication* BeginPublication(const char* key) {
  auto* publication = new (std::nothrow) RecordingPublication(key);
  if (publication == nullptr) return nullptr;
  EnqueueControl(PublishEntry::Kind::Begin, publication, false);
  return publication;
}

void WritePublication(RecordingPublication* publication, const platform::WritePiece* pieces,
                      int count) {
  if (publication->closed) return;
  PublisherQueue& queue = Queue();
  std::int64_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<std::int64_t>(pieces[i].size);
  if (total == 0) return;
  // A first piece that declares a length over the limit: local from the
  // start, rather than published up to the limit and deleted again.
  bool declaredTooLong = false;
  if (publication->offered == 0) {
    // The head and its separator come as pieces of their own.
    constexpr std::size_t HeadLimit = 16 * 1024;
    std::string head;
    for (int i = 0; i < count && head.size() < HeadLimit; ++i) {
      head.append(static_cast<const char*>(pieces[i].data),
                  std::min(pieces[i].size, HeadLimit - head.size()));
    }
    declaredTooLong = DeclaredContentLength(head) > queue.settings.shareLimit;
  }
  if (declaredTooLong || publication->offered + total > queue.settings.shareLimit) {
    // Too long to share: a remote replay finds none of it.
    Withdraw(publication);
    return;
  }
  publication->offered += total;
  // Cut into stream entries outside the lock.
  std::vector<PublishEntry> made;
  std::string chunk;
  for (int i = 0; i < count; ++i) {
    const char* data = static_cast<const char*>(pieces[i].data);
    std::size_t left = pieces[i].size;
    while (left > 0) {
      std::size_t take = std::min(left, FleetPieceLimit - chunk.size());
      chunk.append(data, take);
      data += take;
      left -= take;
      if (chunk.size() == FleetPieceLimit) {
        made.push_back(
            PublishEntry{PublishEntry::Kind::Piece, false, publication, std::move(chunk)});
        chunk.clear();
      }
    }
  }
  if (!chunk.empty()) {
    made.push_back(PublishEntry{PublishEntry::Kind::Piece, false, publication, std::move(chunk)});
  }
  publication->references.fetch_add(static_cast<int>(made.size()), std::memory_order_relaxed);
  bool refused = false;
  bool episodeBegins = false;
  {
    platform::MutexLock lock(&queueLock);
    if (queue.stopping) {
      refused = true;
    } else if (queue.bytes + static_cast<std::size_t>(total) > queue.settings.queueByteLimit ||
               queue.pieces + static_cast<int>(made.size()) > queue.settings.queuePieceLimit) {
      refused = true;
      episodeBegins = !queue.full;
      queue.full = true;
      queue.piecesDropped += made.size();
    } else {
      if (queue.entries.empty()) queue.changed.Signal();
      for (PublishEntry& entry : made) queue.entries.push_back(std::move(entry));
      queue.bytes += static_cast<std::size_t>(total);
      queue.pieces += static_cast<int>(made.size());
    }
  }
  if (!refused) return;
  for (PublishEntry& entry : made) Unreference(entry.publication);
  Withdraw(publication);
  if (episodeBegins) {
    LogMessage("Redis %s:%u falls behind: recordings stay local while its queue is full", Host(),
               Port());
  }
}

bool ReadPublisherStatistics(PublisherStatistics* statistics) {
  PublisherQueue& queue = Queue();
  platform::MutexLock lock(&queueLock);
  if (!queue.started) return false;
  statistics->queuedPieces = queue.pieces;
  statistics->queuedBytes = static_cast<std::int64_t>(queue.bytes);
  statistics->piecesDropped = queue.piecesDropped;
  statistics->outages = queue.outages;
  return true;
}

void EndPublication(RecordingPublication* publication, bool whole) {
  if (!publication->closed) {
    publication->closed = true;
    EnqueueControl(PublishEntry::Kind::End, publication, whole);
  }
  Unreference(publication);
}

void DropPublication(RecordingPublication* publication) {
  Unreference(publication);
}

std::uint64_t PublicationOrder(const RecordingPublication* publication) {
  return publication->order.load(std::memory_order_acquire);
}

}  // namespace inetproxy
