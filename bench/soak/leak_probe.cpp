// Preloaded into a broker built with AddressSanitizer: on SIGUSR2 the leak checker runs inside the
// still-running process (a broker never ends on its own), which then exits with status 0 when it
// found no leak and 23 when it did. A thread of its own takes the signal, so the broker's event
// loop is never interrupted.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

namespace {

sigset_t probe_signal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  return set;
}

void *wait_for_probe(void *) {
  sigset_t set = probe_signal();
  int taken = 0;
  sigwait(&set, &taken);
  int leaks = __lsan_do_recoverable_leak_check ? __lsan_do_recoverable_leak_check() : 1;
  _exit(leaks ? 23 : 0);
}

__attribute__((constructor)) void start_probe() {
  sigset_t set = probe_signal();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  pthread_create(&thread, nullptr, wait_for_probe, nullptr);
  pthread_detach(thread);
}

}  // namespace
