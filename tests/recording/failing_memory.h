// A memory resource for the tests of the recording table's indexes: it
// fails one chosen allocation with std::bad_alloc and otherwise hands out
// ordinary memory, so that an index's no-memory path runs on request.
//
// Owns: nothing; the memory it hands out comes from new/delete.
// Threads: the thread of the test.
// Failures: the chosen allocation throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

namespace inetproxy::testing {

class FailingMemory : public std::pmr::memory_resource {
 public:
  // Fails the n-th allocation from now on (1 for the next one).
  void FailAllocation(int n) { failIn = n; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (failIn > 0 && --failIn == 0) throw std::bad_alloc();
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* memory, std::size_t bytes, std::size_t alignment) override {
    std::pmr::new_delete_resource()->deallocate(memory, bytes, alignment);
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  int failIn = 0;
};

}  // namespace inetproxy::testing
