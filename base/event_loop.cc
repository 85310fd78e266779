#include "base/event_loop.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/process.h"

namespace inetproxy {
namespace {

// Events taken from one wait. Readiness is level-triggered, so sockets left
// over are reported again by the next wait.
constexpr int EventsPerWait = 256;

// A watch's poller tag is its slot value: the record's index in the low
// half, the record's generation in the high half. A record's generation
// moves each time it is freed, so an event collected for a watch that
// stopped since, earlier in the same turn, no longer matches its record,
// even when another watch has taken the record meanwhile.
static_assert(sizeof(void*) >= sizeof(std::uint64_t), "a poller tag holds a watch's slot");

void* TagOf(std::uint64_t slot) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(slot));
}

std::uint64_t SlotOf(void* tag) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(tag));
}

std::uint32_t IndexOf(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot);
}

std::uint32_t GenerationOf(std::uint64_t slot) {
  return static_cast<std::uint32_t>(slot >> 32);
}

struct WatchRecord {
  SocketWatch* owner = nullptr;  // null while the record is free
  std::uint32_t generation = 0;
};

// A timer's heapIndex_ below -1 places it in the turn's batch of due timers:
// -2 is the batch's first entry, -3 its second, and so on.
int BatchMark(std::size_t position) {
  return -2 - static_cast<int>(position);
}

std::size_t BatchPosition(int mark) {
  return static_cast<std::size_t>(-2 - mark);
}

}  // namespace

// Everything but the posted tasks and the two atomics belongs to the loop's
// thread alone.
struct EventLoop::State {
  Clock clock;
  int clockSubscription = 0;
  std::unique_ptr<platform::Poller> poller;
  std::int64_t now = 0;
  bool inTurn = false;
  // Counts the waits; turnComplete: this turn's wait reported every ready
  // socket (it neither failed nor filled every slot).
  std::uint64_t turn = 1;
  bool turnComplete = false;
  std::atomic<bool> quit{false};
  std::atomic<std::thread::id> loopThread{};

  std::vector<WatchRecord> watches;
  std::vector<std::uint32_t> freeWatches;  // indexes of free records
  int watchCount = 0;
  int registrationsLeft = -1;  // RefuseRegistrationsAfter; negative: no limit
  std::vector<platform::PollEvent> events;

  // A binary min-heap on (deadline, arming order).
  std::vector<Timer*> heap;
  std::uint64_t nextOrder = 0;
  // The timers due in this turn, taken off the heap before the first runs;
  // an entry becomes null when its timer is disarmed, re-armed or destroyed
  // before its turn in the batch comes.
  std::vector<Timer*> due;

  // The watch or timer whose handler runs now; it is taken out of its owner
  // for the call (so that the handler may replace or destroy it safely) and
  // put back afterwards unless the owner went, stopped, or got a new one.
  SocketWatch* runningWatch = nullptr;
  Timer* runningTimer = nullptr;
  bool runningHandlerReplaced = false;

  platform::Mutex postMutex;
  std::vector<std::function<void()>> posted GUARDED_BY(postMutex);
  std::vector<std::function<void()>> running;  // the tasks of this turn's task phase

  bool TasksPending() {
    platform::MutexLock hold(&postMutex);
    return !posted.empty();
  }

  // --- the timer heap

  static bool Earlier(const Timer* a, const Timer* b) {
    if (a->deadline_ != b->deadline_) return a->deadline_ < b->deadline_;
    return a->order_ < b->order_;
  }

  void Place(std::size_t index, Timer* timer) {
    heap[index] = timer;
    timer->heapIndex_ = static_cast<int>(index);
  }

  void SiftUp(std::size_t index) {
    Timer* timer = heap[index];
    while (index > 0) {
      std::size_t parent = (index - 1) / 2;
      if (!Earlier(timer, heap[parent])) break;
      Place(index, heap[parent]);
      index = parent;
    }
    Place(index, timer);
  }

  void SiftDown(std::size_t index) {
    Timer* timer = heap[index];
    std::size_t size = heap.size();
    for (;;) {
      std::size_t child = 2 * index + 1;
      if (child >= size) break;
      if (child + 1 < size && Earlier(heap[child + 1], heap[child])) ++child;
      if (!Earlier(heap[child], timer)) break;
      Place(index, heap[child]);
      index = child;
    }
    Place(index, timer);
  }

  void Push(Timer* timer) {
    heap.push_back(timer);
    SiftUp(heap.size() - 1);
  }

