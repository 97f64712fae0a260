// lobby-bench-baseline: the practical floor for this protocol on this machine. A single-threaded epoll
// server that answers every complete frame with one fixed frame and does nothing else: no JSON, no
// session. With --exact it reads the way the broker must (the 4-byte length, then exactly the
// payload, so a following frame stays in the socket), which shows what that rule costs by itself;
// with --trace as well it writes a request's two trace lines on standard output as the broker does,
// and is then the floor of the protocol itself.
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// Bytes of the frame being received, so frames split across reads are still counted once.
struct Client {
  std::uint32_t length = 0;
  std::size_t have = 0;  // of the length, then of the payload
  bool in_payload = false;
};

// Walks the received bytes; gives how many frames they completed.
int complete_frames(Client &client, const char *data, std::size_t n) {
  int frames = 0;
  while (n > 0) {
    if (!client.in_payload) {
      std::size_t take = std::min(n, 4 - client.have);
      std::memcpy(reinterpret_cast<char *>(&client.length) + client.have, data, take);
      client.have += take;
      data += take;
      n -= take;
      if (client.have == 4) {
        client.in_payload = true;
        client.have = 0;
      }
    } else {
      std::size_t take = std::min<std::size_t>(n, client.length - client.have);
      client.have += take;
      data += take;
      n -= take;
    }
    if (client.in_payload && client.have == client.length) {
      ++frames;
      client = Client{};
    }
  }
  return frames;
}

}  // namespace

int main(int argc, char **argv) {
  bool exact = false;
  bool trace = false;
  int at = 1;
  for (; at < argc - 1; ++at) {
    if (std::strcmp(argv[at], "--exact") == 0)
      exact = true;
    else if (std::strcmp(argv[at], "--trace") == 0)
      trace = true;
    else
      break;
  }
  if (at != argc - 1) {
    std::fprintf(stderr, "usage: lobby-bench-baseline [--exact] [--trace] SOCKET\n");
    return 2;
  }
  const char *path = argv[at];
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
  unlink(path);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 1024) != 0) {
    std::perror("lobby-bench-baseline: listener");
    return 1;
  }
  int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{EPOLLIN, {.fd = listener}};
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);

  static const char answer_text[] = R"({"type":"success"})";
  static const char trace_lines[] = "req: CancelSession\nresp: Success\n";
  std::string answer(4, '\0');
  std::uint32_t answer_length = sizeof answer_text - 1;
  std::memcpy(answer.data(), &answer_length, 4);
  answer += answer_text;

  std::unordered_map<int, Client> clients;
  epoll_event ready[256];
  char buffer[65536];
  for (;;) {
    int count = epoll_wait(poller, ready, 256, -1);
    if (count < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd == listener) {
        int client;
        while ((client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          epoll_event in{EPOLLIN, {.fd = client}};
          epoll_ctl(poller, EPOLL_CTL_ADD, client, &in);
          clients.emplace(client, Client{});
        }
        continue;
      }
      Client &client = clients[fd];
      // Level-triggered: whatever is left is reported again by the next wait.
      for (bool more = true; more;) {
        std::size_t want = sizeof buffer;
        if (exact)
          want =
              client.in_payload ? std::min<std::size_t>(want, client.length - client.have) : 4 - client.have;
        ssize_t n = read(fd, buffer, want);
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
          clients.erase(fd);
          close(fd);
          break;
        }
        int frames = complete_frames(client, buffer, static_cast<std::size_t>(n));
        for (int f = 0; f < frames; ++f) {
          if (trace && write(STDOUT_FILENO, trace_lines, sizeof trace_lines - 1) < 0) trace = false;
          if (send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
        }
        more = exact;
      }
    }
  }
}
