#include "loop_runner.h"

#include <malloc.h>

#include <exception>
#include <thread>

namespace lobby {
namespace {

// Threads other than the first get heaps of their own by default, and the top of such a heap is not
// trimmed; with one heap for all, trimming gives back everything free.
void share_one_heap() { ::mallopt(M_ARENA_MAX, 1); }

}  // namespace

void LoopRunner::run() {
  share_one_heap();
  for (;;) {
    renewing_ = false;
    run_on_fresh_thread();
    if (stopping_ || !renewing_) return;
    ::malloc_trim(0);
    io_.restart();
  }
}

// When no thread can be started the loop runs on the calling one, and the next renewal tries again.
void LoopRunner::run_on_fresh_thread() {
  std::exception_ptr thrown;
  auto body = [&] {
    try {
      io_.run();
    } catch (...) {
      thrown = std::current_exception();
    }
  };
  std::thread loop;
  try {
    loop = std::thread(body);
  } catch (const std::exception &) {  // the system refused a thread, or memory ran out making one
    body();
  }
  if (loop.joinable()) loop.join();
  if (thrown) std::rethrow_exception(thrown);
}

void LoopRunner::renew() {
  renewing_ = true;
  io_.stop();
}

void LoopRunner::stop() {
  stopping_ = true;
  io_.stop();
}

}  // namespace lobby
