#include "pauses.h"

#include <asio/steady_timer.hpp>

#include "bell.h"
#include "linked_list.h"

namespace lobby {

// A paused coroutine, linked into its queue from its start until it is rung or goes away.
struct Pauses::Sleeper {
  Sleeper(Queue &queue, Clock::time_point end, const asio::any_io_executor &executor);
  Sleeper(const Sleeper &) = delete;
  Sleeper &operator=(const Sleeper &) = delete;
  ~Sleeper();

  Queue &queue;
  Clock::time_point end;
  Bell bell;
  bool waiting = true;
  LinkedList<Sleeper>::Links links;
};

struct Pauses::Queue {
  Queue(Clock::duration length, const asio::any_io_executor &executor) : length(length), alarm(executor) {}

  void remove(Sleeper &sleeper) {
    sleepers.remove(sleeper);
    sleeper.waiting = false;
  }

  Clock::duration length;
  asio::steady_timer alarm;
  bool armed = false;
  LinkedList<Sleeper> sleepers;  // in the order of their ends
};

Pauses::Sleeper::Sleeper(Queue &queue, Clock::time_point end, const asio::any_io_executor &executor)
    : queue(queue), end(end), bell(executor) {
  queue.sleepers.push_back(*this);
}

// Only a coroutine destroyed while paused (the event loop shutting down) is still linked here.
Pauses::Sleeper::~Sleeper() {
  if (waiting) queue.remove(*this);
}

Pauses::Pauses(asio::any_io_executor executor) : executor_(std::move(executor)) {}

Pauses::~Pauses() = default;

asio::awaitable<void> Pauses::pause(Clock::duration length) {
  Queue &queue = queue_for(length);
  Sleeper sleeper(queue, Clock::now() + length, executor_);
  if (!queue.armed) arm(queue);
  while (sleeper.waiting) co_await sleeper.bell.wait();
}

Pauses::Queue &Pauses::queue_for(Clock::duration length) {
  for (auto &queue : queues_)
    if (queue->length == length) return *queue;
  return *queues_.emplace_back(std::make_unique<Queue>(length, executor_));
}

// The queue is in the order of the ends, so the alarm is always set for its first sleeper.
void Pauses::arm(Queue &queue) {
  queue.armed = true;
  queue.alarm.expires_at(queue.sleepers.front()->end);
  queue.alarm.async_wait([self = shared_from_this(), &queue](const asio::error_code &) {
    queue.armed = false;
    self->ring_due(queue);
  });
}

void Pauses::ring_due(Queue &queue) {
  const Clock::time_point now = Clock::now();
  while (Sleeper *due = queue.sleepers.front()) {
    if (due->end > now) {
      arm(queue);
      return;
    }
    queue.remove(*due);
    due->bell.ring();
  }
}

}  // namespace lobby
