// A worker's idle server connections, kept alive between the client
// connections that use them: a connection whose last response ended cleanly
// as framed, and whose server said it persists, is given back when its client
// connection ends, and the next request of any client of the same worker for
// the same server (host and port as connected to: the origin, or the upstream
// proxy with -P) takes it instead of resolving and connecting anew.
//
// An idle connection stays readable-watched on the loop: a server that closes
// it, resets it or sends anything while nothing was asked makes it readable,
// and it is closed at once, never handed out. On a TLS connection only
// application bytes count: a record the session takes for itself (a TLS 1.3
// session ticket sent late) leaves it idle. Take looks once more without a
// wait, for what arrived in this turn. Idle connections are closed after
// IdleMilliseconds on the loop's clock (one timer for the pool, at the oldest
// one's end). At most PerOrigin idle connections are kept per server and
// Total per worker; a give-back beyond either closes the oldest one of that
// server, or of the worker, to make room, so the pool holds the connections
// most recently used, which are the likeliest still open at their server.
//
// Owns: every idle socket in it and its TLS session (closed when it leaves
// the pool other than by Take, and at the destruction), their watches, its
// timer.
// Threads: the loop's thread alone (one pool per worker: no lock).
// Failures: Take returns NoSocket when nothing usable is idle; Give closes
// the socket when it cannot keep it (no watch for it).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "platform/net.h"
#include "platform/tls.h"
#include "proxy/url.h"

namespace inetproxy {

struct OriginPoolLimits {
  // Idle connections per server: as many as nginx's `keepalive 64` keeps
  // per upstream, enough for the 50 concurrent clients of the load bench's
  // rows to find one each.
  int perOrigin = 64;
  // Idle connections per worker over all servers. Each holds a descriptor
  // outside the connection cap's budget (three per connection), so the
  // engine lowers it to a sixteenth of the descriptor limit shared by the
  // workers (OriginPoolTotal); and a connect that finds no descriptor left
  // closes the worker's idle connections and tries again.
  int total = 1024;
  // An idle connection closes after this long: under nginx's 75 s keep-alive
  // time-out, so that mostly the proxy closes first; a server that closes
  // sooner is seen by the watch, and one whose close crosses a request on
  // the wire is what the retry of idempotent requests covers
  // (proxy/live_connection.h). Short enough that a proxy gone quiet holds no
  // server's connection slots for long.
  std::int64_t idleMilliseconds = 30'000;
};

// The total per worker for a process with `descriptorLimit` descriptors
// (platform::RaiseDescriptorLimit; -1 when unknown, which keeps the default)
// shared by `workers`.
int OriginPoolTotal(std::int64_t descriptorLimit, int workers);

class OriginPool {
 public:
  OriginPool(EventLoop* loop, OriginPoolLimits limits = OriginPoolLimits());
  ~OriginPool();
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  // The idle connection to scheme://host:port given back last, out of the
  // pool and unwatched, its caller's to use and close; NoSocket when none is
  // idle (a connection found closed or with bytes waiting is closed, not
  // returned). With `address`, also the server's address it was given back
  // with; with `session`, its TLS session (none for http).
  platform::Socket Take(const char* host, std::uint16_t port,
                        platform::IpAddress* address = nullptr, UrlScheme scheme = UrlScheme::Http,
                        std::unique_ptr<platform::TlsSession>* session = nullptr);
  // Keeps an idle connection to scheme://host:port (connected to `address`,
  // with its TLS session for https); the pool owns them from here.
  void Give(const char* host, std::uint16_t port, platform::Socket socket,
            platform::IpAddress address = platform::IpAddress(), UrlScheme scheme = UrlScheme::Http,
            std::unique_ptr<platform::TlsSession> session = nullptr);
  // Closes every idle connection.
  void CloseAll();

  int IdleCount() const { return static_cast<int>(idle_.size()); }
  int IdleCount(const char* host, std::uint16_t port, UrlScheme scheme = UrlScheme::Http) const;

 private:
  struct Idle {
    std::string key;
    platform::Socket socket = platform::NoSocket;
    std::unique_ptr<platform::TlsSession> session;
    platform::IpAddress address;
    std::int64_t since = 0;
    SocketWatch watch;
  };
  using Entry = std::list<Idle>::iterator;

  static std::string Key(UrlScheme scheme, const char* host, std::uint16_t port);
  // Takes the entry out of both lists; closes its socket (and ends its
  // session) unless `keep`, which hands the session to *session.
  platform::Socket Remove(Entry entry, bool keep,
                          std::unique_ptr<platform::TlsSession>* session = nullptr);
  // The idle connection became readable: true when it is still idle (a TLS
  // record of the session's own, no application byte).
  static bool StillIdle(Idle* idle);
  void OnIdleTimer();
  void ArmTimer();

  EventLoop* const loop_;
  const OriginPoolLimits limits_;
  // Oldest first: every connection has the same idle limit, so the front is
  // the next to expire.
  std::list<Idle> idle_;
  // Per server, oldest first.
  std::unordered_map<std::string, std::vector<Entry>> byOrigin_;
  Timer timer_;
};

}  // namespace inetproxy
