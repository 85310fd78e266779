// The poller on epoll. The kernel's registrations carry the descriptor; the
// tag and the interest live in a table indexed by descriptor, so that a
// registration with no interest can leave the epoll set altogether: epoll
// always reports errors and hang-ups, and a hung-up socket that asks for
// nothing would otherwise end every wait at once.
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/poller.h"
#include "platform/waker_internal.h"

namespace inetproxy::platform {
namespace {

// The epoll data of the waker: no socket descriptor is negative.
constexpr int WakerData = -1;

struct Registration {
  bool registered = false;
  unsigned interest = NoInterest;
  void* tag = nullptr;
};

std::uint32_t EpollEvents(unsigned interest) {
  std::uint32_t events = 0;
  if ((interest & ReadInterest) != 0) events |= EPOLLIN;
  if ((interest & WriteInterest) != 0) events |= EPOLLOUT;
  return events;
}

// One epoll_ctl for a descriptor; false with errno set.
bool Control(int epollFd, int operation, int fd, std::uint32_t events, int data) {
  epoll_event event{};
  event.events = events;
  event.data.fd = data;
  return epoll_ctl(epollFd, operation, fd, &event) == 0;
}

// A descriptor this poller can register: a valid socket number that fits int.
bool Usable(Socket socket) {
  return socket >= 0 && socket <= INT32_MAX;
}

}  // namespace

struct Poller::State {
  int epollFd = -1;
  Waker* waker = nullptr;
  std::vector<Registration> registrations;  // indexed by descriptor
  std::vector<epoll_event> found;           // Wait's buffer, kept between waits

  ~State() {
    DestroyWaker(waker);
    if (epollFd >= 0) close(epollFd);
  }

  Registration* Find(Socket socket) {
    if (!Usable(socket) || static_cast<std::size_t>(socket) >= registrations.size()) return nullptr;
    Registration* registration = &registrations[static_cast<std::size_t>(socket)];
    return registration->registered ? registration : nullptr;
  }
};

Poller::Poller(std::unique_ptr<State> state) : state_(std::move(state)) {}

Poller::~Poller() = default;

std::unique_ptr<Poller> Poller::Create() {
  std::unique_ptr<State> state(new (std::nothrow) State);
  if (state == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  state->epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (state->epollFd < 0) return nullptr;
  state->waker = CreateWaker();
  if (state->waker == nullptr) return nullptr;
  if (!Control(state->epollFd, EPOLL_CTL_ADD, static_cast<int>(WakerSocket(state->waker)), EPOLLIN,
               WakerData)) {
    return nullptr;
  }
  std::unique_ptr<Poller> poller(new (std::nothrow) Poller(std::move(state)));
  if (poller == nullptr) errno = ENOMEM;
  return poller;
}

bool Poller::Add(Socket socket, unsigned interest, void* tag) {
  if (!Usable(socket)) {
    errno = EBADF;
    return false;
  }
  if (state_->Find(socket) != nullptr) {
    errno = EEXIST;
    return false;
  }
  auto index = static_cast<std::size_t>(socket);
  if (index >= state_->registrations.size()) {
    try {
      state_->registrations.resize(index + 1);
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return false;
    }
  }
  int fd = static_cast<int>(socket);
  if (interest != NoInterest &&
      !Control(state_->epollFd, EPOLL_CTL_ADD, fd, EpollEvents(interest), fd)) {
    return false;
  }
  state_->registrations[index] = Registration{true, interest, tag};
  return true;
}

bool Poller::Modify(Socket socket, unsigned interest, void* tag) {
  Registration* registration = state_->Find(socket);
  if (registration == nullptr) {
    errno = ENOENT;
    return false;
  }
  int fd = static_cast<int>(socket);
  bool wasIn = registration->interest != NoInterest;
  bool staysIn = interest != NoInterest;
  // A change of tag alone is the table's business; the kernel sees only
  // changes of interest.
  if (registration->interest != interest) {
    bool changed = true;
    if (wasIn && staysIn) {
      changed = Control(state_->epollFd, EPOLL_CTL_MOD, fd, EpollEvents(interest), fd);
    } else if (staysIn) {
      changed = Control(state_->epollFd, EPOLL_CTL_ADD, fd, EpollEvents(interest), fd);
    } else {
      changed = Control(state_->epollFd, EPOLL_CTL_DEL, fd, 0, fd);
    }
    if (!changed) return false;
  }
  registration->interest = interest;
  registration->tag = tag;
  return true;
}

void Poller::Remove(Socket socket) {
  Registration* registration = state_->Find(socket);
  if (registration == nullptr) return;
  if (registration->interest != NoInterest) {
    // Fails only for a descriptor that was closed while registered, which
    // the kernel has dropped from the set already.
    int saved = errno;
    Control(state_->epollFd, EPOLL_CTL_DEL, static_cast<int>(socket), 0, 0);
    errno = saved;
  }
  *registration = Registration{};
}

int Poller::Wait(PollEvent* events, int capacity, int timeoutMilliseconds) {
  if (capacity <= 0 || events == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (state_->found.size() < static_cast<std::size_t>(capacity)) {
    try {
      state_->found.resize(static_cast<std::size_t>(capacity));
    } catch (const std::bad_alloc&) {
      errno = ENOMEM;
      return -1;
    }
  }
  int ready = epoll_wait(state_->epollFd, state_->found.data(), capacity,
                         timeoutMilliseconds < 0 ? -1 : timeoutMilliseconds);
  if (ready < 0) return errno == EINTR ? 0 : -1;
  int count = 0;
  for (int i = 0; i < ready; ++i) {
    const epoll_event& event = state_->found[static_cast<std::size_t>(i)];
    if (event.data.fd == WakerData) {
      TakeWakes(state_->waker);
      continue;
    }
    const Registration* registration = state_->Find(event.data.fd);
    // The set and the table change together on this thread, so every
    // reported descriptor has its registration; the check keeps a contract
    // breach (a socket closed while registered) from reading a stale one.
    if (registration == nullptr || registration->interest == NoInterest) continue;
    bool trouble = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    PollEvent& out = events[count++];
    out.tag = registration->tag;
    out.readable = (event.events & EPOLLIN) != 0 || trouble;
    out.writable = (registration->interest & WriteInterest) != 0 &&
                   ((event.events & EPOLLOUT) != 0 || trouble);
  }
  return count;
}

void Poller::Wake() {
  platform::Wake(state_->waker);
}

}  // namespace inetproxy::platform
