// One connection to the fleet's Redis server through hiredis, with time
// limits on the connect and on every command, authenticated when a password
// is set; commands one by one or pipelined (appended, then their replies
// taken in order).
//
// Owns: a RedisConnection owns its hiredis context and so its socket
// (close-on-exec); a RedisReply owns its reply.
// Threads: a connection is used by one thread at a time.
// Failures: ConnectRedis returns none with the reason; a call returns no
// reply when the connection failed (RedisBroken then tells, for good, and
// timedOut whether a time limit ran out), an error reply when Redis refused
// the command.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisContext;
struct redisReply;

namespace inetproxy {

struct RedisEndpoint {
  std::string host;
  std::uint16_t port = 0;
  // Empty: no AUTH. Never logged.
  std::string password;
};

struct RedisContextDeleter {
  void operator()(redisContext* context) const;
};
struct RedisReplyDeleter {
  void operator()(redisReply* reply) const;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyDeleter>;

struct RedisConnection {
  std::unique_ptr<redisContext, RedisContextDeleter> context;
  // The failure was a command's time limit running out (Redis slow or
  // stopped), not a closed connection.
  bool timedOut = false;
};

// Connects within connectMilliseconds, sets the time limit of every later
// command, and authenticates. None on failure, with *reason saying why
// (never the password).
std::unique_ptr<RedisConnection> ConnectRedis(const RedisEndpoint& endpoint,
                                              int connectMilliseconds, int commandMilliseconds,
                                              std::string* reason);

// One command and its reply; none when the connection failed.
RedisReply RedisCall(RedisConnection* connection, std::initializer_list<std::string_view> words);
// The same for a command whose words are counted at run time.
RedisReply RedisCall(RedisConnection* connection, const std::vector<std::string>& words);
// Queues a command without waiting for its reply; false when the connection
// has already failed.
bool RedisAppend(RedisConnection* connection, std::initializer_list<std::string_view> words);
// The same for a command whose words are counted at run time.
bool RedisAppend(RedisConnection* connection, std::span<const std::string_view> words);
// The reply of the oldest appended command (sending what was appended);
// none when the connection failed.
RedisReply RedisTakeReply(RedisConnection* connection);

// Sets the time limit of every later command; false when it cannot be set.
bool RedisSetCommandLimit(RedisConnection* connection, int milliseconds);

// Whether Redis has closed (or reset) a connection with no command under
// way, as a restarted Redis leaves the old ones; never waits. The
// connection is then failed too.
bool RedisPeerClosed(RedisConnection* connection);

// The fleet writes each recording's later stream entries with XADD's
// NOMKSTREAM, so that a recording whose keys lapsed stays gone.
inline constexpr int RedisMinimumMajor = 6;
inline constexpr int RedisMinimumMinor = 2;
// Reads "redis_version:" from the text of INFO's server section into
// *version; true when it is at least major.minor. False, with *version
// empty, when the text names no version.
bool RedisVersionAtLeast(std::string_view info, int major, int minor, std::string* version);

// True once the connection has failed; it stays so.
bool RedisBroken(const RedisConnection* connection);
// The connection's failure, or "" while it works.
std::string RedisFailure(const RedisConnection* connection);

}  // namespace inetproxy
