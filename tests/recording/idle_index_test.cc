// The idle index on its own: when a node counts as expired, leaving and
// joining again, many nodes of one second, the order a sweep hands them
// back in, and what happens without memory. The nodes stand alone (no
// Recordings).
#include "recording/idle_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/recording/failing_memory.h"

namespace inetproxy {
namespace {

using testing::FailingMemory;

constexpr std::int64_t T = 1'700'000'000;
constexpr std::int64_t Lifetime = 60;

// Gives the node its order, as its owner does once, and joins it.
void Join(IdleIndex& index, IdleIndexLinks* node, std::int64_t second, std::uint64_t order) {
  node->order = order;
  JoinIdle(index, node, second);
}

struct Sweep {
  IdleIndex* index;
  std::vector<IdleIndexLinks*> taken;
};

// One sweep; the nodes in the order handed over. Each is left again as it
// comes, as the table's removal does, which must find it gone already.
std::vector<IdleIndexLinks*> Take(IdleIndex& index, std::int64_t now) {
  Sweep sweep{&index, {}};
  int count = TakeExpired(
      index, now, Lifetime,
      [](IdleIndexLinks* node, void* context) {
        auto* sweep = static_cast<Sweep*>(context);
        EXPECT_FALSE(node->joined);
        LeaveIdle(*sweep->index, node);
        sweep->taken.push_back(node);
      },
      &sweep);
  EXPECT_EQ(count, static_cast<int>(sweep.taken.size()));
  return sweep.taken;
}

using Nodes = std::vector<IdleIndexLinks*>;

TEST(IdleIndexTest, ANodeExpiresOnceIdleForMoreThanTheLifetime) {
  struct Case {
    std::int64_t now;
    bool taken;
  };
  const Case cases[] = {
      {T, false},         {T + 60, false},
      {T + 61, true},     {T - 1, false},  // the clock stepped back
      {T + 100000, true},
  };
  for (const Case& c : cases) {
    IdleIndexLinks node;
    IdleIndex index;
    Join(index, &node, T, 1);
    EXPECT_EQ(Take(index, c.now), c.taken ? Nodes{&node} : Nodes{}) << "at T+" << c.now - T;
    EXPECT_EQ(node.joined, !c.taken);
    if (!c.taken) {
      EXPECT_EQ(Take(index, T + 61), Nodes{&node}) << "kept, not lost";
    }
  }
}

TEST(IdleIndexTest, ANodeCountsFromTheSecondOfItsLatestJoin) {
  IdleIndexLinks node;
  IdleIndex index;
  Join(index, &node, T, 1);
  LeaveIdle(index, &node);
  EXPECT_FALSE(node.joined);
  EXPECT_EQ(Take(index, T + 61), Nodes{});
  Join(index, &node, T + 10, 1);
  EXPECT_EQ(Take(index, T + 70), Nodes{});
  EXPECT_EQ(Take(index, T + 71), Nodes{&node});

  // Joining under another second without leaving first moves the node;
  // joining under the same second again changes nothing.
  Join(index, &node, T, 1);
  Join(index, &node, T + 20, 1);
  Join(index, &node, T + 20, 1);
  EXPECT_EQ(index.seconds.size(), 1u);
  EXPECT_EQ(index.seconds.begin()->second.size(), 1u);
  EXPECT_EQ(Take(index, T + 61), Nodes{});
  EXPECT_EQ(Take(index, T + 81), Nodes{&node});
  EXPECT_TRUE(index.seconds.empty());
}

// Many nodes of one second leave in a random order, each taking the place
// of another in the second's array; the sweep takes exactly the rest.
TEST(IdleIndexTest, ManyNodesOfOneSecondLeaveInAnyOrder) {
  const int count = 1000;
  std::vector<IdleIndexLinks> nodes(count + 100);
  IdleIndex index;
  for (int i = 0; i < count; ++i) Join(index, &nodes[i], T, static_cast<std::uint64_t>(i));
  for (int i = count; i < count + 100; ++i) {
    Join(index, &nodes[i], T + 1, static_cast<std::uint64_t>(i));
  }
  std::vector<int> leaving;
  for (int i = 0; i < count; i += 3) leaving.push_back(i);
  std::shuffle(leaving.begin(), leaving.end(), std::mt19937(5));
  for (int i : leaving) LeaveIdle(index, &nodes[i]);

  Nodes expected;
  for (int i = count - 1; i >= 0; --i) {
    if (i % 3 != 0) expected.push_back(&nodes[i]);
  }
  EXPECT_EQ(Take(index, T + 61), expected);
  LeaveIdle(index, &nodes[1]);  // taken already: nothing happens
  EXPECT_EQ(Take(index, T + 62).size(), 100u);
  EXPECT_EQ(Take(index, T + 1000), Nodes{});
  EXPECT_TRUE(index.seconds.empty());
}

// Nodes of several seconds, joined in a scrambled order: a sweep hands
// back the expired ones, the highest order first, whatever their seconds.
TEST(IdleIndexTest, ASweepHandsBackTheHighestOrderFirst) {
  const int count = 40;
  std::vector<IdleIndexLinks> nodes(count);
  std::vector<int> joining(count);
  for (int i = 0; i < count; ++i) joining[i] = i;
  std::shuffle(joining.begin(), joining.end(), std::mt19937(3));
  IdleIndex index;
  // Node i has order i and became idle at T + (7i mod 5).
  for (int i : joining) Join(index, &nodes[i], T + (7 * i) % 5, static_cast<std::uint64_t>(i));
  Nodes expected;
  for (int i = count - 1; i >= 0; --i) {
    if ((7 * i) % 5 <= 2) expected.push_back(&nodes[i]);
  }
  EXPECT_EQ(Take(index, T + 63), expected);
}

// A node for which the index has no memory still joins, as a stray: it
// expires on time, in order among the others, and can leave.
TEST(IdleIndexTest, ANodeJoinsAsAStrayWhenTheIndexHasNoMemory) {
  struct Case {
    const char* name;
    bool secondExists;      // whether another node already made the second's array
    int failingAllocation;  // 1 for the next one
  };
  const Case cases[] = {
      {"no room to file a new second", false, 1},
      {"no array for a new second", false, 2},
      {"the second's array cannot grow", true, 1},
  };
  for (const Case& c : cases) {
    FailingMemory memory;
    IdleIndex index(&memory);
    IdleIndexLinks before, stray, leaving, after;
    if (c.secondExists) Join(index, &before, T, 1);
    memory.FailAllocation(c.failingAllocation);
    Join(index, &stray, T, 2);
    EXPECT_TRUE(stray.joined) << c.name;
    EXPECT_TRUE(stray.stray) << c.name;
    EXPECT_EQ(index.seconds.size(), c.secondExists ? 1u : 0u) << c.name << ": no empty array left";
    memory.FailAllocation(c.failingAllocation);
    Join(index, &leaving, T, 3);
    ASSERT_TRUE(leaving.stray);
    LeaveIdle(index, &leaving);
    EXPECT_FALSE(leaving.joined);
    Join(index, &after, T, 4);

    EXPECT_EQ(Take(index, T + 60), Nodes{}) << c.name;
    Nodes expected = c.secondExists ? Nodes{&after, &stray, &before} : Nodes{&after, &stray};
    EXPECT_EQ(Take(index, T + 61), expected) << c.name;
    EXPECT_EQ(index.strays.first, nullptr);
    EXPECT_EQ(index.strays.last, nullptr);
  }
}

TEST(IdleIndexTest, ASweepWithoutMemoryLeavesEverythingForTheNext) {
  FailingMemory memory;
  IdleIndex index(&memory);
  std::vector<IdleIndexLinks> nodes(3);
  for (int i = 0; i < 3; ++i) Join(index, &nodes[i], T + i, static_cast<std::uint64_t>(i));
  memory.FailAllocation(1);
  EXPECT_EQ(Take(index, T + 100), Nodes{});
  for (const IdleIndexLinks& node : nodes) EXPECT_TRUE(node.joined);
  EXPECT_EQ(Take(index, T + 100), (Nodes{&nodes[2], &nodes[1], &nodes[0]}));
}

}  // namespace
}  // namespace inetproxy
