// Runs the event loop on a thread of its own, and lets a fresh thread take over whenever the broker
// falls idle. Memory a thread frees is partly held back in caches of that thread (the C library's
// per-thread cache, Asio's recycled blocks), and after a load those blocks lie scattered over the
// heap and keep every page they sit on resident. They go back to the heap only when the thread ends;
// the heap is then trimmed before the next thread starts.
#pragma once

#include <asio/io_context.hpp>

namespace lobby {

class LoopRunner {
 public:
  explicit LoopRunner(asio::io_context &io) : io_(io) {}

  // Runs the loop until it runs out of work or stop() is called; an exception that escapes a handler
  // comes out of here.
  void run();

  // From a handler: the current thread ends once this handler returns, and a fresh one goes on with
  // the work still queued.
  void renew();
  // From a handler: run() returns once this handler returns.
  void stop();

 private:
  void run_on_fresh_thread();

  asio::io_context &io_;
  bool renewing_ = false;
  bool stopping_ = false;
};

}  // namespace lobby
