// Circular doubly-linked lists whose nodes live inside their owners: the
// recording table's lists and the idle index's seconds. A list is a head
// node of its own (never an owner's), empty when it points at itself; a node
// is on at most one list at a time, and points at nothing while on none, so
// that taking it off needs neither its list nor a search.
//
// Owns: nothing; heads and nodes belong to whoever embeds them.
// Threads: one at a time per list; the recording table calls these under
// its lock.
// Failures: none.
#pragma once

namespace inetproxy {

struct ListLinks {
  ListLinks* previous = nullptr;
  ListLinks* next = nullptr;
};

// Makes `head` an empty list.
inline void MakeEmptyList(ListLinks* head) {
  head->previous = head;
  head->next = head;
}

inline bool ListIsEmpty(const ListLinks* head) {
  return head->next == head;
}

// Whether the node is on a list.
inline bool OnAList(const ListLinks* node) {
  return node->next != nullptr;
}

// Takes the node off its list; one on none is left alone.
inline void TakeOffList(ListLinks* node) {
  if (node->next == nullptr) return;
  node->previous->next = node->next;
  node->next->previous = node->previous;
  node->previous = nullptr;
  node->next = nullptr;
}

// Puts the node, on no list, at the end of `head`'s list.
inline void AppendToList(ListLinks* head, ListLinks* node) {
  node->previous = head->previous;
  node->next = head;
  head->previous->next = node;
  head->previous = node;
}

// Moves every node of `from` to the end of `to`, in order; `from` is empty
// afterwards.
inline void MoveAllToList(ListLinks* to, ListLinks* from) {
  if (ListIsEmpty(from)) return;
  from->next->previous = to->previous;
  to->previous->next = from->next;
  from->previous->next = to;
  to->previous = from->previous;
  MakeEmptyList(from);
}

}  // namespace inetproxy
