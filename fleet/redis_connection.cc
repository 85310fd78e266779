// One connection to the fleet's Redis server through hiredis.
#include "fleet/redis_connection.h"

#include <hiredis/hiredis.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace inetproxy {
namespace {

// Splits the time into whole seconds and the rest in microseconds, so that tv_usec stays below one
// million: 2500 ms gives 2 s and 500000 us.
timeval TimevalOf(int milliseconds) {
  timeval value{};
  value.tv_sec = milliseconds / 1000;
  value.tv_usec = (milliseconds % 1000) * 1000;
  return value;
}

// hiredis takes a command as counted words, so that bytes of any value
// (a recorded piece) pass unchanged.
struct Words {
  explicit Words(std::span<const std::string_view> words) {
    for (std::string_view word : words) {
      pointers.push_back(word.data());
      lengths.push_back(word.size());
    }
  }
  int Count() const { return static_cast<int>(pointers.size()); }
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
};

}  // namespace

void RedisContextDeleter::operator()(redisContext* context) const {
  redisFree(context);
}

void RedisReplyDeleter::operator()(redisReply* reply) const {
  freeReplyObject(reply);
}

std::unique_ptr<RedisConnection> ConnectRedis(const RedisEndpoint& endpoint,
                                              int connectMilliseconds, int commandMilliseconds,
                                              std::string* reason) {
  auto connection = std::make_unique<RedisConnection>();
  // A failed connect still yields a context, with err set and the cause in errstr; null means that
  // not even the context could be allocated.
  connection->context.reset(redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port,
                                                    TimevalOf(connectMilliseconds)));
  redisContext* context = connection->context.get();
  if (context == nullptr) {
    *reason = "no memory for a connection";
    return nullptr;
  }
  // hiredis opens its socket without close-on-exec; it is set before any
  // command, so that no child started later holds the connection.
  if (context->err == 0 && !platform::MarkCloseOnExec(context->fd)) {
    *reason = "close-on-exec cannot be set";
    return nullptr;
  }
  // A failed connect skips redisSetTimeout, so errstr still names the first failure. The limit is
  // set before AUTH, which it therefore covers too.
  if (context->err != 0 || redisSetTimeout(context, TimevalOf(commandMilliseconds)) != REDIS_OK) {
    *reason = context->errstr;
    return nullptr;
  }
  if (!endpoint.password.empty()) {
    RedisReply reply = RedisCall(connection.get(), {"AUTH", endpoint.password});
    if (!reply) {
      *reason = context->errstr;
      return nullptr;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // Redis's own words, which never repeat the password.
      *reason = std::string(reply->str, reply->len);
      return nullptr;
    }
  }
  return connection;
}

namespace {

// A failed call: hiredis reports a receive that ran out of time as an I/O
// error with errno still EAGAIN.
void NoteFailure(RedisConnection* connection) {
  int error = errno;
  connection->timedOut = connection->context->err == REDIS_ERR_IO &&
                         (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT);
}

}  // namespace

RedisReply RedisCall(RedisConnection* connection, std::initializer_list<std::string_view> words) {
  if (RedisBroken(connection)) return nullptr;
  Words command(std::span(words.begin(), words.size()));
  RedisReply reply(
      static_cast<redisReply*>(redisCommandArgv(connection->context.get(), command.Count(),
                                                command.pointers.data(), command.lengths.data())));
  if (!reply) NoteFailure(connection);
  return reply;
}

RedisReply RedisCall(RedisConnection* connection, const std::vector<std::string>& words) {
  if (RedisBroken(connection)) return nullptr;
  std::vector<const char*> pointers;
  std::vector<std::size_t> lengths;
  for (const std::string& word : words) {
    pointers.push_back(word.data());
    lengths.push_back(word.size());
  }
  RedisReply reply(static_cast<redisReply*>(redisCommandArgv(connection->context.get(),
                                                             static_cast<int>(pointers.size()),
                                                             pointers.data(), lengths.data())));
  if (!reply) NoteFailure(connection);
  return reply;
}

bool RedisAppend(RedisConnection* connection, std::initializer_list<std::string_view> words) {
  return RedisAppend(connection, std::span(words.begin(), words.size()));
}

bool RedisAppend(RedisConnection* connection, std::span<const std::string_view> words) {
  if (RedisBroken(connection)) return false;
  Words command(words);
  return redisAppendCommandArgv(connection->context.get(), command.Count(), command.pointers.data(),
                                command.lengths.data()) == REDIS_OK;
}

RedisReply RedisTakeReply(RedisConnection* connection) {
  if (RedisBroken(connection)) return nullptr;
  void* reply = nullptr;
  if (redisGetReply(connection->context.get(), &reply) != REDIS_OK) {
    NoteFailure(connection);
    return nullptr;
  }
  return RedisReply(static_cast<redisReply*>(reply));
}

bool RedisSetCommandLimit(RedisConnection* connection, int milliseconds) {
  return !RedisBroken(connection) &&
         redisSetTimeout(connection->context.get(), TimevalOf(milliseconds)) == REDIS_OK;
}

bool RedisPeerClosed(RedisConnection* connection) {
  if (RedisBroken(connection)) return true;
  redisContext* context = connection->context.get();
  if (!platform::WaitPeerLeaving(static_cast<platform::Socket>(context->fd), 0)) return false;
  // hiredis's own way of marking a connection it can no longer use.
  context->err = REDIS_ERR_EOF;
  std::snprintf(context->errstr, sizeof(context->errstr), "%s", "Server closed the connection");
  connection->timedOut = false;
  return true;
}

// hiredis keeps err once set, and a timeout sets it too. A late reply is thus never taken for a
// later command's: the calls above stop here first.
bool RedisBroken(const RedisConnection* connection) {
  return connection->context == nullptr || connection->context->err != 0;
}

std::string RedisFailure(const RedisConnection* connection) {
  if (connection->context == nullptr) return "no connection";
  return connection->context->err != 0 ? connection->context->errstr : "";
}

bool RedisVersionAtLeast(std::string_view info, int major, int minor, std::string* version) {
  version->clear();
  constexpr std::string_view Field = "redis_version:";
  std::size_t at = 0;
  for (;;) {
    at = info.find(Field, at);
    if (at == std::string_view::npos) return false;
    if (at == 0 || info[at - 1] == '\n') break;
    at += Field.size();
  }
  std::string_view value = info.substr(at + Field.size());
  value = value.substr(0, value.find_first_of("\r\n"));
  version->assign(value);
  // Major and minor, each a run of digits; the rest (a patch level, a
  // suffix) does not matter.
  int parts[2] = {0, 0};
  std::size_t i = 0;
  for (int& part : parts) {
    const std::size_t start = i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9' && i - start < 6) {
      part = part * 10 + (value[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (&part == &parts[0]) {
      if (i >= value.size() || value[i] != '.') return false;
      ++i;
    }
  }
  return parts[0] > major || (parts[0] == major && parts[1] >= minor);
}

}  // namespace inetproxy
