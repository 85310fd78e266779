// A worker's idle server connections (proxy/origin_pool.h).
#include "proxy/origin_pool.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>

#include "platform/process.h"
#include "proxy/connection.h"

namespace inetproxy {

int OriginPoolTotal(std::int64_t descriptorLimit, int workers) {
  int total = OriginPoolLimits().total;
  if (descriptorLimit < 0 || workers <= 0) return total;
  std::int64_t share = descriptorLimit / 16 / workers;
  return static_cast<int>(std::min<std::int64_t>(total, share));
}

OriginPool::OriginPool(EventLoop* loop, OriginPoolLimits limits) : loop_(loop), limits_(limits) {
  timer_.Bind(loop_, [this] { OnIdleTimer(); });
}

OriginPool::~OriginPool() {
  CloseAll();
}

std::string OriginPool::Key(UrlScheme scheme, const char* host, std::uint16_t port) {
  std::string key = scheme == UrlScheme::Https ? "https" : "http";
  key += '\0';
  key += host;
  key += '\0';
  key += std::to_string(port);
  return key;
}

int OriginPool::IdleCount(const char* host, std::uint16_t port, UrlScheme scheme) const {
  auto found = byOrigin_.find(Key(scheme, host, port));
  return found == byOrigin_.end() ? 0 : static_cast<int>(found->second.size());
}

platform::Socket OriginPool::Remove(Entry entry, bool keep,
                                    std::unique_ptr<platform::TlsSession>* session) {
  auto found = byOrigin_.find(entry->key);
  if (found != byOrigin_.end()) {
    std::vector<Entry>& list = found->second;
    list.erase(std::find(list.begin(), list.end(), entry));
    if (list.empty()) byOrigin_.erase(found);
  }
  // Out of the loop's set before the close, as every socket of a loop.
  entry->watch.Stop();
  platform::Socket socket = entry->socket;
  std::unique_ptr<platform::TlsSession> tls = std::move(entry->session);
  idle_.erase(entry);
  if (keep && session != nullptr) {
    *session = std::move(tls);
  } else if (tls != nullptr) {
    // A session never outlives its socket.
    tls->Close();
    tls.reset();
  }
  if (!keep) {
    CloseSocket(socket);
    socket = platform::NoSocket;
  }
  if (idle_.empty()) timer_.Disarm();
  return socket;
}

bool OriginPool::StillIdle(Idle* idle) {
  if (idle->session == nullptr) return false;
  char probe;
  int received = idle->session->Receive(&probe, 1);
  return received < 0 && platform::LastError() == EAGAIN;
}

platform::Socket OriginPool::Take(const char* host, std::uint16_t port,
                                  platform::IpAddress* address, UrlScheme scheme,
                                  std::unique_ptr<platform::TlsSession>* session) {
  auto found = byOrigin_.find(Key(scheme, host, port));
  while (found != byOrigin_.end()) {
    // The newest first: the least likely to have reached its server's
    // idle limit.
    Entry entry = found->second.back();
    bool last = found->second.size() == 1;
    platform::IpAddress connectedTo = entry->address;
    std::unique_ptr<platform::TlsSession> tls;
    platform::Socket socket = Remove(entry, true, &tls);
    // Whatever arrived in this turn, before the watch could tell: an end,
    // a reset or bytes nobody asked for; such a connection is never used.
    char probe;
    int received =
        tls != nullptr ? tls->Receive(&probe, 1) : platform::ReceiveNow(socket, &probe, 1);
    if (received < 0 && platform::LastError() == EAGAIN) {
      if (address != nullptr) *address = connectedTo;
      if (session != nullptr) *session = std::move(tls);
      return socket;
    }
    if (tls != nullptr) tls->Close();
    CloseSocket(socket);
    if (last) break;
  }
  return platform::NoSocket;
}

void OriginPool::Give(const char* host, std::uint16_t port, platform::Socket socket,
                      platform::IpAddress address, UrlScheme scheme,
                      std::unique_ptr<platform::TlsSession> session) {
  if (limits_.perOrigin <= 0 || limits_.total <= 0) {
    if (session != nullptr) session->Close();
    CloseSocket(socket);
    return;
  }
  std::string key = Key(scheme, host, port);
  auto found = byOrigin_.find(key);
  if (found != byOrigin_.end() && static_cast<int>(found->second.size()) >= limits_.perOrigin) {
    Remove(found->second.front(), false);
  }
  if (static_cast<int>(idle_.size()) >= limits_.total) Remove(idle_.begin(), false);
  idle_.emplace_back();
  Entry entry = std::prev(idle_.end());
  entry->key = key;
  entry->socket = socket;
  entry->session = std::move(session);
  entry->address = address;
  entry->since = loop_->clock().SteadyMilliseconds();
  // Readable while idle means closed, reset or unasked bytes: it goes.
  if (!entry->watch.Start(loop_, socket, platform::ReadInterest, [this, entry](bool, bool) {
        if (!StillIdle(&*entry)) Remove(entry, false);
      })) {
    if (entry->session != nullptr) entry->session->Close();
    idle_.erase(entry);
    CloseSocket(socket);
    return;
  }
  byOrigin_[key].push_back(entry);
  if (!timer_.armed()) ArmTimer();
}

void OriginPool::CloseAll() {
  while (!idle_.empty()) Remove(idle_.begin(), false);
}

void OriginPool::ArmTimer() {
  if (idle_.empty()) {
    timer_.Disarm();
    return;
  }
  timer_.ArmAt(idle_.front().since + limits_.idleMilliseconds);
}

void OriginPool::OnIdleTimer() {
  std::int64_t now = loop_->Now();
  while (!idle_.empty() && now - idle_.front().since >= limits_.idleMilliseconds) {
    Remove(idle_.begin(), false);
  }
  ArmTimer();
}

}  // namespace inetproxy
