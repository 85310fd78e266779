// The idle index on its own: when a node counts as expired, leaving and
// joining again, many nodes of one second, the order a sweep hands them
// back in, and nodes whose seconds lie outside the window of the ring. The
// nodes stand alone (no Recordings): each is an owner with its second and
// order.
#include "recording/idle_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "recording/list_links.h"

namespace inetproxy {
namespace {

constexpr std::int64_t T = 1'700'000'000;
constexpr std::int64_t Lifetime = 60;

// A node and what its owner tells the index about it.
struct Node {
  ListLinks links;  // first, so that the links' address is the owner's
  std::int64_t second = 0;
  std::uint32_t order = 0;
};

std::int64_t SecondOfNode(const ListLinks* links) {
  return reinterpret_cast<const Node*>(links)->second;
}

std::uint32_t OrderOfNode(const ListLinks* links) {
  return reinterpret_cast<const Node*>(links)->order;
}

struct Index : IdleIndex {
  Index() : IdleIndex(SecondOfNode, OrderOfNode) {}
};

bool Joined(const Node& node) {
  return OnAList(&node.links);
}

// Gives the node its second and order, as its owner does, and joins it.
void Join(IdleIndex& index, Node* node, std::int64_t second, std::uint32_t order) {
  node->second = second;
  node->order = order;
  JoinIdle(index, &node->links);
}

struct Sweep {
  IdleIndex* index;
  std::vector<Node*> taken;
};

// One sweep; the nodes in the order handed over. Each is left again as it
// comes, as the table's removal does, which must find it gone already.
std::vector<Node*> Take(IdleIndex& index, std::int64_t now) {
  Sweep sweep{&index, {}};
  int count = TakeExpired(
      index, now, Lifetime,
      [](ListLinks* links, void* context) {
        auto* sweep = static_cast<Sweep*>(context);
        EXPECT_FALSE(OnAList(links));
        LeaveIdle(*sweep->index, links);
        sweep->taken.push_back(reinterpret_cast<Node*>(links));
      },
      &sweep);
  EXPECT_EQ(count, static_cast<int>(sweep.taken.size()));
  return sweep.taken;
}

using Nodes = std::vector<Node*>;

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
    Node node;
    Index index;
    Join(index, &node, T, 1);
    EXPECT_EQ(Take(index, c.now), c.taken ? Nodes{&node} : Nodes{}) << "at T+" << c.now - T;
    EXPECT_EQ(Joined(node), !c.taken);
    if (!c.taken) {
      EXPECT_EQ(Take(index, T + 61), Nodes{&node}) << "kept, not lost";
    }
  }
}

TEST(IdleIndexTest, ANodeCountsFromTheSecondOfItsLatestJoin) {
  Node node;
  Index index;
  Join(index, &node, T, 1);
  LeaveIdle(index, &node.links);
  EXPECT_FALSE(Joined(node));
  EXPECT_EQ(Take(index, T + 61), Nodes{});
  Join(index, &node, T + 10, 1);
  EXPECT_EQ(Take(index, T + 70), Nodes{});
  EXPECT_EQ(Take(index, T + 71), Nodes{&node});

  // Joining under another second without leaving first moves the node;
  // joining under the same second again changes nothing.
  Join(index, &node, T, 1);
  Join(index, &node, T + 20, 1);
  Join(index, &node, T + 20, 1);
  EXPECT_EQ(Take(index, T + 61), Nodes{});
  EXPECT_EQ(Take(index, T + 81), Nodes{&node});
  EXPECT_EQ(Take(index, T + 100000), Nodes{}) << "it was filed once";
}

