// The key index on its own: growth, removal inside clusters of colliding
// keys, the newest of a key winning, and the exactness of key comparison.
// Each node has an owner of its own that holds its key text, but no table;
// hashes are forced where a test needs keys to collide.
#include "recording/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/recording/failing_memory.h"

namespace inetproxy {
namespace {

using testing::FailingMemory;

// A node and the key text of its owner, as a Recording holds them. Stays
// where it is made, as the index gets from the node to the key.
struct Owned {
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  KeyIndexLinks node;  // first, so that the node's address is the owner's
  const char* key = nullptr;
};

const char* KeyOfOwned(const KeyIndexLinks* node) {
  return reinterpret_cast<const Owned*>(node)->key;
}

// `key` must stay as it is while the node is indexed.
bool AddWithHash(KeyIndex& index, Owned& owned, const char* key, std::uint64_t hash) {
  owned.key = key;
  return AddNewestOfKey(index, &owned.node, hash);
}

bool Add(KeyIndex& index, Owned& owned, const std::string& key) {
  return AddWithHash(index, owned, key.c_str(), KeyHash(key));
}

KeyIndexLinks* Find(const KeyIndex& index, const std::string& key) {
  return FindNewestOfKey(index, key, KeyHash(key));
}

// Expects the lookup of `key` to give the owner of expected[0] (none when
// empty), and the key's nodes to be chained exactly as `expected`, newest
// first, both ways.
void ExpectChain(const KeyIndex& index, const std::string& key,
                 const std::vector<Owned*>& expected) {
  EXPECT_EQ(Find(index, key), expected.empty() ? nullptr : &expected[0]->node) << key;
  if (expected.empty()) return;
  std::vector<KeyIndexLinks*> chain;
  for (KeyIndexLinks* node = &expected[0]->node; node != nullptr; node = node->olderOfKey) {
    EXPECT_EQ(node->newerOfKey, chain.empty() ? NewestOfKey : chain.back());
    chain.push_back(node);
  }
  std::vector<KeyIndexLinks*> wanted;
  for (Owned* owned : expected) wanted.push_back(&owned->node);
  EXPECT_EQ(chain, wanted) << key;
}

TEST(KeyIndexTest, GrowsAtHalfFullAndFindsEveryKeyAfterEachGrowth) {
  const int count = 5000;
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("http://h/" + std::to_string(i));
  std::vector<Owned> nodes(count);
  KeyIndex index(KeyOfOwned);
  int growths = 0;
  for (int i = 0; i < count; ++i) {
    std::size_t before = index.slots.size();
    ASSERT_TRUE(Add(index, nodes[i], keys[i]));
    ASSERT_LE(index.keysUsed * 2, index.slots.size());
    if (index.slots.size() == before) continue;
    ++growths;
    for (int j = 0; j <= i; ++j) ASSERT_EQ(Find(index, keys[j]), &nodes[j].node) << keys[j];
  }
  EXPECT_EQ(index.keysUsed, static_cast<std::size_t>(count));
  EXPECT_EQ(growths, 11) << "none to 16 slots, then doubled up to 16384";
  EXPECT_EQ(Find(index, "http://h/5000"), nullptr);
}

// Removal from a cluster of keys placed by forced hashes: whichever entry
// goes, the ones behind it shift back as far as their home slots allow,
// and every other key stays findable.
TEST(KeyIndexTest, RemovalFromAClusterKeepsEveryOtherKeyFindable) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> hashes;  // one key per hash; the index has 16 slots
  };
  const Case cases[] = {
      {"one home", {5, 5, 5, 5, 5, 5}},
      {"wrapping past the last slot", {14, 15, 15, 14, 0, 15}},
      {"interleaved homes", {3, 4, 3, 5, 4, 3}},
      {"two clusters that meet", {1, 1, 2, 4, 4, 3}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < c.hashes.size(); ++i) {
      // Appended rather than "k" + ...: GCC 12 at -O3 inlines that operator+
      // into a memcpy it wrongly takes to overlap (a false -Wrestrict).
      keys.emplace_back(1, 'k');
      keys.back() += std::to_string(i);
    }
    for (std::size_t removed = 0; removed < keys.size(); ++removed) {
      std::vector<Owned> nodes(keys.size());
      KeyIndex index(KeyOfOwned);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(AddWithHash(index, nodes[i], keys[i].c_str(), c.hashes[i]));
      }
      ASSERT_EQ(index.slots.size(), 16u);
      RemoveFromKeyIndex(index, &nodes[removed].node, c.hashes[removed]);
      EXPECT_FALSE(InKeyIndex(&nodes[removed].node));
      EXPECT_EQ(index.keysUsed, keys.size() - 1);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        KeyIndexLinks* expected = i == removed ? nullptr : &nodes[i].node;
        EXPECT_EQ(FindNewestOfKey(index, keys[i], c.hashes[i]), expected)
            << c.name << ": " << keys[i] << " after removing " << keys[removed];
      }
    }
  }
}