  // Takes the timer at `index` off the heap; it is then not armed.
  void RemoveAt(std::size_t index) {
    Timer* timer = heap[index];
    Timer* last = heap.back();
    heap.pop_back();
    if (index < heap.size()) {
      Place(index, last);
      SiftDown(index);
      SiftUp(static_cast<std::size_t>(last->heapIndex_));
    }
    timer->heapIndex_ = -1;
  }

  // Disarms the timer wherever it waits: in the heap or in the turn's batch.
  void Take(Timer* timer) {
    if (timer->heapIndex_ >= 0) {
      RemoveAt(static_cast<std::size_t>(timer->heapIndex_));
    } else if (timer->heapIndex_ < -1) {
      due[BatchPosition(timer->heapIndex_)] = nullptr;
      timer->heapIndex_ = -1;
    }
  }

  // --- the phases of a turn

  // How long the wait may last: the caller's limit, shortened to the
  // nearest deadline, and no wait at all while tasks are pending.
  int WaitLimit(int timeoutMilliseconds) {
    int limit = timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds;
    if (limit == 0 || TasksPending()) return 0;
    if (heap.empty()) return limit;
    std::int64_t reading = clock.SteadyMilliseconds();
    std::int64_t untilDue = heap[0]->deadline_ - reading;
    // A manual clock moves only through Advance, which wakes the loop: a
    // timer not yet due needs no timed wait, which would only read the same
    // time again.
    if (untilDue > 0 && clock.IsManual()) return limit;
    untilDue = std::clamp<std::int64_t>(untilDue, 0, INT_MAX);
    return limit < 0 ? static_cast<int>(untilDue) : std::min(limit, static_cast<int>(untilDue));
  }

  // The watch an event names, or null for one of a watch gone since.
  SocketWatch* OwnerOf(const platform::PollEvent& event) {
    std::uint64_t slot = SlotOf(event.tag);
    std::uint32_t index = IndexOf(slot);
    if (index >= watches.size()) return nullptr;
    const WatchRecord& record = watches[index];
    if (record.generation != GenerationOf(slot)) return nullptr;
    return record.owner;
  }

  void RunWatches(int count) {
    // Every reported socket is marked before any handler runs, so that a
    // handler may ask any watch of the loop whether this wait reported it.
    for (int i = 0; i < count; ++i) {
      if (SocketWatch* watch = OwnerOf(events[static_cast<std::size_t>(i)])) {
        watch->reportedTurn_ = turn;
      }
    }
    for (int i = 0; i < count; ++i) {
      const platform::PollEvent& event = events[static_cast<std::size_t>(i)];
      std::uint64_t slot = SlotOf(event.tag);
      std::uint32_t index = IndexOf(slot);
      if (index >= watches.size()) continue;
      const WatchRecord& record = watches[index];
      if (record.owner == nullptr || record.generation != GenerationOf(slot)) continue;
      SocketWatch* watch = record.owner;
      if (!watch->handler_) continue;
      SocketWatch::Handler handler = std::move(watch->handler_);
      watch->handler_ = nullptr;
      runningWatch = watch;
      runningHandlerReplaced = false;
      handler(event.readable, event.writable);
      if (runningWatch == watch && !runningHandlerReplaced) watch->handler_ = std::move(handler);
      runningWatch = nullptr;
    }
  }

  // Runs the timers due at `now`, earliest first. The batch is taken off the
  // heap first, so that a timer armed by a handler for a time already past
  // waits for the next turn instead of keeping this one going.
  void RunTimers() {
    while (!heap.empty() && heap[0]->deadline_ <= now) {
      Timer* timer = heap[0];
      RemoveAt(0);
      timer->heapIndex_ = BatchMark(due.size());
      due.push_back(timer);
    }
    for (std::size_t i = 0; i < due.size(); ++i) {
      Timer* timer = due[i];
      if (timer == nullptr) continue;
      due[i] = nullptr;
      timer->heapIndex_ = -1;
      if (!timer->handler_) continue;
      std::function<void()> handler = std::move(timer->handler_);
      timer->handler_ = nullptr;
      runningTimer = timer;
      runningHandlerReplaced = false;
      handler();
      if (runningTimer == timer && !runningHandlerReplaced) timer->handler_ = std::move(handler);
      runningTimer = nullptr;
    }
    due.clear();
  }

