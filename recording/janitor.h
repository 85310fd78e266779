// The janitor: once a second it removes Recordings completed more than their
// lifetime ago (the store's context: 60 seconds unless -e says otherwise)
// that nobody uses: under the table lock it only takes them out
// of the table, and it deletes their files after releasing the lock, so that
// thousands of deletions a second never keep a fetch from opening, writing
// or releasing. It starts before the store is in service and ends after the
// first sweep that follows a stop.
//
// Threads: Janitor is a thread routine of its own; JanitorSweep may be called
// by tests on any thread.
// Failures: a file that cannot be deleted stays on disk until the stop
// removes the process's directory with it; a sweep under way when the stop
// comes deletes no more and leaves the rest to that removal.
#pragma once

#include <cstdint>

namespace inetproxy {

// The thread routine (argument unused).
void Janitor(void* unused);

// One sweep at the given time; returns the number of Recordings removed.
int JanitorSweep(std::int64_t now);

}  // namespace inetproxy
