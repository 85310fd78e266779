#include "proxy/byte_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace inetproxy {
namespace {

// Copies exactly length bytes, as the queue has no terminator. Not for use after FreeQueue, which
// leaves the length standing over a null pointer.
std::string Bytes(const ByteQueue& queue) {
  return std::string(queue.bytes, static_cast<std::size_t>(queue.length));
}

// Every size asked of the allocation seam, and whether it gives any.
std::vector<std::size_t> asked;
bool refuse = false;
// A refusal returns null without touching the old block, as a failing realloc does, so the queue's
// storage stays valid.
void* NoteAndAllocate(void* memory, std::size_t size) {
  asked.push_back(size);
  return refuse ? nullptr : std::realloc(memory, size);
}

class ByteQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asked.clear();
    refuse = false;
    queue.reallocate = NoteAndAllocate;
  }
  void TearDown() override { FreeQueue(&queue); }

  ByteQueue queue;
};

TEST_F(ByteQueueTest, GrowsByExactFit) {
  EXPECT_TRUE(AppendToQueue(&queue, "abc", 3));
  EXPECT_EQ(queue.capacity, 3);
  EXPECT_TRUE(AppendToQueue(&queue, "defg", 4));
  EXPECT_EQ(queue.capacity, 7);
  EXPECT_EQ(Bytes(queue), "abcdefg");

  EXPECT_TRUE(ReserveQueue(&queue, 10));
  EXPECT_EQ(queue.capacity, 10);
  EXPECT_TRUE(ReserveQueue(&queue, 5)) << "enough storage already";
  EXPECT_TRUE(AppendToQueue(&queue, "h", 1));
  EXPECT_EQ(queue.capacity, 10) << "the room was there";
  EXPECT_TRUE(ResizeQueue(&queue, 9)) << "exact, also downwards";
  EXPECT_EQ(queue.capacity, 9);
  EXPECT_EQ(Bytes(queue), "abcdefgh");
  // Only four calls reached the allocator: 3, 3 + 4 = 7, then 10 and 9. Reserving 5 and appending
  // "h" fitted in the 10 bytes present.
  EXPECT_EQ(asked, (std::vector<std::size_t>{3, 7, 10, 9}));
}

TEST_F(ByteQueueTest, ZeroAndNegativeCountsAsTheServerQueueTakesThem) {
  EXPECT_TRUE(AppendToQueue(&queue, "", 0)) << "nothing to add is no failure";
  EXPECT_EQ(queue.bytes, nullptr) << "and asks for no storage";
  EXPECT_FALSE(AppendToQueue(&queue, "x", -1));
  EXPECT_EQ(queue.bytes, nullptr);
  ASSERT_TRUE(AppendToQueue(&queue, "ab", 2));
  EXPECT_TRUE(AppendToQueue(&queue, "x", 0));
  EXPECT_FALSE(AppendToQueue(&queue, "x", -5));
  EXPECT_EQ(Bytes(queue), "ab");
  EXPECT_EQ(queue.capacity, 2);
  // The one request is for "ab"; zero and negative counts ask for none.
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ByteQueueTest, FailedGrowthLeavesTheQueueAsItWas) {
  ASSERT_TRUE(AppendToQueue(&queue, "abc", 3));
  char* before = queue.bytes;
  refuse = true;
  struct Case {
    const char* name;
    bool (*grow)(ByteQueue*);
  };
  // With length and capacity both 3, each case has to leave the queue alone, whether it asks for
  // more, the same, less than the length or nothing.
  const Case cases[] = {
      {"append", [](ByteQueue* q) { return AppendToQueue(q, "defg", 4); }},
      {"reserve", [](ByteQueue* q) { return ReserveQueue(q, 4); }},
      {"resize up", [](ByteQueue* q) { return ResizeQueue(q, 100); }},
      {"resize down", [](ByteQueue* q) { return ResizeQueue(q, 3); }},
      {"below the length", [](ByteQueue* q) { return ResizeQueue(q, 2); }},
      {"no storage at all", [](ByteQueue* q) { return ResizeQueue(q, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.grow(&queue));
    EXPECT_EQ(queue.bytes, before);
    EXPECT_EQ(queue.length, 3);
    EXPECT_EQ(queue.capacity, 3);
    EXPECT_EQ(Bytes(queue), "abc");
  }

  FreeQueue(&queue);
  // FreeQueue keeps the length at 3, so it is cleared by hand to make a truly empty queue.
  queue.length = 0;
  EXPECT_FALSE(AppendToQueue(&queue, "abc", 3)) << "an empty queue stays without storage";
  EXPECT_EQ(queue.bytes, nullptr);
  EXPECT_EQ(queue.length, 0);
  EXPECT_EQ(queue.capacity, 0);
}

TEST_F(ByteQueueTest, NeverPassesTheLargestStorage) {
  // The length is set by hand: no test can afford 2 GiB. A refused size
  // never reaches the allocation; the largest one does.
  queue.length = static_cast<std::int32_t>(LargestQueueStorage - 2);
  refuse = true;
  // Adding 3 to a length 2 below the limit is one byte too many; the later append of 2 lands
  // exactly on the limit and is passed on.
  EXPECT_FALSE(AppendToQueue(&queue, "abc", 3));
  EXPECT_FALSE(ReserveQueue(&queue, LargestQueueStorage + 1));
  EXPECT_FALSE(ResizeQueue(&queue, LargestQueueStorage + 1));
  EXPECT_TRUE(asked.empty());
  EXPECT_FALSE(AppendToQueue(&queue, "ab", 2));
  EXPECT_EQ(asked, std::vector<std::size_t>{static_cast<std::size_t>(LargestQueueStorage)});
  EXPECT_EQ(queue.length, LargestQueueStorage - 2);
  EXPECT_EQ(queue.bytes, nullptr);
  queue.length = 0;
}

TEST_F(ByteQueueTest, DropFrontKeepsTheRestInOrderAtTheStart) {
  ASSERT_TRUE(AppendToQueue(&queue, "abcdefg", 7));
  char* storage = queue.bytes;
  DropFront(&queue, 3);
  EXPECT_EQ(Bytes(queue), "defg");
  EXPECT_EQ(queue.bytes, storage);
  EXPECT_EQ(queue.capacity, 7);
  DropFront(&queue, 0);
  EXPECT_EQ(Bytes(queue), "defg");
  DropFront(&queue, 4);
  EXPECT_EQ(queue.length, 0);
  EXPECT_EQ(queue.capacity, 7);

  // A queue that never had storage accepts a drop of nothing.
  ByteQueue empty;
  DropFront(&empty, 0);
  EXPECT_EQ(empty.length, 0);
}

TEST_F(ByteQueueTest, FreeReleasesTheStorageOnce) {
  ASSERT_TRUE(AppendToQueue(&queue, "abc", 3));
  FreeQueue(&queue);
  EXPECT_EQ(queue.bytes, nullptr);
  EXPECT_EQ(queue.capacity, 0);
  EXPECT_EQ(queue.length, 3) << "the length keeps its value";
  FreeQueue(&queue);
  EXPECT_EQ(queue.bytes, nullptr);
  queue.length = 0;
}

}  // namespace
}  // namespace inetproxy
