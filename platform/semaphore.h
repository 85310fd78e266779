// A binary semaphore: count 0 or 1, no owner, not recursive. A thread that
// waits for a count it already took waits for ever.
//
// Owns: the semaphore object between Create and Destroy.
// Threads: Wait and Post from any thread; Destroy only once nobody waits.
// Failures: Create returns nullptr; Wait and Post return false.
#pragma once

namespace inetproxy::platform {

struct Semaphore;

// A new semaphore with count 1 (free), or nullptr.
Semaphore* CreateBinarySemaphore();
// Takes the count, waiting without a time limit.
bool WaitSemaphore(Semaphore* semaphore);
// Gives the count back; false when it was not taken (the count stays 1).
bool PostSemaphore(Semaphore* semaphore);
void DestroySemaphore(Semaphore* semaphore);

}  // namespace inetproxy::platform
