// The publisher: the fetches' queue towards Redis and the thread that
// drains it. See publisher.h for what stays local and why.
//
// A batch is everything queued when the thread looks: its starts take their
// places with one INCRBY, then every command of the batch is sent in one
// pipeline and the replies are read in order. A failed reply (the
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
#include <new>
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
  std::int64_t refreshedAt = 0;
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
  // Recordings whose remote keys must go: sequence and index key.
  std::vector<std::pair<std::uint64_t, std::string>> orphans;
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

void Connect(PublisherState* state) {
  std::string reason;
  state->connection = ConnectRedis(Queue().settings.endpoint, 1000, 2000, &reason);
  if (state->connection) {
    RedisReply reply = RedisCall(
        state->connection.get(),
        {"EVAL", RaiseCounter, "1", FleetSequenceKey, std::to_string(state->highestSeen)});
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      reason = FailureOf(state, reply);
      state->connection.reset();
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
void PlanBatch(std::deque<PublishEntry>* batch) {
  struct Ending {
    PublishEntry* end = nullptr;
    bool pieceFound = false;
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
    if (entry->kind == PublishEntry::Kind::Piece && !found->second.pieceFound) {
      found->second.pieceFound = true;
      entry->carriesEnd = true;
      entry->whole = found->second.end->whole;
      found->second.end->carriesEnd = true;
    }
  }
}

// Appends the commands of one entry; returns how many.
int AppendEntry(PublisherState* state, PublishEntry& entry, std::uint64_t* nextSequence,
                std::int64_t now) {
  RedisConnection* connection = state->connection.get();
  RecordingPublication* publication = entry.publication;
  const std::string running = std::to_string(FleetRunningLifetimeMilliseconds);
  const std::int64_t completedMilliseconds = Queue().settings.completedLifetimeMilliseconds;
  const std::string completed = std::to_string(completedMilliseconds);
  const std::string indexLifetime = std::to_string(FleetIndexLifetime(completedMilliseconds));
  if (entry.kind == PublishEntry::Kind::Begin) {
    std::uint64_t sequence = (*nextSequence)++;
    publication->sequence = sequence;
    publication->remote = RecordingPublication::Remote::Shared;
    publication->epoch = state->epoch;
    publication->refreshedAt = now;
    publication->order.store(sequence, std::memory_order_release);
    const std::string member = std::to_string(sequence);
    const std::string stateKey = FleetStateKey(sequence);
    int commands = 2;
    if (!entry.endsInBatch) {
      RedisAppend(connection, {"SET", stateKey, FleetStateValue(FleetRunning, 0, publication->key),
                               "PX", running});
      commands += 1;
    }
    RedisAppend(connection, {"ZADD", publication->indexKey, member, member});
    // Only the newest few can ever be chosen: a key fetched all the time
    // keeps its index short. Trimmed at one start in eight, which keeps it
    // short enough at an eighth of the cost.
    if (sequence % 8 == 0) {
      RedisAppend(connection, {"ZREMRANGEBYRANK", publication->indexKey, "0",
                               std::to_string(-FleetIndexLength - 1)});
      commands += 1;
    }
    RedisAppend(connection, {"PEXPIRE", publication->indexKey, indexLifetime});
    return commands;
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
      bool first = publication->published == 0;
      if (entry.carriesEnd) {
        RedisAppend(connection, {"XADD", bytesKey, "*", FleetPieceField, entry.bytes, FleetEndField,
                                 entry.whole ? FleetComplete : FleetIncomplete});
      } else {
        RedisAppend(connection, {"XADD", bytesKey, "*", FleetPieceField, entry.bytes});
      }
      publication->published += static_cast<std::int64_t>(entry.bytes.size());
      commands = 1;
      if (first && !entry.endsInBatch) {
        RedisAppend(connection, {"PEXPIRE", bytesKey, running});
        commands += 1;
      }
      if (now - publication->refreshedAt >= FleetRefreshMilliseconds) {
        publication->refreshedAt = now;
        RedisAppend(connection, {"PEXPIRE", bytesKey, running});
        RedisAppend(connection, {"PEXPIRE", stateKey, running});
        RedisAppend(connection, {"PEXPIRE", publication->indexKey, indexLifetime});
        commands += 3;
      }
      break;
    }
    case PublishEntry::Kind::End: {
      const char* status = entry.whole ? FleetComplete : FleetIncomplete;
      if (!entry.carriesEnd) {
        RedisAppend(connection, {"XADD", bytesKey, "*", FleetEndField, status});
        commands += 1;
      }
      // Redis's own expiry ends a completed recording its lifetime after its
      // end, as the janitor does with the local file.
      RedisAppend(connection, {"SET", stateKey,
                               FleetStateValue(status, publication->published, publication->key),
                               "PX", completed});
      RedisAppend(connection, {"PEXPIRE", bytesKey, completed});
      commands += 2;
      if (!entry.whole || publication->published == 0) {
        // Never replayable: new lookups pass over it at once.
        RedisAppend(connection, {"ZREM", publication->indexKey, member});
        commands += 1;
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

void Publish(PublisherState* state, std::deque<PublishEntry>* batch) {
  if (!state->connection) {
    KeepLocal(state, batch);
    return;
  }
  std::uint64_t begins = 0;
  for (const PublishEntry& entry : *batch) {
    if (entry.kind == PublishEntry::Kind::Begin) begins += 1;
  }
  std::uint64_t nextSequence = 0;
  if (begins > 0) {
    RedisReply reply =
        RedisCall(state->connection.get(), {"INCRBY", FleetSequenceKey, std::to_string(begins)});
    if (!reply || reply->type != REDIS_REPLY_INTEGER) {
      LoseConnection(state, FailureOf(state, reply), batch);
      KeepLocal(state, batch);
      return;
    }
    std::uint64_t last = static_cast<std::uint64_t>(reply->integer);
    state->highestSeen = std::max(state->highestSeen, last);
    nextSequence = last - begins + 1;
  }
  const std::int64_t now = platform::SteadyMilliseconds();
  PlanBatch(batch);
  int commands = 0;
  for (PublishEntry& entry : *batch) commands += AppendEntry(state, entry, &nextSequence, now);
  std::vector<std::pair<std::uint64_t, std::string>> cleaning;
  cleaning.swap(state->orphans);
  for (const auto& [sequence, indexKey] : cleaning) {
    RedisAppend(state->connection.get(), {"DEL", FleetStateKey(sequence), FleetBytesKey(sequence)});
    RedisAppend(state->connection.get(), {"ZREM", indexKey, std::to_string(sequence)});
    commands += 2;
  }
  for (int i = 0; i < commands; ++i) {
    RedisReply reply = RedisTakeReply(state->connection.get());
    if (!reply || reply->type == REDIS_REPLY_ERROR) {
      state->orphans.insert(state->orphans.end(), cleaning.begin(), cleaning.end());
      LoseConnection(state, FailureOf(state, reply), batch);
      return;
    }
  }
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
      while (!queue.stopping && queue.entries.empty()) {
        int wait = 1000;
        if (!state.connection) {
          std::int64_t untilConnect = state.nextConnectAt - platform::SteadyMilliseconds();
          if (untilConnect <= 0) break;
          wait = static_cast<int>(std::min<std::int64_t>(untilConnect, wait));
        }
        queue.changed.WaitFor(&queueLock, wait);
      }
      if (queue.stopping) return;
      batch.swap(queue.entries);
      queue.bytes = 0;
      queue.pieces = 0;
      caughtUp = queue.full;
      queue.full = false;
    }
    if (caughtUp) {
      LogMessage("Redis %s:%u caught up: recordings are shared again", Host(), Port());
    }
    if (!state.connection && platform::SteadyMilliseconds() >= state.nextConnectAt) {
      Connect(&state);
    }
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