  void RunTasks() {
    {
      platform::MutexLock hold(&postMutex);
      running.swap(posted);
    }
    // Indexes, not iterators: nothing appends to `running` meanwhile, but a
    // task may take a while and the vector is reused turn after turn.
    for (std::size_t i = 0; i < running.size(); ++i) running[i]();
    running.clear();
  }
};

EventLoop::EventLoop(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<EventLoop> EventLoop::Create(Clock clock) {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (state == nullptr) {
    platform::SetLastError(ENOMEM);
    return nullptr;
  }
  state->poller = platform::Poller::Create();
  if (state->poller == nullptr) return nullptr;
  state->events.resize(EventsPerWait);
  state->clock = clock;
  state->now = clock.SteadyMilliseconds();
  if (clock.IsManual()) {
    platform::Poller* poller = state->poller.get();
    state->clockSubscription = clock.Subscribe([poller] { poller->Wake(); });
  }
  std::unique_ptr<EventLoop> loop(new (std::nothrow) EventLoop(std::move(state)));
  if (loop == nullptr) platform::SetLastError(ENOMEM);
  return loop;
}

EventLoop::~EventLoop() {
  // First, so that no Advance wakes a poller that is going.
  state_->clock.Unsubscribe(state_->clockSubscription);
  // Watches and timers that outlive the loop forget it: their destructors
  // and Stop then have nothing to do.
  for (WatchRecord& record : state_->watches) {
    if (record.owner != nullptr) record.owner->loop_ = nullptr;
  }
  for (Timer* timer : state_->heap) {
    timer->loop_ = nullptr;
    timer->heapIndex_ = -1;
  }
  // The posted tasks are destroyed with the state, none run.
}

const Clock& EventLoop::clock() const {
  return state_->clock;
}

std::int64_t EventLoop::Now() const {
  return state_->now;
}

void EventLoop::Run() {
  do {
    RunOnce(-1);
  } while (!state_->quit.exchange(false));
}

void EventLoop::RunOnce(int timeoutMilliseconds) {
  State& state = *state_;
  state.loopThread.store(std::this_thread::get_id());
  int limit = state.WaitLimit(timeoutMilliseconds);
  int count = state.poller->Wait(state.events.data(), EventsPerWait, limit);
  ++state.turn;
  state.turnComplete = count >= 0 && count < EventsPerWait;
  // A failed wait (the system out of memory) reports no socket; the timers
  // and tasks still run, and the next turn waits again.
  if (count < 0) count = 0;
  state.now = state.clock.SteadyMilliseconds();
  state.inTurn = true;
  state.RunWatches(count);
  state.RunTimers();
  state.RunTasks();
  state.inTurn = false;
}

void EventLoop::Quit() {
  state_->quit.store(true);
  state_->poller->Wake();
}

void EventLoop::Post(std::function<void()> task) {
  bool first;
  {
    platform::MutexLock hold(&state_->postMutex);
    first = state_->posted.empty();
    state_->posted.push_back(std::move(task));
  }
  // A queue that held tasks already has its wake coming, or belongs to a
  // turn under way that will find them; the loop's own thread is that turn.
  if (first && !InLoopThread()) state_->poller->Wake();
}

void EventLoop::Wake() {
  state_->poller->Wake();
}

bool EventLoop::InLoopThread() const {
  return state_->loopThread.load() == std::this_thread::get_id();
}

int EventLoop::WatchCount() const {
  return state_->watchCount;
}

int EventLoop::ArmedTimerCount() const {
  auto inBatch = std::count_if(state_->due.begin(), state_->due.end(),
                               [](const Timer* timer) { return timer != nullptr; });
  return static_cast<int>(state_->heap.size()) + static_cast<int>(inBatch);
}

void EventLoop::RefuseRegistrationsAfter(int count) {
  state_->registrationsLeft = count < 0 ? -1 : count;
}

// --- SocketWatch

SocketWatch::~SocketWatch() {
  Stop();
}

bool SocketWatch::Start(EventLoop* loop, platform::Socket socket, unsigned interest,
                        Handler handler) {
  Stop();
  handler_ = std::move(handler);
  if (loop == nullptr || socket == platform::NoSocket) {
    platform::SetLastError(EINVAL);
    return false;
  }
  EventLoop::State& state = *loop->state_;
  std::uint32_t index;
  if (!state.freeWatches.empty()) {
    index = state.freeWatches.back();
    state.freeWatches.pop_back();
  } else {
    index = static_cast<std::uint32_t>(state.watches.size());
    state.watches.emplace_back();
    // Room for every record's index in the free list, so that Stop, which
    // cannot fail, never needs memory.
    state.freeWatches.reserve(state.watches.size());
  }
  WatchRecord& record = state.watches[index];
  slot_ = (static_cast<std::uint64_t>(record.generation) << 32) | index;
  bool refused = state.registrationsLeft == 0;
  if (refused) platform::SetLastError(ENOMEM);
  if (refused || !state.poller->Add(socket, interest, TagOf(slot_))) {
    ++record.generation;
    state.freeWatches.push_back(index);
    return false;
  }
  if (state.registrationsLeft > 0) --state.registrationsLeft;
  record.owner = this;
  ++state.watchCount;
  loop_ = loop;
  socket_ = socket;
  interest_ = interest;
  readAskedTurn_ = state.turn;
  reportedTurn_ = 0;
  return true;
}

bool SocketWatch::SetInterest(unsigned interest) {
  if (loop_ == nullptr) {
    platform::SetLastError(EINVAL);
    return false;
  }
  if (interest == interest_) return true;
  if (!loop_->state_->poller->Modify(socket_, interest, TagOf(slot_))) {
    int error = platform::LastError();
    Stop();
    platform::SetLastError(error);
    return false;
  }
  if ((interest & platform::ReadInterest) != 0 && (interest_ & platform::ReadInterest) == 0) {
    readAskedTurn_ = loop_->state_->turn;
  }
  interest_ = interest;
  return true;
}

bool SocketWatch::QuietForReading() const {
  if (loop_ == nullptr || (interest_ & platform::ReadInterest) == 0) return false;
  const EventLoop::State& state = *loop_->state_;
  return state.inTurn && state.turnComplete && readAskedTurn_ < state.turn &&
         reportedTurn_ != state.turn;
}

void SocketWatch::SetHandler(Handler handler) {
  handler_ = std::move(handler);
  if (loop_ != nullptr && loop_->state_->runningWatch == this) {
    loop_->state_->runningHandlerReplaced = true;
  }
}

void SocketWatch::Stop() {
  if (loop_ == nullptr) return;
  EventLoop::State& state = *loop_->state_;
  state.poller->Remove(socket_);
  WatchRecord& record = state.watches[IndexOf(slot_)];
  record.owner = nullptr;
  ++record.generation;
  // Needs no memory: Start made room for every record's index.
  state.freeWatches.push_back(IndexOf(slot_));
  --state.watchCount;
  if (state.runningWatch == this) state.runningWatch = nullptr;
  loop_ = nullptr;
  interest_ = platform::NoInterest;
}

// --- Timer

Timer::Timer(EventLoop* loop, std::function<void()> handler) {
  Bind(loop, std::move(handler));
}

Timer::~Timer() {
  if (loop_ == nullptr) return;
  loop_->state_->Take(this);
  if (loop_->state_->runningTimer == this) loop_->state_->runningTimer = nullptr;
}

void Timer::Bind(EventLoop* loop, std::function<void()> handler) {
  if (loop_ != nullptr && loop_->state_->runningTimer == this) {
    loop_->state_->runningHandlerReplaced = true;
  }
  if (loop_ != loop) Disarm();
  loop_ = loop;
  handler_ = std::move(handler);
}

void Timer::ArmAt(std::int64_t deadline) {
  if (loop_ == nullptr) return;
  EventLoop::State& state = *loop_->state_;
  if (heapIndex_ < -1) state.Take(this);
  deadline_ = deadline;
  order_ = state.nextOrder++;
  if (heapIndex_ >= 0) {
    state.SiftUp(static_cast<std::size_t>(heapIndex_));
    state.SiftDown(static_cast<std::size_t>(heapIndex_));
  } else {
    state.Push(this);
  }
}

void Timer::ArmIn(std::int64_t milliseconds) {
  if (loop_ == nullptr) return;
  const EventLoop::State& state = *loop_->state_;
  // Within a turn, from the turn's "now" that every handler shares; outside
  // one (setting up before Run, or between RunOnce calls), from the clock
  // itself, as the last turn's reading may be long past.
  std::int64_t from = state.inTurn ? state.now : state.clock.SteadyMilliseconds();
  ArmAt(from + milliseconds);
}

void Timer::Disarm() {
  if (loop_ == nullptr) return;
  loop_->state_->Take(this);
}

}  // namespace inetproxy
