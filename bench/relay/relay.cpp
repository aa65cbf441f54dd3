// The least a reverse proxy built on recv and send can do per request: every
// client connection gets a backend connection of its own when it is
// accepted, and bytes cross unread in both directions. No parsing, no
// decisions, no timers. The benchmark runs it beside the real proxies: its
// CPU time per request is the share the kernel takes whatever a proxy does
// in user space, the floor under every other figure of the run.
//
//   relay LISTEN_PORT BACKEND_PORT      (both on 127.0.0.1)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr int PIECE = 64 * 1024;  // bytes read at once from one side
constexpr int EVENTS = 256;
constexpr int BACKLOG = 4096;

// One side of a pair: the bytes read from it that its peer has not taken yet.
// Only a short send leaves any; they are kept here until the peer can take
// them.
struct side {
  int peer = -1;
  int sent = 0;
  int size = 0;
  uint32_t interest = 0;
  std::vector<char> piece;
};

std::vector<side> sides;

// Every read lands in this one buffer and is sent on at once, so the kernel
// copies to and from memory that stays in cache, whatever the number of
// connections: the floor is not raised by a footprint no proxy needs.
std::array<char, PIECE> landing;

side &at(int fd) {
  if (fd >= (int)sides.size()) sides.resize((size_t)fd + 1);
  return sides[(size_t)fd];
}

// A side is read while its peer has taken everything read before, and
// written while its peer's bytes wait: the interest follows those two.
void update_interest(int epfd, int fd) {
  side &s = at(fd);
  uint32_t want = (s.size == 0 ? EPOLLIN : 0u) | (at(s.peer).size > 0 ? EPOLLOUT : 0u);
  if (want == s.interest) return;
  epoll_event ev{};
  ev.events = want;
  ev.data.fd = fd;
  epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
  s.interest = want;
}

void close_pair(int epfd, int fd) {
  int peer = at(fd).peer;
  for (int f : {fd, peer}) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, f, nullptr);
    close(f);
    at(f) = side{};
  }
}

bool not_now() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Sends what `from` holds to its peer; false when the pair is broken.
bool flush(int from) {
  side &s = at(from);
  while (s.sent < s.size) {
    ssize_t n = send(s.peer, s.piece.data() + s.sent, (size_t)(s.size - s.sent), MSG_NOSIGNAL);
    if (n < 0) return not_now();
    s.sent += (int)n;
  }
  s.sent = s.size = 0;
  return true;
}

bool relay_input(int fd) {
  side &s = at(fd);
  if (s.size > 0) return true;
  ssize_t n = recv(fd, landing.data(), landing.size(), 0);
  if (n == 0) return false;
  if (n < 0) return not_now();
  ssize_t w = send(s.peer, landing.data(), (size_t)n, MSG_NOSIGNAL);
  if (w < 0) {
    if (!not_now()) return false;
    w = 0;
  }
  if (w < n) {
    if (s.piece.empty()) s.piece.resize(PIECE);
    std::memcpy(s.piece.data(), landing.data() + w, (size_t)(n - w));
    s.sent = 0;
    s.size = (int)(n - w);
  }
  return true;
}

void add(int epfd, int fd, int peer) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  at(fd).peer = peer;
  at(fd).interest = EPOLLIN;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
}

void accept_all(int epfd, int listener, const sockaddr_in &backend) {
  for (;;) {
    int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;
    // A blocking connect: on loopback it completes at once, and the relay
    // has nothing else to wait for.
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr *>(&backend), sizeof backend) != 0) {
      std::perror("relay: connect");
      close(client);
      if (server >= 0) close(server);
      continue;
    }
    fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
    add(epfd, client, server);
    add(epfd, server, client);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: relay LISTEN_PORT BACKEND_PORT\n");
    return 2;
  }
  sockaddr_in listen_at{};
  listen_at.sin_family = AF_INET;
  listen_at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listen_at.sin_port = htons((uint16_t)std::atoi(argv[1]));
  sockaddr_in backend = listen_at;
  backend.sin_port = htons((uint16_t)std::atoi(argv[2]));

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(listener, reinterpret_cast<const sockaddr *>(&listen_at), sizeof listen_at) != 0 ||
      listen(listener, BACKLOG) != 0) {
    std::perror("relay: listen");
    return 1;
  }
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(epfd, EPOLL_CTL_ADD, listener, &ev);

  std::array<epoll_event, EVENTS> events{};
  for (;;) {
    int n = epoll_wait(epfd, events.data(), EVENTS, -1);
    if (n < 0 && errno != EINTR) {
      std::perror("relay: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; i++) {
      int fd = events[(size_t)i].data.fd;
      if (fd == listener) {
        accept_all(epfd, listener, backend);
        continue;
      }
      if (at(fd).peer < 0) continue;  // closed with its peer earlier in this batch
      uint32_t what = events[(size_t)i].events;
      int peer = at(fd).peer;
      // A failed or wholly shut socket ends the pair: it is reported whatever
      // the interest, and waiting on would only spin. Otherwise, writable:
      // the peer's waiting bytes go first; readable: read and pass on.
      bool ok = (what & (EPOLLHUP | EPOLLERR)) == 0;
      if (ok && (what & EPOLLOUT)) ok = flush(peer);
      if (ok && (what & EPOLLIN)) ok = relay_input(fd);
      if (!ok) {
        close_pair(epfd, fd);
        continue;
      }
      update_interest(epfd, fd);
      update_interest(epfd, peer);
    }
  }
}