// Hundreds of keys with one hash form a single cluster around the whole
// table; the keys in it include ones that differ only by case or a
// trailing "/".
TEST(KeyIndexTest, ManyKeysWithOneHashStayApartThroughRemovals) {
  const std::uint64_t hash = 42;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) keys.push_back("http://h/p" + std::to_string(i));
  keys.push_back("http://h/P1");
  keys.push_back("http://h/p1/");
  keys.push_back("http://h/");
  std::vector<Owned> nodes(keys.size());
  KeyIndex index(KeyOfOwned);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(AddWithHash(index, nodes[i], keys[i].c_str(), hash));
  }
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  std::vector<bool> present(keys.size(), true);
  for (std::size_t step = 0; step < order.size(); ++step) {
    RemoveFromKeyIndex(index, &nodes[order[step]].node, hash);
    present[order[step]] = false;
    if (step % 50 != 0 && step + 1 != order.size()) continue;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(FindNewestOfKey(index, keys[i], hash), present[i] ? &nodes[i].node : nullptr)
          << keys[i] << " at step " << step;
    }
  }
  EXPECT_EQ(index.keysUsed, 0u);
}

// Keys are compared byte for byte over their whole length, also when
// their hashes are equal.
TEST(KeyIndexTest, KeysDifferingByCaseOrATrailingSlashAreDifferentKeys) {
  struct Case {
    const char* stored;
    const char* asked;
  };
  const Case cases[] = {
      {"http://a/x", "http://a/X"},
      {"http://a/x", "http://a/x/"},
      {"http://a/x/", "http://a/x"},
      {"http://a/x", "http://a/"},
      {"http://a/", "http://a/x"},
      {"", "x"},
      {"x", ""},
  };
  for (const Case& c : cases) {
    for (bool forcedHash : {false, true}) {
      std::uint64_t storedHash = forcedHash ? 7 : KeyHash(c.stored);
      std::uint64_t askedHash = forcedHash ? 7 : KeyHash(c.asked);
      Owned owned;
      KeyIndex index(KeyOfOwned);
      ASSERT_TRUE(AddWithHash(index, owned, c.stored, storedHash));
      EXPECT_EQ(FindNewestOfKey(index, c.asked, askedHash), nullptr)
          << "\"" << c.stored << "\" asked as \"" << c.asked << "\", forced hash " << forcedHash;
      EXPECT_EQ(FindNewestOfKey(index, c.stored, storedHash), &owned.node) << c.stored;
    }
  }
}

