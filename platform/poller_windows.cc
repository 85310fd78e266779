// The poller on WSAPoll. The poller keeps the array WSAPoll takes: the waker
// first, then every socket that asks for something, each with its tag in a
// parallel array; a map from socket to registration finds an entry, so that
// adding, changing and removing one are O(1) (a removed entry takes the
// last one's place). A socket registered with no interest is kept out of the
// array, as WSAPoll reports errors and hang-ups whatever is asked.
//
// WSAPoll reports a refused non-blocking connect only from Windows 10 2004
// on; older systems never report it, and a loop that connects there needs a
// time limit on the connect of its own.
//
// The waker is net.h's, as WaitSockets uses it: a UDP socket on the loopback
// interface connected to itself. A wake is a datagram it sends itself, which
// makes it readable for WSAPoll; the wait reads every datagram back.
#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <unordered_map>
#include <vector>

#include "platform/error_windows.h"
#include "platform/poller.h"
#include "platform/process.h"
#include "platform/waker_internal.h"

namespace inetproxy::platform {
namespace {

struct Registration {
  int index = -1;  // the entry in the polled array; -1 while asking for nothing
  unsigned interest = NoInterest;
  void* tag = nullptr;
};

short PollEvents(unsigned interest) {
  short events = 0;
  if ((interest & ReadInterest) != 0) events |= POLLRDNORM;
  if ((interest & WriteInterest) != 0) events |= POLLWRNORM;
  return events;
}

SOCKET Native(Socket socket) {
  return static_cast<SOCKET>(socket);
}

}  // namespace

struct Poller::State {
  Waker* waker = nullptr;
  std::vector<WSAPOLLFD> entries;  // [0] is the waker
  std::vector<void*> tags;         // tags[i] goes with entries[i]
  std::unordered_map<SOCKET, Registration> registrations;
  // Where the next wait starts looking, so that when more sockets are ready
  // than a wait may report, the ones left out come first next time.
  std::size_t nextFirst = 0;

  ~State() { DestroyWaker(waker); }

  // Appends an entry for the registration; false (ENOMEM) when no room.
  bool AddEntry(SOCKET socket, Registration* registration) {
    try {
      entries.reserve(entries.size() + 1);
      tags.reserve(tags.size() + 1);
    } catch (const std::bad_alloc&) {
      SetLastError(ENOMEM);
      return false;
    }
    registration->index = static_cast<int>(entries.size());
    entries.push_back(WSAPOLLFD{socket, PollEvents(registration->interest), 0});
    tags.push_back(registration->tag);
    return true;
  }

  // Takes the registration's entry out: the last entry moves into its place.
  void RemoveEntry(Registration* registration) {
    auto index = static_cast<std::size_t>(registration->index);
    std::size_t last = entries.size() - 1;
    if (index != last) {
      entries[index] = entries[last];
      tags[index] = tags[last];
      // Every entry has its registration: they are added and removed together.
      registrations.find(entries[index].fd)->second.index = static_cast<int>(index);
    }
    entries.pop_back();
    tags.pop_back();
    registration->index = -1;
  }
};

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}

Poller::~Poller() = default;

std::unique_ptr<Poller> Poller::Create() {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (state == nullptr) {
    SetLastError(ENOMEM);
    return nullptr;
  }
  state->waker = CreateWaker();
  if (state->waker == nullptr) return nullptr;
  try {
    state->entries.push_back(
        WSAPOLLFD{static_cast<SOCKET>(WakerSocket(state->waker)), POLLRDNORM, 0});
    state->tags.push_back(nullptr);
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return nullptr;
  }
  std::unique_ptr<Poller> poller(new (std::nothrow) Poller(std::move(state)));
  if (poller == nullptr) SetLastError(ENOMEM);
  return poller;
}

bool Poller::Add(Socket socket, unsigned interest, void* tag) {
  if (socket == NoSocket) {
    SetLastError(EBADF);
    return false;
  }
  SOCKET native = Native(socket);
  Registration* registration = nullptr;
  try {
    auto [where, inserted] = state_->registrations.try_emplace(native);
    if (!inserted) {
      SetLastError(EEXIST);
      return false;
    }
    registration = &where->second;
  } catch (const std::bad_alloc&) {
    SetLastError(ENOMEM);
    return false;
  }
  registration->interest = interest;
  registration->tag = tag;
  if (interest != NoInterest && !state_->AddEntry(native, registration)) {
    state_->registrations.erase(native);
    return false;
  }
  return true;
}

bool Poller::Modify(Socket socket, unsigned interest, void* tag) {
  auto found = state_->registrations.find(Native(socket));
  if (found == state_->registrations.end()) {
    SetLastError(ENOENT);
    return false;
  }
  Registration* registration = &found->second;
  unsigned previous = registration->interest;
  registration->interest = interest;
  registration->tag = tag;
  if (previous == NoInterest && interest != NoInterest) {
    if (!state_->AddEntry(found->first, registration)) {
      registration->interest = previous;
      return false;
    }
  } else if (previous != NoInterest && interest == NoInterest) {
    state_->RemoveEntry(registration);
  } else if (interest != NoInterest) {
    auto index = static_cast<std::size_t>(registration->index);
    state_->entries[index].events = PollEvents(interest);
    state_->tags[index] = tag;
  }
  return true;
}

void Poller::Remove(Socket socket) {
  auto found = state_->registrations.find(Native(socket));
  if (found == state_->registrations.end()) return;
  if (found->second.index >= 0) state_->RemoveEntry(&found->second);
  state_->registrations.erase(found);
}

int Poller::Wait(PollEvent* events, int capacity, int timeoutMilliseconds) {
  if (capacity <= 0 || events == nullptr) {
    SetLastError(EINVAL);
    return -1;
  }
  std::vector<WSAPOLLFD>& entries = state_->entries;
  int result = WSAPoll(entries.data(), static_cast<ULONG>(entries.size()),
                       timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
  if (result < 0) return SetLastErrorFromSockets() == EINTR ? 0 : -1;
  if (result == 0) return 0;

  if (entries[0].revents != 0) TakeWakes(state_->waker);
  int count = 0;
  std::size_t sockets = entries.size() - 1;
  for (std::size_t step = 0; step < sockets; ++step) {
    std::size_t index = 1 + (state_->nextFirst + step) % sockets;
    short found = entries[index].revents;
    if (found == 0) continue;
    if (count == capacity) {
      state_->nextFirst = (state_->nextFirst + step) % sockets;
      return count;
    }
    bool trouble = (found & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    PollEvent& out = events[count++];
    out.tag = state_->tags[index];
    out.readable = (found & POLLRDNORM) != 0 || trouble;
    out.writable =
        (entries[index].events & POLLWRNORM) != 0 && ((found & POLLWRNORM) != 0 || trouble);
  }
  return count;
}

void Poller::Wake() {
  platform::Wake(state_->waker);
}

}  // namespace inetproxy::platform
