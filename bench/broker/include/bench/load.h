// A load generator for the broker protocol: many connections spread over a few threads, each with one
// request in flight, recording the latency of every answered request.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace lobby::bench {

// What one connection does next.
struct Action {
  std::string bytes;        // sent as they are
  bool answered = true;     // a response frame is expected; otherwise the server should hang up
  bool half_close = false;  // shut down the sending side after the bytes
};

// Gives the next action of a connection (numbered from 0); called on that connection's thread.
using Script = std::function<Action(std::size_t connection, std::uint64_t step, std::mt19937_64 &random)>;

struct LoadOptions {
  std::string socket_path;
  std::size_t connections = 1;
  std::size_t threads = 1;
  // Either a timed run (latencies from warm_up on, counted until measure ends) ...
  std::chrono::milliseconds warm_up{0};
  std::chrono::milliseconds measure{0};
  // ... or a run of exactly this many actions (when nonzero).
  std::uint64_t actions = 0;
  Script script;
};

struct LoadResult {
  std::uint64_t answered = 0;        // responses received (in the measured window, for timed runs)
  std::uint64_t hung_up = 0;         // actions the server ended the connection for, as expected
  std::uint64_t unexpected = 0;      // answers to what should be refused, hang-ups on valid requests, errors
  std::vector<double> latencies_us;  // of the answered requests
  double seconds = 0;                // length of the measured window
};

LoadResult run_load(const LoadOptions &options);

// Percentile (0..100) of sorted values.
double percentile(const std::vector<double> &sorted, double p);

// A connected, blocking UNIX stream socket, or -1.
int connect_to(const std::string &path);

// Whether a server accepts connections at path within five seconds of trying.
bool wait_until_listening(const std::string &path);

// Raises the soft descriptor limit to the hard one.
void raise_descriptor_limit();

// The resident set size of a process in bytes, or -1.
long resident_bytes(pid_t pid);

// Bytes the resident memory of the server (process server, listening at socket_path) grows by per
// connection that is open, answered once, and idle, with count of them at once.
double idle_bytes_per_connection(const std::string &socket_path, pid_t server, std::size_t count);

}  // namespace lobby::bench
