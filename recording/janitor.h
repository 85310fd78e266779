// The janitor: once a second it removes Recordings completed more than their
// lifetime ago (the store's context: 60 seconds unless -e says otherwise)
// that nobody uses, and at the segment store's cap the oldest complete ones
// nobody uses: under the table lock it only takes them out of the table
// (which expires their stored recordings, whose space the store reuses),
// and after releasing the lock it lets the store tidy (holes, deletion of
// free segments beyond its spares), so that thousands of expiries a second
// never keep a fetch from starting, writing or releasing. It starts before
// the store is in service and ends after the first sweep that follows a
// stop.
//
// Threads: Janitor is a thread routine of its own; JanitorSweep may be called
// by tests on any thread.
// Failures: space the store cannot give back stays counted as held, and a
// segment that cannot be deleted stays until the stop removes the process's
// directory with it; a sweep that comes after the stop does nothing.
#pragma once

#include <cstdint>

namespace inetproxy {

// The thread routine (argument unused).
void Janitor(void* unused);

// One sweep at the given time; returns the number of Recordings removed.
int JanitorSweep(std::int64_t now);

}  // namespace inetproxy
