// The workers and their hand-off.
#include "proxy/engine.h"

#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/event_loop.h"
#include "base/events.h"
#include "base/work_pool.h"
#include "platform/mutex.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/thread_annotations.h"
#include "proxy/listeners.h"
#include "proxy/live_connection.h"
#include "proxy/settings.h"

namespace inetproxy {
namespace {

struct Worker {
  std::unique_ptr<EventLoop> loop;
  // The loop's thread alone: its connections, by address.
  std::unordered_map<LiveConnection*, std::unique_ptr<LiveConnection>> live;
  platform::Thread thread;
  // Its connections' receive buffer (LoopServices::receiveBuffer).
  char receiveBuffer[RelayReceiveSize + 1] = {};
};

// Made once by StartWorkers and never freed: a connection's late task (a
// lookup's result) may still reach a loop while the process ends.
struct Engine {
  std::vector<Worker*> workers;
  WorkPool* pool = nullptr;
  std::atomic<unsigned> next{0};
};

platform::Mutex engineGuard;
Engine* engine GUARDED_BY(engineGuard) = nullptr;

// Set once, under the guard, when the engine is complete; read without it by
// the hand-off, which the acceptor calls only after the start.
std::atomic<Engine*> started{nullptr};

void RunWorker(void* argument) {
  Worker* worker = static_cast<Worker*>(argument);
  worker->loop->Run();
}

void Adopt(Worker* worker, Connection* connection) {
  LoopServices services;
  services.loop = worker->loop.get();
  services.pool = started.load()->pool;
  services.receiveBuffer = worker->receiveBuffer;
  auto live = std::make_unique<LiveConnection>(services, connection,
                                               [worker, connection](LiveConnection* done) {
                                                 worker->live.erase(done);
                                                 delete connection;
                                                 // Last: the acceptor may now admit another
                                                 // connection in its place.
                                                 ConnectionEnded();
                                               });
  LiveConnection* raw = live.get();
  worker->live.emplace(raw, std::move(live));
  raw->Begin();
}

}  // namespace

int StartWorkers() {
  platform::MutexLock hold(&engineGuard);
  if (engine != nullptr) return 1;
  if (proxySettings.workerCount == 0) {
    proxySettings.workerCount = DerivedWorkerCount(std::thread::hardware_concurrency());
  }
  const int count = proxySettings.workerCount;
  auto* made = new (std::nothrow) Engine;
  if (made == nullptr) {
    LogMessage("Unable to create thread");
    return 0;
  }
  made->pool = new WorkPool(WorkerPoolThreads);
  for (int i = 0; i < count; ++i) {
    auto* worker = new Worker;
    worker->loop = EventLoop::Create();
    if (worker->loop == nullptr) {
      LogMessage("Unable to create an event loop (errno = %d)", platform::LastError());
      delete worker;
      break;
    }
    if (!worker->thread.Start(RunWorker, worker)) {
      LogMessage("Unable to create thread");
      delete worker;
      break;
    }
    made->workers.push_back(worker);
  }
  if (made->workers.empty()) return 0;
  engine = made;
  started.store(made);
  return 1;
}

void HandOffConnection(Connection* connection) {
  Engine* current = started.load();
  if (current == nullptr) {
    DestroyConnection(connection);
    delete connection;
    ConnectionEnded();
    return;
  }
  unsigned turn = current->next.fetch_add(1, std::memory_order_relaxed);
  Worker* worker = current->workers[turn % current->workers.size()];
  worker->loop->Post([worker, connection] { Adopt(worker, connection); });
}

void StopWorkers() {
  Engine* current = started.load();
  if (current == nullptr) return;
  for (Worker* worker : current->workers) {
    worker->loop->Post([worker] {
      for (auto& [raw, live] : worker->live) live->Stop();
      worker->loop->Quit();
    });
  }
  for (Worker* worker : current->workers) worker->thread.Join();
  // A lookup under way may still hold a pool thread for seconds: nobody
  // waits for it, and what it delivers goes to a loop that runs no more.
  current->pool->Detach();
}

int WorkerCount() {
  Engine* current = started.load();
  return current == nullptr ? 0 : static_cast<int>(current->workers.size());
}

}  // namespace inetproxy
