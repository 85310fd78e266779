// The workers and their hand-off.
#include "proxy/engine.h"

#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/events.h"
#include "base/work_pool.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "proxy/live_connection.h"
#include "proxy/origin_pool.h"
#include "proxy/proxy_context.h"
#include "proxy/settings.h"

namespace inetproxy {
namespace {

struct Worker {
  std::unique_ptr<EventLoop> loop;
  // The loop's thread alone: its connections, by address.
  std::unordered_map<LiveConnection*, std::unique_ptr<LiveConnection>> live;
  // The loop's thread alone: its idle server connections.
  std::unique_ptr<OriginPool> originPool;
  platform::Thread thread;
  // Its connections' receive buffer (LoopServices::receiveBuffer).
  char receiveBuffer[RelayReceiveSize + 1] = {};
  // Written by the loop's thread alone (proxy/metrics.h).
  LoopCounters counters;
};

void RunWorker(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  worker->loop->Run();
}

}  // namespace

struct Engine::State {
  std::vector<std::unique_ptr<Worker>> workers;
  std::unique_ptr<WorkPool> pool;
  std::atomic<unsigned> next{0};
};

namespace {

// The states of started engines whose objects are gone: kept to the process
// end, and reachable from here, for the late tasks and the stopped
// connections described in proxy/engine.h. The one mutable global of the
// engine; it only ever grows, by one entry per started engine (one per
// service start; a test may start a few).
struct Remains {
  platform::Mutex guard;
  std::vector<std::unique_ptr<Engine::State>> states GUARDED_BY(guard);
};

Remains& ProcessRemains() {
  static Remains* remains = new Remains;
  return *remains;
}

}  // namespace

Engine::Engine(const ProxyContext* context) : context_(context) {}

Engine::~Engine() {
  Stop();
  platform::MutexLock hold(&guard_);
  if (state_ == nullptr) return;
  Remains& remains = ProcessRemains();
  platform::MutexLock keep(&remains.guard);
  remains.states.emplace_back(state_);
  state_ = nullptr;
}

int Engine::Start() {
  platform::MutexLock hold(&guard_);
  if (state_ != nullptr) return 1;
  int count = context_->settings->workerCount;
  if (count == 0) count = DerivedWorkerCount(std::thread::hardware_concurrency());
  auto made = std::unique_ptr<State>(new (std::nothrow) State);
  if (made == nullptr) {
    LogMessage("Unable to create thread");
    return 0;
  }
  made->pool = std::make_unique<WorkPool>(WorkerPoolThreads);
  OriginPoolLimits poolLimits;
  poolLimits.total = OriginPoolTotal(platform::RaiseDescriptorLimit(), count);
  for (int i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    worker->loop = EventLoop::Create(context_->clock);
    if (worker->loop == nullptr) {
      LogMessage("Unable to create an event loop (errno = %d)", platform::LastError());
      break;
    }
    worker->originPool = std::make_unique<OriginPool>(worker->loop.get(), poolLimits);
    if (!worker->thread.Start(RunWorker, worker.get())) {
      LogMessage("Unable to create thread");
      break;
    }
    made->workers.push_back(std::move(worker));
  }
  if (made->workers.empty()) return 0;
  state_ = made.release();
  started_.store(state_);
  return 1;
}

void Engine::HandOff(Connection* connection) {
  live_.fetch_add(1);
  State* state = started_.load();
  if (state == nullptr) {
    DestroyConnection(connection);
    delete connection;
    live_.fetch_sub(1);
    return;
  }
  unsigned turn = state->next.fetch_add(1, std::memory_order_relaxed);
  Worker* worker = state->workers[turn % state->workers.size()].get();
  LoopServices services;
  services.context = context_;
  services.loop = worker->loop.get();
  services.pool = state->pool.get();
  services.originPool = worker->originPool.get();
  services.receiveBuffer = worker->receiveBuffer;
  worker->loop->Post([this, worker, services, connection] {
    connection->counters = &worker->counters;
    auto live = std::make_unique<LiveConnection>(
        services, connection, [this, worker, connection](LiveConnection* done) {
          worker->live.erase(done);
          worker->counters.closed[MetricsPortOf(connection->mode)].Add(1);
          delete connection;
          // Last: the acceptor may now admit another
          // connection in its place.
          live_.fetch_sub(1);
        });
    LiveConnection* raw = live.get();
    worker->live.emplace(raw, std::move(live));
    raw->Begin();
  });
}

void Engine::Stop() {
  State* state = nullptr;
  {
    platform::MutexLock hold(&guard_);
    if (state_ == nullptr || stopped_) return;
    stopped_ = true;
    state = state_;
  }
  for (auto& each : state->workers) {
    Worker* worker = each.get();
    worker->loop->Post([worker] {
      for (auto& [raw, live] : worker->live) live->Stop();
      worker->originPool->CloseAll();
      worker->loop->Quit();
    });
  }
  for (auto& worker : state->workers) worker->thread.Join();
  // A lookup under way may still hold a pool thread for seconds: nobody
  // waits for it, and what it delivers goes to a loop that runs no more.
  state->pool->Detach();
}

void Engine::VisitCounters(const std::function<void(const LoopCounters&)>& visit) const {
  State* state = started_.load();
  if (state == nullptr) return;
  for (const auto& worker : state->workers) visit(worker->counters);
}

int Engine::WorkerCount() const {
  State* state = started_.load();
  return state == nullptr ? 0 : static_cast<int>(state->workers.size());
}

}  // namespace inetproxy