// Many nodes of one second leave in a random order; the sweep takes
// exactly the rest.
TEST(IdleIndexTest, ManyNodesOfOneSecondLeaveInAnyOrder) {
  const int count = 1000;
  std::vector<Node> nodes(count + 100);
  Index index;
  for (int i = 0; i < count; ++i) Join(index, &nodes[i], T, static_cast<std::uint32_t>(i));
  for (int i = count; i < count + 100; ++i) {
    Join(index, &nodes[i], T + 1, static_cast<std::uint32_t>(i));
  }
  std::vector<int> leaving;
  for (int i = 0; i < count; i += 3) leaving.push_back(i);
  std::shuffle(leaving.begin(), leaving.end(), std::mt19937(5));
  for (int i : leaving) LeaveIdle(index, &nodes[i].links);

  Nodes expected;
  for (int i = count - 1; i >= 0; --i) {
    if (i % 3 != 0) expected.push_back(&nodes[i]);
  }
  EXPECT_EQ(Take(index, T + 61), expected);
  LeaveIdle(index, &nodes[1].links);  // taken already: nothing happens
  EXPECT_EQ(Take(index, T + 62).size(), 100u);
  EXPECT_EQ(Take(index, T + 1000), Nodes{});
}

// Nodes of several seconds, joined in a scrambled order: a sweep hands
// back the expired ones, the latest order first, whatever their seconds,
// also where the creation numbers wrap around.
TEST(IdleIndexTest, ASweepHandsBackTheLatestOrderFirst) {
  for (std::uint32_t base : {0u, 0xFFFF'FFF0u}) {
    SCOPED_TRACE(::testing::Message() << "orders from " << base);
    const int count = 40;
    std::vector<Node> nodes(count);
    std::vector<int> joining(count);
    for (int i = 0; i < count; ++i) joining[i] = i;
    std::shuffle(joining.begin(), joining.end(), std::mt19937(3));
    Index index;
    // Node i has order base + i and became idle at T + (7i mod 5).
    for (int i : joining) {
      Join(index, &nodes[i], T + (7 * i) % 5, base + static_cast<std::uint32_t>(i));
    }
    Nodes expected;
    for (int i = count - 1; i >= 0; --i) {
      if ((7 * i) % 5 <= 2) expected.push_back(&nodes[i]);
    }
    EXPECT_EQ(Take(index, T + 63), expected);
  }
}

// The ring covers a window of seconds after the last one swept. A node of
// a second the sweeps have already passed (a Recording used past its
// lifetime), of a second far ahead (after a jump of the clock) or joined
// after the clock stepped back still expires exactly when idle for more
// than the lifetime, in order among the others, and can leave before.
TEST(IdleIndexTest, NodesOutsideTheWindowExpireOnTime) {
  Index index;
  Node passed, ahead, early, inWindow, leaving;
  Join(index, &inWindow, T, 1);
  EXPECT_EQ(Take(index, T + 50), Nodes{});  // swept through T - 11
  Join(index, &passed, T - 30, 2);          // behind the window
  Join(index, &ahead, T + 1000, 3);         // far ahead of it
  Join(index, &leaving, T - 20, 4);
  LeaveIdle(index, &leaving.links);
  EXPECT_EQ(Take(index, T + 31), Nodes{&passed}) << "the clock stepped back";
  Join(index, &early, T - 40, 5);
  EXPECT_EQ(Take(index, T + 61), (Nodes{&early, &inWindow}));
  EXPECT_EQ(Take(index, T + 1060), Nodes{});
  EXPECT_EQ(Take(index, T + 1061), Nodes{&ahead});
  EXPECT_FALSE(Joined(leaving));
  EXPECT_EQ(Take(index, T + 100000), Nodes{});
}

TEST(IdleIndexTest, TakeAllHandsOverEveryNodeOnce) {
  Index index;
  std::vector<Node> nodes(300);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Join(index, &nodes[i], T + static_cast<std::int64_t>(i) * 7 - 500,
         static_cast<std::uint32_t>(i));
  }
  std::vector<Node*> taken;
  TakeAllIdle(
      index,
      [](ListLinks* links, void* context) {
        EXPECT_FALSE(OnAList(links));
        static_cast<std::vector<Node*>*>(context)->push_back(reinterpret_cast<Node*>(links));
      },
      &taken);
  std::sort(taken.begin(), taken.end());
  ASSERT_EQ(taken.size(), nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(taken[i], &nodes[i]);
  EXPECT_EQ(Take(index, T + 100000), Nodes{});
}

}  // namespace
}  // namespace inetproxy
