// The park of finished threads, shared by the thread backends: a thread
// that has run its routine waits here a while for the next one instead of
// ending, so that a short connection costs a wake-up rather than a thread
// creation and the teardown of its stack (whose cross-processor TLB flushes
// dominate the cost of a small request on Linux).
//
// Owns: the queue of routines handed over and not yet taken; it lives as
// long as the process, as parked threads may still wait on it at the end.
// Threads: any thread may hand work over; RunThenPark is the body of every
// thread a backend starts.
// Failures: HandToParkedThread returns false when no parked thread is free
// (or no memory can be had), and the caller starts a thread of its own.
#pragma once

#include "platform/thread.h"

namespace inetproxy::platform {

struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

// Queues the routine for a parked thread and wakes one; false when every
// parked thread already has work coming.
bool HandToParkedThread(ThreadRoutine routine, void* argument);

// Runs `first`, then the routines handed over while this thread is parked,
// each with errno as it was before it; returns once no work came within
// the park time, or the park is full.
void RunThenPark(ThreadStart first);

}  // namespace inetproxy::platform
