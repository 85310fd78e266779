// The recording table's idle index.
#include "recording/idle_index.h"

#include <cstdint>

namespace inetproxy {
namespace {

ListLinks& ListOfSecond(IdleIndex& index, std::int64_t second) {
  return index.seconds[static_cast<std::uint64_t>(second) % IdleSeconds];
}

bool InWindow(const IdleIndex& index, std::int64_t second) {
  return second > index.sweptThrough && second - index.sweptThrough <= IdleSeconds;
}

// Whether order a comes after order b; creation numbers wrap, and any two
// that a sweep compares were made less than 2^31 creations apart.
bool Later(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::int32_t>(a - b) > 0;
}

// Sorts a chain linked through `next` (ending in none), latest order first:
// a merge sort, which needs no memory beyond the nodes.
ListLinks* SortLatestFirst(ListLinks* chain, IdleIndex::OrderOf orderOf) {
  if (chain == nullptr || chain->next == nullptr) return chain;
  ListLinks* slow = chain;
  for (ListLinks* fast = chain->next; fast != nullptr && fast->next != nullptr;
       fast = fast->next->next) {
    slow = slow->next;
  }
  ListLinks* second = slow->next;
  slow->next = nullptr;
  ListLinks* a = SortLatestFirst(chain, orderOf);
  ListLinks* b = SortLatestFirst(second, orderOf);
  ListLinks head;
  ListLinks* tail = &head;
  while (a != nullptr && b != nullptr) {
    ListLinks** taken = Later(orderOf(b), orderOf(a)) ? &b : &a;
    tail->next = *taken;
    tail = *taken;
    *taken = (*taken)->next;
  }
  tail->next = a != nullptr ? a : b;
  return head.next;
}

// Hands every node of `taken` (a list head) over, after sorting when asked;
// returns how many.
int HandOver(const IdleIndex& index, ListLinks* taken, bool sorted,
             void (*expire)(ListLinks* node, void* context), void* context) {
  if (ListIsEmpty(taken)) return 0;
  // The list becomes a chain through `next`, ending in none.
  ListLinks* chain = taken->next;
  taken->previous->next = nullptr;
  MakeEmptyList(taken);
  if (sorted) chain = SortLatestFirst(chain, index.orderOf);
  int count = 0;
  while (chain != nullptr) {
    ListLinks* node = chain;
    chain = chain->next;
    node->previous = nullptr;
    node->next = nullptr;
    ++count;
    expire(node, context);
  }
  return count;
}

}  // namespace

IdleIndex::IdleIndex(SecondOf secondOf, OrderOf orderOf) : secondOf(secondOf), orderOf(orderOf) {
  for (ListLinks& list : seconds) MakeEmptyList(&list);
  MakeEmptyList(&outside);
}

void JoinIdle(IdleIndex& index, ListLinks* node) {
  TakeOffList(node);
  std::int64_t second = index.secondOf(node);
  AppendToList(InWindow(index, second) ? &ListOfSecond(index, second) : &index.outside, node);
}

void LeaveIdle(IdleIndex& /*index*/, ListLinks* node) {
  TakeOffList(node);
}

int TakeExpired(IdleIndex& index, std::int64_t now, std::int64_t lifetimeSeconds,
                void (*expire)(ListLinks* node, void* context), void* context) {
  // Expired: idle for more than the lifetime, so at a second up to `last`.
  const std::int64_t last = now - lifetimeSeconds - 1;
  ListLinks taken;
  MakeEmptyList(&taken);
  if (last > index.sweptThrough) {
    // Whole seconds leave at once; at most one round of the ring.
    std::int64_t through =
        last - index.sweptThrough > IdleSeconds ? index.sweptThrough + IdleSeconds : last;
    for (std::int64_t second = index.sweptThrough + 1; second <= through; ++second) {
      MoveAllToList(&taken, &ListOfSecond(index, second));
    }
    index.sweptThrough = last;
  }
  for (ListLinks* node = index.outside.next; node != &index.outside;) {
    ListLinks* next = node->next;
    std::int64_t second = index.secondOf(node);
    if (second <= last) {
      TakeOffList(node);
      AppendToList(&taken, node);
    } else if (InWindow(index, second)) {
      // The window has reached it: it joins its second's list.
      TakeOffList(node);
      AppendToList(&ListOfSecond(index, second), node);
    }
    node = next;
  }
  return HandOver(index, &taken, true, expire, context);
}

void TakeAllIdle(IdleIndex& index, void (*take)(ListLinks* node, void* context), void* context) {
  ListLinks taken;
  MakeEmptyList(&taken);
  for (ListLinks& list : index.seconds) MoveAllToList(&taken, &list);
  MoveAllToList(&taken, &index.outside);
  HandOver(index, &taken, false, take, context);
}

void VisitIdle(const IdleIndex& index, void (*visit)(ListLinks* node, void* context),
               void* context) {
  auto visitList = [&](const ListLinks& head) {
    for (ListLinks* node = head.next; node != &head;) {
      ListLinks* next = node->next;
      visit(node, context);
      node = next;
    }
  };
  for (const ListLinks& list : index.seconds) visitList(list);
  visitList(index.outside);
}

}  // namespace inetproxy
