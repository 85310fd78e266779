#include "proxy/byte_queue.h"

#include <cstdlib>
#include <cstring>

namespace inetproxy {

bool AppendToQueue(ByteQueue* queue, const char* bytes, int n) {
  if (n < 0) {
    return false;
  }
  if (n == 0) {
    return true;
  }
  // Summed in 64 bits: 2147483647 queued bytes plus 1 arrive as 2147483648 and are refused, where
  // an int would overflow.
  if (!ReserveQueue(queue, std::int64_t{queue->length} + n)) {
    return false;
  }
  std::memcpy(queue->bytes + queue->length, bytes, static_cast<std::size_t>(n));
  queue->length += n;
  return true;
}

bool ReserveQueue(ByteQueue* queue, std::int64_t size) {
  if (queue->bytes != nullptr && queue->capacity >= size) {
    return true;
  }
  return ResizeQueue(queue, size);
}

bool ResizeQueue(ByteQueue* queue, std::int64_t size) {
  if (size < 1 || size < queue->length || size > LargestQueueStorage) {
    return false;
  }
  auto* resized =
      static_cast<char*>(queue->reallocate(queue->bytes, static_cast<std::size_t>(size)));
  if (resized == nullptr) {
    return false;
  }
  queue->bytes = resized;
  queue->capacity = static_cast<std::int32_t>(size);
  return true;
}

void DropFront(ByteQueue* queue, std::int32_t count) {
  // An empty queue may have no storage at all to move within.
  if (count == 0) {
    return;
  }
  // The ranges may overlap, which memcpy forbids: dropping 3 of 10 bytes moves bytes 3 to 9 onto 0
  // to 6.
  std::memmove(queue->bytes, queue->bytes + count, static_cast<std::size_t>(queue->length - count));
  queue->length -= count;
}

void FreeQueue(ByteQueue* queue) {
  std::free(queue->bytes);
  queue->bytes = nullptr;
  queue->capacity = 0;
}

}  // namespace inetproxy
