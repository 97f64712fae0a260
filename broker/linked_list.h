// A doubly linked list threaded through its elements, for waiters that live in coroutine frames:
// linking and unlinking allocate nothing and take constant time. An element type T holds a member
// `links` of type LinkedList<T>::Links, and is in at most one list at a time.
#pragma once

namespace lobby {

template <class T>
class LinkedList {
 public:
  struct Links {
    T *previous = nullptr;
    T *next = nullptr;
  };

  T *front() const { return first_; }

  void push_back(T &item) {
    item.links = Links{last_, nullptr};
    (last_ ? last_->links.next : first_) = &item;
    last_ = &item;
  }

  // item must be in this list.
  void remove(T &item) {
    (item.links.previous ? item.links.previous->links.next : first_) = item.links.next;
    (item.links.next ? item.links.next->links.previous : last_) = item.links.previous;
  }

 private:
  T *first_ = nullptr;
  T *last_ = nullptr;
};

}  // namespace lobby
