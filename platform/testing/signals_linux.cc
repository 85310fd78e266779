/*
 * Stop and reopen signals go to the whole process, while interruptions come from a helper thread
 * that signals one target thread until it is told to stop and joined.
 */
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "platform/testing/signals.h"

namespace inetproxy::testing {

struct Interrupter {
  pthread_t target;
  std::atomic<bool> stop{false};
  int sent = 0;  // written by the thread, read after join
  std::thread thread;
};

namespace {

// A real handler is needed: an ignored signal would not interrupt a blocking call.
void DoNothing(int) {}

}  // namespace

bool SendStopSignal(StopSignal signal) {
  int number = signal == StopSignal::Terminate   ? SIGTERM
               : signal == StopSignal::Interrupt ? SIGINT
                                                 : SIGHUP;
  return kill(getpid(), number) == 0;
}

bool SendReopenSignal() {
  return kill(getpid(), SIGUSR1) == 0;
}

void RaiseBrokenPipe() {
  pthread_kill(pthread_self(), SIGPIPE);
}

Interrupter* StartInterrupting(int intervalMs) {
  struct sigaction action {};
  action.sa_handler = DoNothing;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: interrupted calls fail with EINTR
  // Installed before the thread starts, since SIGUSR1 by default ends the process; this replaces
  // the handler process-wide.
  if (sigaction(SIGUSR1, &action, nullptr) != 0) return nullptr;
  auto* interrupter = new (std::nothrow) Interrupter;
  if (interrupter == nullptr) return nullptr;
  interrupter->target = pthread_self();
  interrupter->thread = std::thread([interrupter, intervalMs] {
    // The flag is checked only before each sleep, so a stop during a 50 ms sleep still sends and
    // counts one more signal.
    while (!interrupter->stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
      if (pthread_kill(interrupter->target, SIGUSR1) == 0) ++interrupter->sent;
    }
  });
  return interrupter;
}

int StopInterrupting(Interrupter* interrupter) {
  if (interrupter == nullptr) return 0;
  interrupter->stop.store(true);
  // Joining first makes reading the plain int and the delete free of races.
  interrupter->thread.join();
  int sent = interrupter->sent;
  delete interrupter;
  return sent;
}

}  // namespace inetproxy::testing
