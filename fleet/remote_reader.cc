// Replays of recordings made by other members of the fleet.
#include "fleet/remote_reader.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fleet/fleet_keys.h"
#include "platform/files.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace inetproxy {

struct RemoteRecording {
  std::unique_ptr<RedisConnection> connection;
  std::string stateKey;
  std::string bytesKey;
  // The last stream entry read; the next read asks for what follows it.
  std::string lastId = "0-0";
  // Bytes read from the stream and not yet handed out, from pendingAt.
  std::string pending;
  std::size_t pendingAt = 0;
  bool ended = false;
};

namespace {

// A replay waits ReplayFleetAnswerMilliseconds (50 ms) for a lookup; these
// bound how long a pool thread stays with a Redis that does not answer. A
// connect and each command of a lookup: five times what the replay waits,
// so that an answer that is merely late still arrives (and serves a replay
// that had nothing locally), while a stopped Redis holds a thread a quarter
// of a second.
constexpr int ConnectMilliseconds = 250;
constexpr int LookupMilliseconds = 250;
constexpr int FollowMilliseconds = 100;
// Each read: the blocking read's 100 ms, with room for a busy Redis.
constexpr int ReadMilliseconds = FollowMilliseconds + 400;
// Candidates a lookup considers before it gives up on a key's index: more
// would only be recordings that ended incomplete in a row.
constexpr int CandidateLimit = 8;
constexpr std::size_t PoolLimit = 16;
constexpr int UnreachablePauseMilliseconds = 1000;

static_assert(std::is_trivially_destructible_v<platform::Mutex>,
              "the pool lock must outlive every replay thread");
constinit platform::Mutex poolLock;

// Never destroyed: replay threads are not joined.
struct ReaderPool {
  RedisEndpoint endpoint;  // written before the hooks are set
  std::vector<std::unique_ptr<RedisConnection>> idle GUARDED_BY(poolLock);
  std::atomic<std::int64_t> unreachableUntil{0};
};

ReaderPool& Pool() {
  static ReaderPool* const pool = new ReaderPool;
  return *pool;
}

// The publisher reports an outage; lookups only stay away from an
// unreachable or stalled Redis for a while, so that the pool's threads
// (which also resolve names) are not all spent waiting on it.
void StayAway() {
  Pool().unreachableUntil.store(platform::SteadyMilliseconds() + UnreachablePauseMilliseconds,
                                std::memory_order_relaxed);
}

std::unique_ptr<RedisConnection> TakeConnection(bool* pooled) EXCLUDES(poolLock) {
  ReaderPool& pool = Pool();
  {
    platform::MutexLock lock(&poolLock);
    *pooled = !pool.idle.empty();
    if (*pooled) {
      std::unique_ptr<RedisConnection> connection = std::move(pool.idle.back());
      pool.idle.pop_back();
      return connection;
    }
  }
  if (platform::SteadyMilliseconds() < pool.unreachableUntil.load(std::memory_order_relaxed)) {
    return nullptr;
  }
  std::string reason;
  std::unique_ptr<RedisConnection> connection =
      ConnectRedis(pool.endpoint, ConnectMilliseconds, LookupMilliseconds, &reason);
  if (!connection) StayAway();
  return connection;
}

void GiveBack(std::unique_ptr<RedisConnection> connection) EXCLUDES(poolLock) {
  if (!connection || RedisBroken(connection.get())) return;
  if (!RedisSetCommandLimit(connection.get(), LookupMilliseconds)) return;
  platform::MutexLock lock(&poolLock);
  if (Pool().idle.size() < PoolLimit) Pool().idle.push_back(std::move(connection));
}

std::string_view TextOf(const redisReply* reply) {
  if (reply == nullptr ||
      (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS)) {
    return {};
  }
  return std::string_view(reply->str, reply->len);
}

enum class Candidate { Playable, Passed, Gone, Failed };

// Whether the recording of `member` can be replayed for `key`; its state in
// *state when it can.
Candidate Judge(RedisConnection* connection, const char* key, std::string_view member,
                FleetState* state) {
  std::string stateKey = FleetStateKey(std::stoull(std::string(member)));
  RedisReply reply = RedisCall(connection, {"GET", stateKey});
  if (!reply || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_NIL)) {
    return Candidate::Failed;
  }
  if (reply->type == REDIS_REPLY_NIL) return Candidate::Gone;
  if (!ReadFleetState(TextOf(reply.get()), state) || state->key != key) return Candidate::Passed;
  if (state->status == FleetIncomplete) return Candidate::Passed;
  // Complete without a byte would replay as an empty reply, as locally.
  if (state->status != FleetRunning && state->length == 0) return Candidate::Passed;
  return Candidate::Playable;
}

bool IsSequence(std::string_view text) {
  return !text.empty() && text.size() <= 19 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends the stream entries of an XREAD reply; false when it is not one.
bool TakeEntries(RemoteRecording* remote, const redisReply* reply) {
  // [[stream, [[id, [field, value, ...]], ...]]]
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) return false;
  const redisReply* stream = reply->element[0];
  if (stream->type != REDIS_REPLY_ARRAY || stream->elements != 2) return false;
  const redisReply* entries = stream->element[1];
  if (entries->type != REDIS_REPLY_ARRAY) return false;
  for (std::size_t i = 0; i < entries->elements; ++i) {
    const redisReply* entry = entries->element[i];
    if (entry->type != REDIS_REPLY_ARRAY || entry->elements != 2) return false;
    remote->lastId = std::string(TextOf(entry->element[0]));
    const redisReply* fields = entry->element[1];
    if (fields->type != REDIS_REPLY_ARRAY) return false;
    for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
      std::string_view name = TextOf(fields->element[f]);
      if (name == FleetPieceField) {
        std::string_view bytes = TextOf(fields->element[f + 1]);
        remote->pending.append(bytes.data(), bytes.size());
      } else if (name == FleetEndField) {
        remote->ended = true;
      }
    }
  }
  return true;
}

}  // namespace

