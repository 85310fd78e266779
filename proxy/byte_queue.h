// The byte queue: bytes waiting to go to one peer, front first, in storage
// that grows by exact fit, so that a queue never holds more storage than its
// last growth asked for. Both queues of a connection are byte queues.
//
// Owns: a queue owns its storage, released by FreeQueue.
// Threads: one thread at a time; a connection's queues belong to the thread
// that owns the connection.
// Failures: false when the storage cannot be had or would pass
// LargestQueueStorage; the queue (storage, bytes, length and capacity) is then
// exactly as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace inetproxy {

// The allocation behind every growth of a queue. Never nullptr.
using ReallocateFunction = void* (*)(void* memory, std::size_t size);

struct ByteQueue {
  char* bytes = nullptr;      // the front is the first byte; none before the first growth
  std::int32_t length = 0;    // bytes queued
  std::int32_t capacity = 0;  // bytes of storage
  // Bytes at the end that may not be sent yet: a message head still being
  // framed. The sends take only the `length - held` bytes in front of them.
  std::int32_t held = 0;
  // What the queue grows with: std::realloc, unless a test makes growth fail
  // on purpose (a connection's queues take it from its context,
  // proxy/proxy_context.h). Storage is freed with std::free either way.
  ReallocateFunction reallocate = std::realloc;
};

// Lengths and capacities are 32-bit: no queue's storage passes this.
inline constexpr std::int64_t LargestQueueStorage = std::numeric_limits<std::int32_t>::max();

// Appends n bytes, growing the storage to exactly the new length when it is
// too small. n = 0 succeeds without touching anything; a negative n fails.
bool AppendToQueue(ByteQueue* queue, const char* bytes, int n);
// Makes sure of `size` bytes of storage (at least 1): when there is less, or
// none, the storage grows to exactly `size`.
bool ReserveQueue(ByteQueue* queue, std::int64_t size);
// Gives the queue exactly `size` bytes of storage, fewer or more than it has;
// refused (false) below its length or below 1.
bool ResizeQueue(ByteQueue* queue, std::int64_t size);
// Takes `count` bytes (0 to the length) off the front; the rest moves to the
// start of the storage, which keeps its size.
void DropFront(ByteQueue* queue, std::int32_t count);
// Frees the storage. The length is left as it was: nothing reads a freed
// queue's bytes, and a second call finds no storage and does nothing.
void FreeQueue(ByteQueue* queue);

}  // namespace inetproxy
