// A wait that something else in the broker ends: a coroutine waits on the bell until someone rings it.
// A ring while nobody waits is lost, so a waiter checks its condition before it waits. The waiting
// coroutine resumes on a later turn of the loop, never inside ring().
//
// Unlike a timer that never expires, a waiting bell takes no place in the event loop's timer heap,
// which keeps for good the size of the most timers ever waiting at once.
#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "linked_list.h"

namespace lobby {

class Bell {
 public:
  explicit Bell(const asio::any_io_executor &executor);
  Bell(const Bell &) = delete;
  Bell &operator=(const Bell &) = delete;
  ~Bell();

  // One waiter at a time.
  asio::awaitable<void> wait();
  void ring();

 private:
  struct Waiter;
  template <class Handler>
  struct WaiterFor;
  class Service;

  void hold(std::unique_ptr<Waiter> waiter);
  std::unique_ptr<Waiter> release();

  friend class LinkedList<Bell>;

  Service &service_;
  std::unique_ptr<Waiter> waiter_;
  LinkedList<Bell>::Links links;  // in the service's list of the bells that hold a waiter
};

}  // namespace lobby