// Three nodes of one key (0 the oldest) and one of another: the newest
// wins, and removing any of them leaves the rest chained newest first.
TEST(KeyIndexTest, TheNewestOfAKeyWinsAndRemovalKeepsTheRestInOrder) {
  struct Case {
    std::vector<int> removed;
    std::vector<int> left;  // newest first
  };
  const Case cases[] = {
      {{}, {2, 1, 0}}, {{2}, {1, 0}}, {{1}, {2, 0}},   {{0}, {2, 1}},
      {{2, 1}, {0}},   {{0, 2}, {1}}, {{0, 1, 2}, {}}, {{2, 0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << &c - cases);
    // Each node has its own copy of the key text, as each Recording does.
    std::vector<std::string> texts(3, "http://a/");
    std::string other = "http://b/";
    std::vector<Owned> nodes(3);
    Owned otherNode;
    KeyIndex index(KeyOfOwned);
    ASSERT_TRUE(Add(index, nodes[0], texts[0]));
    ASSERT_TRUE(Add(index, otherNode, other));
    ASSERT_TRUE(Add(index, nodes[1], texts[1]));
    ASSERT_TRUE(Add(index, nodes[2], texts[2]));
    for (int removed : c.removed) {
      RemoveFromKeyIndex(index, &nodes[removed].node, KeyHash(texts[removed]));
      // A removed node's text may be gone at once; the index must not
      // compare against it any more.
      std::memset(texts[removed].data(), 'z', texts[removed].size());
    }
    std::vector<Owned*> expected;
    for (int left : c.left) expected.push_back(&nodes[left]);
    ExpectChain(index, "http://a/", expected);
    ExpectChain(index, other, {&otherNode});
    EXPECT_EQ(index.keysUsed, c.left.empty() ? 1u : 2u);
  }
}

TEST(KeyIndexTest, ClearTakesEveryNodeOutAndGivesTheSlotsBack) {
  std::vector<std::string> keys = {"http://a/", "http://b/", "http://a/", "http://c/"};
  std::vector<Owned> nodes(keys.size());
  KeyIndex index(KeyOfOwned);
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(Add(index, nodes[i], keys[i]));
  ClearKeyIndex(index);
  EXPECT_EQ(index.keysUsed, 0u);
  EXPECT_EQ(index.slots.capacity(), 0u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_FALSE(InKeyIndex(&nodes[i].node));
    EXPECT_EQ(nodes[i].node.olderOfKey, nullptr);
    EXPECT_EQ(nodes[i].node.newerOfKey, nullptr);
    EXPECT_EQ(Find(index, keys[i]), nullptr);
  }
  RemoveFromKeyIndex(index, &nodes[0].node, KeyHash(keys[0]));  // no longer indexed: nothing
  ASSERT_TRUE(Add(index, nodes[2], keys[2]));
  ExpectChain(index, "http://a/", {&nodes[2]});
}

// An index that cannot grow refuses the new key and stays as it was; a
// node of a key it already has needs no room and still goes in.
TEST(KeyIndexTest, WithoutMemoryToGrowANewKeyIsRefusedAndNothingChanges) {
  for (int keysBefore : {0, 8}) {
    FailingMemory memory;
    KeyIndex index(KeyOfOwned, &memory);
    std::vector<std::string> keys;
    for (int i = 0; i <= keysBefore; ++i) keys.push_back("http://h/" + std::to_string(i));
    std::vector<Owned> nodes(keys.size());
    for (int i = 0; i < keysBefore; ++i) ASSERT_TRUE(Add(index, nodes[i], keys[i]));
    std::size_t slots = index.slots.size();

    memory.FailAllocation(1);
    EXPECT_FALSE(Add(index, nodes[keysBefore], keys[keysBefore])) << keysBefore;
    EXPECT_FALSE(InKeyIndex(&nodes[keysBefore].node));
    EXPECT_EQ(index.slots.size(), slots);
    EXPECT_EQ(index.keysUsed, static_cast<std::size_t>(keysBefore));
    EXPECT_EQ(Find(index, keys[keysBefore]), nullptr);
    for (int i = 0; i < keysBefore; ++i) EXPECT_EQ(Find(index, keys[i]), &nodes[i].node);
    if (keysBefore > 0) {
      Owned newer;
      memory.FailAllocation(1);
      EXPECT_TRUE(Add(index, newer, keys[0]));
      ExpectChain(index, keys[0], {&newer, &nodes[0]});
      memory.FailAllocation(0);
      RemoveFromKeyIndex(index, &newer.node, KeyHash(keys[0]));
    }

    ASSERT_TRUE(Add(index, nodes[keysBefore], keys[keysBefore]));
    EXPECT_EQ(Find(index, keys[keysBefore]), &nodes[keysBefore].node);
  }
}

}  // namespace
}  // namespace inetproxy
