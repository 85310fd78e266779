// The recording table's idle index.
#include "recording/idle_index.h"

#include <algorithm>
#include <new>

namespace inetproxy {
namespace {

using IdleSeconds = std::pmr::map<std::int64_t, std::pmr::vector<IdleEntry>>;

void AppendStray(IdleStrays& strays, IdleIndexLinks* node) {
  node->previousStray = strays.last;
  node->nextStray = nullptr;
  if (strays.last != nullptr) {
    strays.last->nextStray = node;
  } else {
    strays.first = node;
  }
  strays.last = node;
}

void UnlinkStray(IdleStrays& strays, IdleIndexLinks* node) {
  if (node->previousStray != nullptr) {
    node->previousStray->nextStray = node->nextStray;
  } else {
    strays.first = node->nextStray;
  }
  if (node->nextStray != nullptr) {
    node->nextStray->previousStray = node->previousStray;
  } else {
    strays.last = node->previousStray;
  }
  node->previousStray = nullptr;
  node->nextStray = nullptr;
}

// Files the node in the array of its second; false, with the index as it
// was, when no memory can be had.
bool FileInSecond(IdleIndex& index, IdleIndexLinks* node) {
  IdleSeconds::iterator place;
  try {
    place = index.seconds.try_emplace(node->second).first;
  } catch (const std::bad_alloc&) {
    return false;
  }
  std::pmr::vector<IdleEntry>& entries = place->second;
  try {
    entries.push_back(IdleEntry{node->order, node});
  } catch (const std::bad_alloc&) {
    // An array made just now for this node must not stay behind empty.
    if (entries.empty()) index.seconds.erase(place);
    return false;
  }
  node->position = entries.size() - 1;
  return true;
}

// Room for `more` entries in the sweep's list, growing it by at least half
// so that a sweep over many seconds copies each entry a bounded number of
// times.
bool ReserveExpired(std::pmr::vector<IdleEntry>& expired, std::size_t more) {
  std::size_t needed = expired.size() + more;
  if (needed <= expired.capacity()) return true;
  try {
    expired.reserve(std::max(needed, expired.capacity() + expired.capacity() / 2));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

void JoinIdle(IdleIndex& index, IdleIndexLinks* node, std::int64_t second) {
  if (node->joined) {
    if (node->second == second) return;
    LeaveIdle(index, node);
  }
  node->second = second;
  node->stray = !FileInSecond(index, node);
  if (node->stray) AppendStray(index.strays, node);
  node->joined = true;
}

void LeaveIdle(IdleIndex& index, IdleIndexLinks* node) {
  if (!node->joined) return;
  if (node->stray) {
    UnlinkStray(index.strays, node);
  } else {
    auto place = index.seconds.find(node->second);
    std::pmr::vector<IdleEntry>& entries = place->second;
    if (node->position + 1 != entries.size()) {
      entries[node->position] = entries.back();
      entries[node->position].node->position = node->position;
    }
    entries.pop_back();
    if (entries.empty()) index.seconds.erase(place);
  }
  node->joined = false;
  node->stray = false;
}

int TakeExpired(IdleIndex& index, std::int64_t now, std::int64_t lifetimeSeconds,
                void (*expire)(IdleIndexLinks* node, void* context), void* context) {
  std::pmr::vector<IdleEntry>& expired = index.expired;
  expired.clear();
  // Whole seconds leave at once; their nodes are marked as they are handed
  // over. Without memory for more, the rest wait for the next sweep.
  for (auto second = index.seconds.begin();
       second != index.seconds.end() && now - second->first > lifetimeSeconds;) {
    if (!ReserveExpired(expired, second->second.size())) break;
    expired.insert(expired.end(), second->second.begin(), second->second.end());
    second = index.seconds.erase(second);
  }
  for (IdleIndexLinks* node = index.strays.first; node != nullptr;) {
    IdleIndexLinks* next = node->nextStray;
    if (now - node->second > lifetimeSeconds) {
      if (!ReserveExpired(expired, 1)) break;
      expired.push_back(IdleEntry{node->order, node});
      UnlinkStray(index.strays, node);
    }
    node = next;
  }
  std::sort(expired.begin(), expired.end(),
            [](const IdleEntry& a, const IdleEntry& b) { return a.order > b.order; });
  for (const IdleEntry& entry : expired) {
    entry.node->joined = false;
    entry.node->stray = false;
    expire(entry.node, context);
  }
  int count = static_cast<int>(expired.size());
  expired.clear();
  return count;
}

}  // namespace inetproxy
