#include "bell.h"

#include <cassert>

#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace lobby {

// The continuation of a waiting coroutine; while it is held, the loop counts it as work to come.
struct Bell::Waiter {
  virtual ~Waiter() = default;
  virtual void resume() = 0;
};

template <class Handler>
struct Bell::WaiterFor final : Waiter {
  WaiterFor(Handler handler, const asio::any_io_executor &executor)
      : handler(std::move(handler)), work(asio::prefer(executor, asio::execution::outstanding_work.tracked)) {}
  void resume() override { asio::post(work, std::move(handler)); }

  Handler handler;
  asio::any_io_executor work;
};

// When the loop shuts down it destroys the operations it holds, and with them the coroutines waiting
// on them; this does the same for the coroutines waiting on bells.
class Bell::Service final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Service(asio::execution_context &context) : asio::execution_context::service(context) {}

  LinkedList<Bell> holding;

 private:
  void shutdown() override {
    while (Bell *bell = holding.front()) bell->release().reset();
  }
};

asio::execution_context::id Bell::Service::id;

Bell::Bell(const asio::any_io_executor &executor)
    : service_(asio::use_service<Service>(asio::query(executor, asio::execution::context))) {}

Bell::~Bell() { release(); }

asio::awaitable<void> Bell::wait() {
  return asio::async_initiate<const asio::use_awaitable_t<> &, void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        hold(std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler), executor));
      },
      asio::use_awaitable);
}

void Bell::ring() {
  if (auto waiter = release()) waiter->resume();
}

void Bell::hold(std::unique_ptr<Waiter> waiter) {
  assert(!waiter_);
  waiter_ = std::move(waiter);
  service_.holding.push_back(*this);
}

std::unique_ptr<Bell::Waiter> Bell::release() {
  if (waiter_) service_.holding.remove(*this);
  return std::move(waiter_);
}

}  // namespace lobby