void ConfigureRemoteReader(const RedisEndpoint& endpoint) {
  Pool().endpoint = endpoint;
}

namespace {

enum class Found { Remote, Nothing, Failed };

Found LookUp(std::unique_ptr<RedisConnection>* connection, const char* key,
             std::uint64_t localOrder, RemoteRecording** found) {
  const std::string indexKey = FleetIndexKey(key);
  // "(" makes the bound exclusive.
  std::string after = "-inf";
  if (localOrder != NoLocalRecording) {
    after = "(";
    after += std::to_string(localOrder);
  }
  RedisReply newest = RedisCall(connection->get(), {"ZREVRANGEBYSCORE", indexKey, "+inf", after,
                                                    "LIMIT", "0", std::to_string(CandidateLimit)});
  if (!newest || newest->type != REDIS_REPLY_ARRAY) return Found::Failed;
  for (std::size_t i = 0; i < newest->elements; ++i) {
    std::string_view member = TextOf(newest->element[i]);
    if (!IsSequence(member)) continue;
    FleetState state;
    switch (Judge(connection->get(), key, member, &state)) {
      case Candidate::Playable: {
        std::uint64_t sequence = std::stoull(std::string(member));
        auto* remote = new (std::nothrow) RemoteRecording;
        if (remote == nullptr) return Found::Nothing;
        if (state.status == FleetWhole) {
          // All of it came with its state: no read needs Redis, and the
          // connection goes back to the pool.
          remote->pending = std::move(state.bytes);
          remote->ended = true;
          *found = remote;
          return Found::Remote;
        }
        remote->connection = std::move(*connection);
        // Reads block for up to FollowMilliseconds on purpose.
        RedisSetCommandLimit(remote->connection.get(), ReadMilliseconds);
        remote->stateKey = FleetStateKey(sequence);
        remote->bytesKey = FleetBytesKey(sequence);
        *found = remote;
        return Found::Remote;
      }
      case Candidate::Passed:
        continue;
      case Candidate::Gone:
        // Its state expired: a minute after its end, or its lease lapsed
        // with its member. Whatever is left of its bytes and its index
        // entry goes now, rather than with their own, longer lifetimes.
        RedisCall(connection->get(), {"DEL", FleetBytesKey(std::stoull(std::string(member)))});
        RedisCall(connection->get(), {"ZREM", indexKey, member});
        continue;
      case Candidate::Failed:
        return Found::Failed;
    }
  }
  return Found::Nothing;
}

// Idle connections that failed mostly failed together (Redis went away):
// all of them go.
void EmptyPool() EXCLUDES(poolLock) {
  std::vector<std::unique_ptr<RedisConnection>> stale;
  {
    platform::MutexLock lock(&poolLock);
    stale.swap(Pool().idle);
  }
}

}  // namespace

RemoteRecording* FindNewerRemote(const char* key, std::uint64_t localOrder) {
  // A pooled connection may have died with an earlier Redis: then once
  // more on a new one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool pooled = false;
    std::unique_ptr<RedisConnection> connection = TakeConnection(&pooled);
    if (!connection) return nullptr;
    RemoteRecording* remote = nullptr;
    switch (LookUp(&connection, key, localOrder, &remote)) {
      case Found::Remote:
        GiveBack(std::move(connection));
        return remote;
      case Found::Nothing:
        GiveBack(std::move(connection));
        return nullptr;
      case Found::Failed:
        // A Redis that did not answer in time is left alone for a while;
        // only a pooled connection that an earlier Redis closed is worth
        // another try on a new one.
        if (connection && connection->timedOut) {
          StayAway();
          return nullptr;
        }
        if (!pooled) return nullptr;
        EmptyPool();
        break;
    }
  }
  return nullptr;
}

int ReadRemote(RemoteRecording* remote, char* buffer, int size) {
  if (remote->pendingAt == remote->pending.size() && !remote->ended) {
    remote->pending.clear();
    remote->pendingAt = 0;
    RedisReply reply =
        RedisCall(remote->connection.get(),
                  {"XREAD", "COUNT", "16", "BLOCK", std::to_string(FollowMilliseconds), "STREAMS",
                   remote->bytesKey, remote->lastId});
    if (!reply) {
      if (remote->connection->timedOut) StayAway();
      return -1;
    }
    if (reply->type == REDIS_REPLY_NIL) {
      // Nothing new: still there, or deleted (made local-only, or its
      // member died and it expired), which ends it as cut short.
      RedisReply exists = RedisCall(remote->connection.get(), {"EXISTS", remote->stateKey});
      if (!exists || exists->type != REDIS_REPLY_INTEGER || exists->integer == 0) return -1;
      return 0;
    }
    if (!TakeEntries(remote, reply.get())) return -1;
  }
  std::size_t available = remote->pending.size() - remote->pendingAt;
  if (available == 0) return remote->ended ? -1 : 0;
  std::size_t n = std::min(available, static_cast<std::size_t>(size));
  std::memcpy(buffer, remote->pending.data() + remote->pendingAt, n);
  remote->pendingAt += n;
  return static_cast<int>(n);
}

void ReleaseRemote(RemoteRecording* remote) {
  GiveBack(std::move(remote->connection));
  delete remote;
}

}  // namespace inetproxy
