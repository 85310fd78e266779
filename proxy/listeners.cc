// The listeners, the accept loop and the threads it starts.
#include "proxy/listeners.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "base/events.h"
#include "base/stop.h"
#include "platform/mutex.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "proxy/access_log.h"
#include "proxy/engine.h"
#include "proxy/proxy_context.h"
#include "proxy/request_start.h"
#include "proxy/settings.h"
#include "proxy/upstream.h"
#include "recording/janitor.h"
#include "recording/recording_table.h"

namespace inetproxy {
namespace {

// How long one accept wait lasts before the loop looks at `running` again.
constexpr int AcceptWaitMilliseconds = 5000;
// The pause after a failed re-creation of the listeners, so that a port
// that stays taken does not turn the accept loop into a busy loop.
constexpr int ListenerRetryMilliseconds = 1000;
// The descriptor limit assumed when the process's own cannot be read: the
// usual soft limit.
constexpr std::int64_t AssumedDescriptorLimit = 1024;
// What a refused client reads on its page.
constexpr char OutOfConnectionsMessage[] = "The proxy is out of connections, try again later";
constexpr char DeniedMessage[] = "Access denied for your address";
// Most bytes a refusal reads and drops of what its client sent already.
constexpr int RefusalDropLimit = 4 * 1024;

// Takes the spare descriptor when it is not held; a failure leaves it to the
// next accept step.
}  // namespace

void Listeners::TakeSpareLocked() {
  if (spare_ == platform::NoSpareDescriptor) {
    spare_ = platform::HoldSpareDescriptor();
  }
}

void Listeners::TakeSpare() {
  platform::MutexLock hold(&guard_);
  TakeSpareLocked();
}

// Gives the spare descriptor up; false when none was held.
bool Listeners::ReleaseSpare() {
  platform::MutexLock hold(&guard_);
  if (spare_ == platform::NoSpareDescriptor) {
    return false;
  }
  platform::ReleaseSpareDescriptor(spare_);
  spare_ = platform::NoSpareDescriptor;
  return true;
}

// Closes whatever listener is open and gives the spare back; the caller has
// made sure that no accept wait uses them.
void Listeners::CloseListenersLocked() {
  for (platform::Socket* listener : {&fetchListener_, &replayListener_, &adminListener_}) {
    if (*listener != platform::NoSocket) {
      CloseSocket(*listener);
      *listener = platform::NoSocket;
    }
  }
  platform::ReleaseSpareDescriptor(spare_);
  spare_ = platform::NoSpareDescriptor;
}

namespace {

// The address both listeners are bound to: -b's, else every address of
// both families through one dual-stack IPv6 socket per port, else (a host
// without IPv6, or one that will not serve IPv4 on an IPv6 socket) every
// IPv4 address. Decided at each opening with a probe socket, so the
// listeners always open in one family. The lack of IPv6 is reported once,
// noted in *reported.
platform::IpAddress ListeningAddress(const ProxySettings& settings, bool* reported) {
  if (settings.bindAddress.family != platform::IpFamily::None) {
    return settings.bindAddress;
  }
  platform::IpAddress everyIpv6 = platform::IpAddress::Ipv6({});
  platform::Socket probe = platform::OpenStreamSocket(platform::IpFamily::V6);
  bool dualStack = probe != platform::NoSocket && platform::SetDualStack(probe) &&
                   platform::Bind(probe, platform::SocketAddress{everyIpv6, 0});
  int error = platform::LastError();
  if (probe != platform::NoSocket) platform::CloseHandle(probe);
  if (dualStack) return everyIpv6;
  if (!*reported) {
    *reported = true;
    LogMessage("IPv6 is not available (errno = %d): both ports listen on every IPv4 address only",
               error);
  }
  return platform::IpAddress::Ipv4(0);
}

// One listener: a socket bound to the address on the port and listening. On
// failure it reports, closes both listeners and leaves the failing call's
// error as the last error.
}  // namespace

bool Listeners::OpenListener(platform::Socket listener, const platform::IpAddress& address,
                             std::uint16_t port) {
  int error = 0;
  // Lets a restarted proxy bind while its old connections still close. A
  // failure only brings that wait back; the bind below decides.
  platform::SetReuseAddress(listener);
  // Every IPv6 address, given or by default, serves IPv4 clients as well.
  if (address.family == platform::IpFamily::V6 && address.IsUnspecified() &&
      !platform::SetDualStack(listener)) {
    error = platform::LastError();
    LogMessage("Error on setsockopt : errno = %d", error);
  } else if (!platform::Bind(listener, platform::SocketAddress{address, port})) {
    error = platform::LastError();
    LogMessage("Error on bind : errno = %d", error);
  } else if (!platform::Listen(listener, INT_MAX)) {
    error = platform::LastError();
    LogMessage("Error on listen : errno = %d", error);
  } else {
    return true;
  }
  CloseListenersLocked();
  platform::SetLastError(error);
  return false;
}

// Start without the recording-table clean-up. Opens nothing once a stop has
// begun, even one that came while the start was in progress: the stop
// closes the listeners under this guard, so a listener opened after it
// would stay open (base/stop.h).
bool Listeners::StartLocked() {
  const ProxySettings& settings = *context_->settings;
  if (stopBegun.load()) {
    platform::SetLastError(0);
    return false;
  }
  // The cap is settled before the first client can come; what the options
  // gave, or a start derived earlier, stays as it is.
  std::int64_t descriptorLimit = platform::RaiseDescriptorLimit();
  if (connectionLimit_.load() == 0) {
    connectionLimit_.store(settings.connectionLimit != 0 ? settings.connectionLimit
                                                         : DerivedConnectionLimit(descriptorLimit));
  }
  // A -b that could not be read fails the start: listening on every
  // address instead would open the proxy to clients it was meant to keep
  // out.
  if (settings.bindAddressMalformed) {
    LogMessage("No port is opened until the listening address is given correctly");
    platform::SetLastError(EINVAL);
    return false;
  }
  TakeSpareLocked();
  platform::IpAddress address = ListeningAddress(settings, &ipv6MissingReported_);
  fetchListener_ = platform::OpenStreamSocket(address.family);
  if (fetchListener_ == platform::NoSocket) {
    LogMessage("Unable to create a socket");
    return false;
  }
  replayListener_ = platform::OpenStreamSocket(address.family);
  if (replayListener_ == platform::NoSocket) {
    int error = platform::LastError();
    LogMessage("Unable to create a socket");
    CloseListenersLocked();
    platform::SetLastError(error);
    return false;
  }
  if (!OpenListener(fetchListener_, address, settings.fetchPort) ||
      !OpenListener(replayListener_, address, settings.replayPort)) {
    return false;
  }
  if (!settings.adminEnabled) return true;
  adminListener_ = platform::OpenStreamSocket(settings.adminAddress.address.family);
  if (adminListener_ == platform::NoSocket) {
    int error = platform::LastError();
    LogMessage("Unable to create a socket");
    CloseListenersLocked();
    platform::SetLastError(error);
    return false;
  }
  return OpenListener(adminListener_, settings.adminAddress.address, settings.adminAddress.port);
}

namespace {

// Without listeners no client can fetch or replay, so a failed
// Start clears the recording table; the failing call's error stays
// the last error for Init's caller.
void ClearRecordingsAfterFailure() {
  int error = platform::LastError();
  ClearRecordings();
  platform::SetLastError(error);
}

}  // namespace

// What an accept step found under the guard.
enum class Listeners::AcceptStart : std::uint8_t {
  Wait,          // the listeners are open and the wait is marked in progress
  Closing,       // a stop is closing the listeners
  Stopped,       // no listeners, and none are to be opened
  ReopenFailed,  // the listeners could not be opened again
};

// Opens the listeners again when they are closed and the proxy still runs,
// then copies them into the waits and marks the wait in progress.
Listeners::AcceptStart Listeners::BeginAcceptWait(platform::SocketWait waits[3], int* count,
                                                  platform::Waker** waker) {
  platform::MutexLock hold(&guard_);
  // A stop is closing the listeners: leave them to it.
  if (closing_) {
    return AcceptStart::Closing;
  }
  if (fetchListener_ == platform::NoSocket) {
    // The stop: see base/stop.h. Checked under the guard: a stop clears
    // `running` before it closes the listeners, so listeners re-created here
    // are always closed by it.
    if (running == 0) {
      return AcceptStart::Stopped;
    }
    if (waker_ == nullptr) {
      waker_ = platform::CreateWaker();
    }
    if (!StartLocked()) {
      return AcceptStart::ReopenFailed;
    }
  }
  // The spare, when an earlier episode could not take it back.
  TakeSpareLocked();
  waits[0].socket = fetchListener_;
  waits[1].socket = replayListener_;
  waits[2].socket = adminListener_;
  *count = adminListener_ != platform::NoSocket ? 3 : 2;
  *waker = waker_;
  acceptInProgress_ = true;
  return AcceptStart::Wait;
}

namespace {

// The request line's method and target as far as they came: each a run of
// visible bytes ended by a blank. Empty when they did not come whole.
struct RefusedRequest {
  std::string method;
  std::string target;
};

void ReadRefusedRequest(const char* bytes, int n, RefusedRequest* request) {
  auto word = [&](int* at, std::string* out) {
    int begin = *at;
    while (*at < n && bytes[*at] > ' ' && bytes[*at] < 0x7f) ++*at;
    if (*at == begin || *at >= n || bytes[*at] != ' ') return false;
    out->assign(bytes + begin, static_cast<std::size_t>(*at - begin));
    ++*at;
    return true;
  };
  int at = 0;
  std::string method;
  std::string target;
  if (word(&at, &method) && word(&at, &target)) {
    request->method = std::move(method);
    request->target = std::move(target);
  }
}

// Reads and drops what the client has sent so far, without waiting; the
// first bytes tell the refused request's method and target.
void DropReceived(platform::Socket socket, RefusedRequest* request) {
  char buffer[1024];
  bool first = true;
  for (int dropped = 0; dropped < RefusalDropLimit;) {
    platform::SocketWait wait;
    wait.socket = socket;
    wait.wantRead = true;
    if (platform::WaitSockets(&wait, 1, 0) <= 0 || !wait.readable) {
      return;
    }
    int received = platform::Receive(socket, buffer, static_cast<int>(sizeof buffer));
    if (received <= 0) {
      return;
    }
    if (first) ReadRefusedRequest(buffer, received, request);
    first = false;
    dropped += received;
  }
}

// Answers an accepted client with the signed page of the status and closes
// its connection, without a thread and without waiting (proxy/listeners.h);
// the access log gets the status when at least the first byte went out.
void RefuseClient(const ProxyContext* context, LoopCounters* counters, platform::Socket socket,
                  const platform::IpAddress& address, ConnectionMode mode, const char* status,
                  int statusCode, const char* message, const char* reason, RefusalReason counted) {
  counters->refused[counted].Add(1);
  // A record of its own signs the page. It is a Replay record whatever the
  // port, as those never write to the recording store: a refusal is not
  // recorded, and the loop never waits for the store's lock. Its client
  // queue is all it comes to own.
  Connection refusal;
  InitConnection(&refusal, Replay, context);
  int sent = 0;
  if (QueueErrorPage(&refusal, status, message, "") != 0) {
    sent = std::max(platform::Send(socket, refusal.toClient.bytes, refusal.toClient.length), 0);
  }
  // A refused client's page is bytes sent to a client like any other, an
  // admin client's excepted.
  if (mode != Admin) counters->clientBytes.Add(static_cast<std::uint64_t>(sent));
  FreeQueue(&refusal.toClient);
  RefusedRequest request;
  DropReceived(socket, &request);
  CloseSocket(socket);

  AccessRecord record;
  record.clientAddress = address;
  record.kind = mode == Fetch ? AccessKind::Fetch : AccessKind::Replay;
  record.status = sent > 0 ? statusCode : 0;
  record.bytesSent = sent;
  record.reason = reason;
  if (!request.method.empty()) {
    record.method = request.method.c_str();
    record.target = request.target.c_str();
  }
  // The admin listener's clients are no traffic of the proxy's.
  if (context->accessLog != nullptr && mode != Admin) context->accessLog->Log(record);
}

void RefuseNotAdmitted(const ProxyContext* context, LoopCounters* counters, platform::Socket socket,
                       const platform::IpAddress& address, ConnectionMode mode) {
  RefuseClient(context, counters, socket, address, mode, StatusForbidden, 403, DeniedMessage,
               "refused", RefusedNotAdmitted);
}

}  // namespace

platform::Socket Listeners::AcceptFrom(platform::Socket listener, AcceptedClient* client) {
  platform::SocketAddress peer;
  client->socket = platform::Accept(listener, &peer);
  client->address = peer.address.Unmapped();
  return client->socket;
}

// Descriptors ran out while a client waits: the spare descriptor makes room
// to take it, refuse it and close it again. False when the loop is to pause.
bool Listeners::RefuseOverDescriptorLimit(platform::Socket listener, ConnectionMode mode,
                                          int error) {
  const ProxySettings& settings = *context_->settings;
  if (!outOfDescriptors_) {
    outOfDescriptors_ = true;
    counters_.descriptorEpisodes.Add(1);
    LogMessage("Out of descriptors (errno = %d): new connections are refused until some close",
               error);
  }
  if (!ReleaseSpare()) {
    return false;
  }
  AcceptedClient client;
  if (AcceptFrom(listener, &client) != platform::NoSocket) {
    counters_.accepted[MetricsPortOf(mode)].Add(1);
    if (!ClientAdmitted(settings, client.address)) {
      RefuseNotAdmitted(context_, &counters_, client.socket, client.address, mode);
    } else {
      RefuseClient(context_, &counters_, client.socket, client.address, mode,
                   StatusServiceUnavailable, 503, OutOfConnectionsMessage, "no-descriptors",
                   RefusedNoDescriptors);
    }
  }
  // Another thread may have taken the room in between; the next step tries
  // again.
  TakeSpare();
  return client.socket != platform::NoSocket;
}

// One accept on a readable listener. False when the loop is to pause before
// it waits again: the client still waits and cannot be taken now.
bool Listeners::AcceptClient(platform::Socket listener, ConnectionMode mode,
                             AcceptedClient* client) {
  if (AcceptFrom(listener, client) != platform::NoSocket) {
    outOfDescriptors_ = false;
    return true;
  }
  int error = platform::LastError();
  if (error == EMFILE || error == ENFILE) {
    return RefuseOverDescriptorLimit(listener, mode, error);
  }
  // Without kernel memory the client stays queued as well; any other error
  // was that client's own (it reset, say) and took it off the queue.
  return error != ENOBUFS && error != ENOMEM;
}

// Admits an accepted client (proxy/listeners.h) and hands its connection to
// a worker in the given mode.
void Listeners::ServeAccepted(const AcceptedClient& client, ConnectionMode mode) {
  counters_.accepted[MetricsPortOf(mode)].Add(1);
  if (!ClientAdmitted(*context_->settings, client.address)) {
    RefuseNotAdmitted(context_, &counters_, client.socket, client.address, mode);
    return;
  }
  if (engine_->LiveConnections() >= connectionLimit_.load()) {
    RefuseClient(context_, &counters_, client.socket, client.address, mode,
                 StatusServiceUnavailable, 503, OutOfConnectionsMessage, "over-capacity",
                 RefusedOverCapacity);
    return;
  }
  auto* connection = new (std::nothrow) Connection;
  if (connection == nullptr) {
    // Nobody could serve it; the client sees its connection closed.
    CloseSocket(client.socket);
    return;
  }
  InitConnection(connection, mode, context_);
  // Responses go out in whole pieces; without this each small one would
  // wait for the client's delayed acknowledgement of the one before.
  platform::SetNoDelay(client.socket);
  connection->clientSocket = client.socket;
  connection->clientAddress = client.address;
  counters_.handedOff[MetricsPortOf(mode)].Add(1);
  engine_->HandOff(connection);
}

Listeners::Listeners(const ProxyContext* context, Engine* engine)
    : context_(context), engine_(engine) {}

Listeners::~Listeners() {
  Close();
  platform::MutexLock hold(&guard_);
  if (waker_ != nullptr) platform::DestroyWaker(waker_);
  waker_ = nullptr;
}

int Listeners::Start() {
  bool started;
  {
    platform::MutexLock hold(&guard_);
    if (waker_ == nullptr) {
      waker_ = platform::CreateWaker();
    }
    started = StartLocked();
  }
  // Refused for a stop: the stop closes the table itself, and clearing it
  // here as well would touch it from two threads at once.
  if (!started && !stopBegun.load()) {
    ClearRecordingsAfterFailure();
  }
  return started ? 1 : 0;
}

int Listeners::AcceptStep() {
  platform::SocketWait waits[3];
  int count = 2;
  platform::Waker* waker = nullptr;
  switch (BeginAcceptWait(waits, &count, &waker)) {
    case AcceptStart::Wait:
      break;
    case AcceptStart::Closing:
      return 1;
    case AcceptStart::Stopped:
      return 0;
    case AcceptStart::ReopenFailed:
      ClearRecordingsAfterFailure();
      platform::SleepMilliseconds(ListenerRetryMilliseconds);
      return 0;
  }
  for (int i = 0; i < count; ++i) waits[i].wantRead = true;

  // Errors of the wait and of accept are passed over: the loop goes on, after
  // a pause when a client waits that cannot be taken now.
  const ConnectionMode modes[3] = {Fetch, Replay, Admin};
  AcceptedClient accepted[3];
  bool pause = false;
  if (platform::WaitSockets(waits, count, AcceptWaitMilliseconds, waker) > 0) {
    for (int i = 0; i < count; ++i) {
      if (waits[i].readable && !AcceptClient(waits[i].socket, modes[i], &accepted[i])) {
        pause = true;
      }
    }
  }
  if (pause) {
    // Still marked in progress, so that a stop wakes this wait too.
    platform::WaitSockets(nullptr, 0, OutOfDescriptorsPauseMilliseconds, waker);
  }
  {
    platform::MutexLock hold(&guard_);
    acceptInProgress_ = false;
    acceptEnded_.SignalAll();
  }
  // The fetch listener's client first.
  for (int i = 0; i < count; ++i) {
    if (accepted[i].socket != platform::NoSocket) {
      ServeAccepted(accepted[i], modes[i]);
    }
  }
  return 1;
}

int Listeners::Close() {
  // The stop: see base/stop.h.
  {
    platform::MutexLock hold(&guard_);
    closing_ = true;
    if (acceptInProgress_ && waker_ != nullptr) {
      platform::Wake(waker_);
    }
    while (acceptInProgress_) {
      acceptEnded_.Wait(&guard_);
    }
    CloseListenersLocked();
    closing_ = false;
  }
  return 1;
}

bool Listeners::Serving() const {
  platform::MutexLock hold(&guard_);
  return !closing_ && fetchListener_ != platform::NoSocket && replayListener_ != platform::NoSocket;
}

int Listeners::LiveConnections() const {
  return engine_->LiveConnections();
}

int StartJanitor() {
  if (!platform::StartDetachedThread(Janitor, nullptr)) {
    LogMessage("Unable to create thread");
  }
  return 1;
}

int DerivedConnectionLimit(std::int64_t descriptorLimit) {
  if (descriptorLimit < 0) {
    descriptorLimit = AssumedDescriptorLimit;
  }
  std::int64_t limit = (descriptorLimit - ReservedDescriptors) / DescriptorsPerConnection;
  return static_cast<int>(std::clamp<std::int64_t>(limit, 1, MaximumConnectionLimit));
}

bool IsOwnListeningAddress(const platform::SocketAddress& target) {
  if (target.port != proxySettings.fetchPort && target.port != proxySettings.replayPort) {
    return false;
  }
  platform::IpAddress address = target.address.Unmapped();
  // A connect to the unspecified address reaches this machine.
  if (address.IsUnspecified()) return true;
  const platform::IpAddress& bound = proxySettings.bindAddress;
  if (bound.family != platform::IpFamily::None && !bound.IsUnspecified()) {
    return address == bound.Unmapped();
  }
  // Every IPv4 address alone: an IPv6 target is somebody else.
  if (bound.family == platform::IpFamily::V4 && address.family == platform::IpFamily::V6) {
    return false;
  }
  return platform::IsLocalAddress(address);
}

}  // namespace inetproxy
