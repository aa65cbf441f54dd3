// The socket engine over real loopback connections: what each operation
// reports, when its callback runs, and how accepting and closing behave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "http/currenttime.h"
#include "net/sockets.h"

namespace {

constexpr int TEST_MAX_FD = 1029;
constexpr int TEST_CONNECT_TIMEOUT = 80;  // seconds

// An engine with `num_backends` backends and so no resolver.
sockets_settings engine_settings(int max_total_fd = TEST_MAX_FD, int num_listen = 1, int num_backends = 1) {
  sockets_settings st{};
  st.max_total_fd = max_total_fd;
  st.num_listen = num_listen;
  st.num_backends = num_backends;
  st.connect_timeout = TEST_CONNECT_TIMEOUT;
  return st;
}
constexpr int MAX_PASSES = 500;  // 10 ms each: a bounded wait for anything a socket reports

sockaddr_28 loopback4(uint16_t port = 0) {
  sockaddr_28 a{};
  auto *in = reinterpret_cast<sockaddr_in *>(&a);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

sockaddr_28 local_address(int fd) {
  sockaddr_28 a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return a;
}

socklen_t address_length(const sockaddr_28 &a) {
  return a.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A plain (not engine) listening socket on 127.0.0.1, any port.
int plain_listener(int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_28 a = loopback4();
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)));
  EXPECT_EQ(0, listen(fd, backlog));
  return fd;
}

// A plain blocking client connected to addr.
int plain_connect(const sockaddr_28 &addr) {
  int fd = socket(addr.sin6_family, SOCK_STREAM, 0);
  EXPECT_EQ(0, connect(fd, reinterpret_cast<const sockaddr *>(&addr), address_length(addr)));
  return fd;
}

void send_all(int fd, const std::string &bytes) {
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

// Close with a reset instead of a FIN.
void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(1, poll(&p, 1, 5000));
}

struct Completion {
  int calls = 0;
  int fd = -1;
  buffer *b = nullptr;
  int error = -1;
  int closed = -1;
  bool entry_clear = false;  // the entry was idle when the callback ran
};

sockets *engine;  // the fixture's engine, for checks made inside callbacks

bool entry_is_clear(int fd) {
  const sockdesc &d = engine->descs[fd];
  return d.eventtype == 0 && d.status == 0 && d.data == nullptr && d.buffer == nullptr && d.timeout == 0 &&
         d.error == 0 && d.opened == 1;
}

void on_read(int fd, void *data, buffer *b, int error, int closed) {
  auto *c = static_cast<Completion *>(data);
  c->calls++;
  c->fd = fd;
  c->b = b;
  c->error = error;
  c->closed = closed;
  c->entry_clear = entry_is_clear(fd);
}

void on_write(int fd, void *data, buffer *b, int error) { on_read(fd, data, b, error, 0); }

void on_connect(int fd, void *data, int error) { on_read(fd, data, nullptr, error, 0); }

int event_seq;  // orders accepts and completions across callbacks

struct Accepted {
  std::vector<int> fds;
  std::vector<int> at;  // event_seq of each accept
  sockaddr_28 last_peer{};
};

void on_accept(int clientfd, sockaddr_28 peer, void *data) {
  auto *a = static_cast<Accepted *>(data);
  a->fds.push_back(clientfd);
  a->at.push_back(++event_seq);
  a->last_peer = peer;
}

// What the client code does with a read from the pool: it gives the buffer
// back, and on an error or an end it closes.
struct ClientRead {
  int calls = 0;
  int error = -1;
  int closed = -1;
  int size = -1;
  int at = -1;  // event_seq of the last completion
};

void client_read_done(int fd, void *data, buffer *b, int error, int closed) {
  auto *r = static_cast<ClientRead *>(data);
  r->calls++;
  r->error = error;
  r->closed = closed;
  r->size = b ? b->size : 0;
  buffer_unref(b);
  r->at = ++event_seq;
  if (error || closed) sockets_close(engine, fd);
}

// The peer of a refused client learns it at once: an end or a reset. Waits
// up to `wait_ms` for it.
bool peer_refused(int fd, int wait_ms = 0) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) != 1) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Open descriptors numbered 0 to `last`, as /proc lists them.
int open_fds_up_to(int last) {
  DIR *d = opendir("/proc/self/fd");
  int own = dirfd(d), n = 0;
  while (dirent *e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] != '.' && fd != own && fd <= last) n++;
  }
  closedir(d);
  return n;
}

// A check inside a forked child: says what failed on standard error, where
// the test's output shows it, and makes the child fail.
#define CHILD_CHECK(cond)                                                            \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      fprintf(stderr, "%s:%d: child check failed: %s\n", __FILE__, __LINE__, #cond); \
      return false;                                                                  \
    }                                                                                \
  } while (0)

constexpr int CHILD_SECONDS = 30;  // a child that hangs is ended by its alarm

// Runs `body` in a forked child, which may lower its file limit for good;
// its exit status tells whether every check held.
template <class Body>
pid_t start_child(Body body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(CHILD_SECONDS);
    std::_Exit(body() ? 0 : 1);
  }
  return pid;
}

bool child_succeeded(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class SocketsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_time();
    bufferpool_init(&pool, 1024, 16);
    sockets_init(&s, engine_settings());
    engine = &s;
  }

  void TearDown() override {
    for (buffer *b : buffers) buffer_unref(b);
    for (int fd : plain) close(fd);
    sockets_release(&s);
    bufferpool_release(&pool);
  }

  buffer *new_buffer() {
    buffers.push_back(buffer_alloc(&pool));
    return buffers.back();
  }

  int keep(int fd) {
    plain.push_back(fd);
    return fd;
  }

  // Passes until `done` holds; false when MAX_PASSES went by without it.
  template <class Pred>
  bool run_until(Pred done) {
    for (int i = 0; i < MAX_PASSES; i++) {
      if (done()) return true;
      sockets_checkevents(&s, 10);
    }
    return done();
  }

  void passes(int n) {
    for (int i = 0; i < n; i++) sockets_checkevents(&s, 10);
  }

  bool refused_soon(int peer) {
    pollfd p{peer, POLLIN, 0};
    return run_until([&] { return poll(&p, 1, 0) == 1; }) && peer_refused(peer);
  }

  // An engine listening socket on 127.0.0.1 whose clients land in `accepted`.
  int engine_listener(Accepted *accepted, int backlog = 4096) {
    int fd = sockets_new(&s, AF_INET);
    sockaddr_28 a = loopback4();
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)));
    EXPECT_EQ(0, listen(fd, backlog));
    sockets_listen(&s, fd, on_accept, accepted);
    return fd;
  }

  // An accepted engine descriptor and the plain peer connected to it.
  struct Pair {
    int fd;
    int peer;
  };
  Pair accepted_pair() {
    if (pair_listener < 0) pair_listener = engine_listener(&pair_accepted);
    size_t before = pair_accepted.fds.size();
    int peer = keep(plain_connect(local_address(pair_listener)));
    EXPECT_TRUE(run_until([&] { return pair_accepted.fds.size() == before + 1; }));
    return {pair_accepted.fds.size() > before ? pair_accepted.fds.back() : -1, peer};
  }

  sockets s{};
  bufferpool pool{};
  std::vector<buffer *> buffers;
  std::vector<int> plain;
  int pair_listener = -1;
  Accepted pair_accepted;
};

TEST_F(SocketsTest, InitSizesTheClientBudgetFromItsSettings) {
  struct Case {
    int max_total_fd, num_listen, num_webservers;
  };
  for (Case c : {Case{1029, 1, 1}, Case{1029, 1, 2}, Case{1029, 16, 64}, Case{5, 1, 1}}) {
    sockets t{};
    sockets_init(&t, engine_settings(c.max_total_fd, c.num_listen, c.num_webservers));
    // The process's own descriptors, the engine's three among them.
    int own = open_fds_up_to(c.max_total_fd);
    EXPECT_EQ(own, t.own_fds);
    int expected = (c.max_total_fd + 1 - own - SOCKETS_RESERVE_FDS - c.num_listen - c.num_webservers) / 2;
    EXPECT_EQ(std::max(expected, 1), t.max_clients)
        << c.max_total_fd << " " << c.num_listen << " " << c.num_webservers;
    EXPECT_EQ(nullptr, t.dns);
    EXPECT_GE(t.spare_fd, 0);
    sockets_release(&t);
  }
}

TEST(SocketsToString, RendersBothFamiliesWithTheirPort) {
  sockaddr_28 v4{};
  auto *in = reinterpret_cast<sockaddr_in *>(&v4);
  in->sin_family = AF_INET;
  in->sin_port = htons(8080);
  inet_pton(AF_INET, "10.0.0.1", &in->sin_addr);
  EXPECT_STREQ("10.0.0.1:8080", sockets_to_string(&v4));

  sockaddr_28 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(80);
  v6.sin6_addr = in6addr_loopback;
  EXPECT_STREQ("::1:80", sockets_to_string(&v6));

  inet_pton(AF_INET6, "2001:db8:ffff:ffff:ffff:ffff:255.255.255.255", &v6.sin6_addr);
  v6.sin6_port = htons(65535);
  EXPECT_STREQ("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff:65535", sockets_to_string(&v6));
}

// ---- reads ----

TEST_F(SocketsTest, ReadCompletesWithWhatWasAvailable) {
  struct Case {
    const char *name;
    int prefilled;     // bytes already in the 1024-byte buffer
    int sent;          // bytes the peer sent before the read
    bool peer_closes;  // FIN after them
    bool peer_resets;  // RST instead
    int expect_added;
    int expect_error;
    int expect_closed;
  };
  const Case cases[] = {
      {"some bytes", 0, 300, false, false, 300, 0, 0},
      {"more than the free room", 924, 1000, false, false, 100, 0, 0},
      {"peer closed, nothing sent", 0, 0, true, false, 0, 0, 1},
      // A short read ends the attempt: the end that follows the bytes is
      // reported by the next read, without a failing recv in between.
      {"bytes then close", 10, 5, true, false, 5, 0, 0},
      {"peer reset", 0, 0, false, true, 0, ECONNRESET, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = accepted_pair();
    ASSERT_GT(p.fd, 2);
    buffer *b = new_buffer();
    std::memset(b->buf, 'x', c.prefilled);
    b->size = c.prefilled;
    if (c.sent) send_all(p.peer, std::string(c.sent, 'a'));
    if (c.peer_closes) shutdown(p.peer, SHUT_WR);
    if (c.peer_resets) reset_close(p.peer);
    if (c.sent || c.peer_closes || c.peer_resets) wait_readable(p.fd);

    Completion done;
    sockets_read(&s, p.fd, b, on_read, &done);
    EXPECT_EQ(0, done.calls) << "callback ran inside its start call";
    ASSERT_TRUE(run_until([&] { return done.calls > 0; }));
    sockets_checkevents(&s, 0);
    EXPECT_EQ(1, done.calls);
    EXPECT_TRUE(done.entry_clear);
    EXPECT_EQ(b, done.b);
    EXPECT_EQ(c.expect_error, done.error);
    EXPECT_EQ(c.expect_closed, done.closed);
    EXPECT_EQ(c.prefilled + c.expect_added, b->size);
    EXPECT_EQ(std::string(c.expect_added, 'a'), std::string(b->buf + c.prefilled, c.expect_added));
    if (b->size < b->capacity) {
      EXPECT_EQ(0, b->buf[b->size]);
    }

    if (c.sent > c.expect_added) {
      // The rest stays in the socket for the next operation.
      buffer_reset(b);
      Completion next;
      sockets_read(&s, p.fd, b, on_read, &next);
      ASSERT_TRUE(run_until([&] { return next.calls > 0; }));
      EXPECT_EQ(c.sent - c.expect_added, b->size);
    }
    if (c.peer_closes && c.sent > 0) {
      Completion end;
      sockets_read(&s, p.fd, b, on_read, &end);
      ASSERT_TRUE(run_until([&] { return end.calls > 0; }));
      EXPECT_EQ(1, end.closed);
    }
    sockets_close(&s, p.fd);
  }
  EXPECT_EQ(0, s.num_clients);
}

TEST_F(SocketsTest, ReadWaitsForTheFirstBytesAndIgnoresIdleReadiness) {
  Pair p = accepted_pair();
  // Readiness with no operation pending changes nothing.
  send_all(p.peer, "early");
  wait_readable(p.fd);
  passes(2);
  EXPECT_EQ(0, s.descs[p.fd].eventtype);

  buffer *b = new_buffer();
  Completion first;
  sockets_read(&s, p.fd, b, on_read, &first);
  ASSERT_TRUE(run_until([&] { return first.calls > 0; }));
  EXPECT_STREQ("early", b->buf);

  buffer_reset(b);
  Completion second;
  int started = s.now;
  sockets_read(&s, p.fd, b, on_read, &second);
  EXPECT_EQ(started + SOCKETS_READ_TIMEOUT, s.descs[p.fd].timeout);
  passes(3);
  EXPECT_EQ(0, second.calls);
  EXPECT_EQ(SOCKETS_STATUS_WAITING, s.descs[p.fd].status);

  send_all(p.peer, "late");
  ASSERT_TRUE(run_until([&] { return second.calls > 0; }));
  EXPECT_EQ(0, second.error);
  EXPECT_STREQ("late", b->buf);
  sockets_close(&s, p.fd);
}

// A read that stopped with its buffer full leaves input behind that the
// last wait reported: the descriptor is not quiet until a read drains it.
TEST_F(SocketsTest, QuietOnlyOnceNoInputIsLeftBehind) {
  Pair p = accepted_pair();
  buffer *b = new_buffer();
  // Seen from the read's completion, as the next step of a caller sees it
  // before any further wait.
  struct Seen {
    int calls = 0;
    bool quiet = false;
  };
  auto on_done = [](int fd, void *data, buffer *, int, int) {
    auto *seen = static_cast<Seen *>(data);
    seen->calls++;
    seen->quiet = sockets_quiet(engine, fd);
  };
  // Each read waits for its bytes, so that its interest stays on after it.
  for (bool fill : {false, true}) {
    SCOPED_TRACE(fill ? "the read filled its buffer" : "the read took all there was");
    buffer_reset(b);
    Seen seen;
    sockets_read(&s, p.fd, b, on_done, &seen);
    passes(1);
    ASSERT_EQ(0, seen.calls);
    send_all(p.peer, std::string(fill ? b->capacity + b->capacity / 2 : 1, 'x'));
    ASSERT_TRUE(run_until([&] { return seen.calls > 0; }));
    EXPECT_EQ(fill, b->size == b->capacity);
    EXPECT_EQ(!fill, seen.quiet);
  }
  sockets_close(&s, p.fd);
}

// ---- deadlines ----

TEST_F(SocketsTest, ExpiredReadOnTheReadyQueueTimesOutWithWhatItHas) {
  Pair p = accepted_pair();
  buffer *b = new_buffer();
  Completion done;
  // A deadline already in the past: the first batch that sees the read
  // pending completes it.
  set_current_time();
  sockets_read_timeout(&s, p.fd, b, -10, on_read, &done);
  sockets_checkevents(&s, 0);
  EXPECT_EQ(1, done.calls);
  EXPECT_EQ(SOCKETS_ETIMEDOUT, done.error);
  EXPECT_EQ(0, b->size);
  sockets_close(&s, p.fd);
}

TEST_F(SocketsTest, WaitingOperationTimesOutInThePassItsDeadlinePassed) {
  Pair p = accepted_pair();
  buffer *b = new_buffer();
  Completion done;
  sockets_read_timeout(&s, p.fd, b, 5, on_read, &done);
  EXPECT_EQ(s.now + 5, s.descs[p.fd].timeout);
  passes(2);
  ASSERT_EQ(SOCKETS_STATUS_WAITING, s.descs[p.fd].status);

  // Move the deadline to this very second, then into the past, rather than
  // wait: due only once the clock is later than it.
  s.descs[p.fd].timeout = get_current_time() + 1;
  sockets_checkevents(&s, 0);
  EXPECT_EQ(0, done.calls);
  s.descs[p.fd].timeout = get_current_time() - 1;
  sockets_checkevents(&s, 10000);
  EXPECT_EQ(1, done.calls);
  EXPECT_EQ(SOCKETS_ETIMEDOUT, done.error);
  EXPECT_TRUE(done.entry_clear);
  sockets_close(&s, p.fd);
}

// Reads that time out, in the order their callbacks ran.
struct TimeoutOrder {
  std::vector<int> fds;
  int completed = 0;  // with bytes
};

void record_timeout(int fd, void *data, buffer *, int error, int) {
  auto *order = static_cast<TimeoutOrder *>(data);
  if (error == SOCKETS_ETIMEDOUT)
    order->fds.push_back(fd);
  else
    order->completed++;
}

// Stands for the clock moving on by `seconds`: every pending deadline comes
// that much nearer, as it would by waiting.
void age_deadlines(sockets *s, int seconds) {
  for (int fd = 0; fd <= s->max_fd; fd++)
    if (s->descs[fd].timeout > 0) s->descs[fd].timeout -= seconds;
}

TEST_F(SocketsTest, ManyDeadlinesFireInTheirOrder) {
  constexpr int N = 24;
  constexpr int FAR = 1000;  // seconds: never reached by the test
  std::vector<Pair> pairs;
  for (int i = 0; i < N; i++) pairs.push_back(accepted_pair());
  TimeoutOrder order;
  // Distinct deadlines in scrambled order.
  for (int i = 0; i < N; i++)
    sockets_read_timeout(&s, pairs[i].fd, new_buffer(), FAR + (i * 7) % N, record_timeout, &order);
  passes(2);

  // The first eight complete and wait again with a later deadline: their
  // heap entries are now early and must not fire.
  std::vector<Completion> later(8);
  for (int i = 0; i < 8; i++) send_all(pairs[i].peer, "x");
  for (int i = 0; i < 8; i++) wait_readable(pairs[i].fd);
  passes(2);
  ASSERT_TRUE(order.fds.empty());
  ASSERT_EQ(8, order.completed);
  for (int i = 0; i < 8; i++)
    sockets_read_timeout(&s, pairs[i].fd, new_buffer(), 5 * FAR, on_read, &later[i]);
  passes(2);
  for (const Pair &p : pairs) ASSERT_EQ(SOCKETS_STATUS_WAITING, s.descs[p.fd].status);

  std::vector<std::pair<int, int>> expected;  // deadline, fd
  for (int i = 8; i < N; i++) expected.push_back({s.descs[pairs[i].fd].timeout, pairs[i].fd});
  std::sort(expected.begin(), expected.end());
  std::vector<int> expected_fds;
  for (auto &e : expected) expected_fds.push_back(e.second);

  age_deadlines(&s, FAR + N);
  sockets_checkevents(&s, 10000);
  EXPECT_EQ(expected_fds, order.fds);
  for (const Completion &c : later) EXPECT_EQ(0, c.calls);

  age_deadlines(&s, 4 * FAR);
  sockets_checkevents(&s, 10000);
  for (const Completion &c : later) EXPECT_EQ(SOCKETS_ETIMEDOUT, c.error);
  for (const Pair &p : pairs) sockets_close(&s, p.fd);
  EXPECT_EQ(0, s.num_deadlines);
}

// Wakes a loop that sleeps without limit after `after`, unless stopped.
struct Watchdog {
  sockets *s;
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
  std::thread thread;

  Watchdog(sockets *target, std::chrono::seconds after) : s(target) {
    thread = std::thread([this, after] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, after, [this] { return stopped; })) sockets_wake(s);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m);
      stopped = true;
    }
    cv.notify_one();
    thread.join();
  }
};

// Real seconds: an idle engine asked to wait without limit still wakes for
// the one deadline it has.
TEST_F(SocketsTest, IdleLoopSleepsUntilTheNearestDeadline) {
  constexpr int AHEAD = 2;
  Pair p = accepted_pair();
  Completion done;
  set_current_time();
  sockets_read_timeout(&s, p.fd, new_buffer(), AHEAD, on_read, &done);
  int deadline = s.descs[p.fd].timeout;
  auto start = std::chrono::steady_clock::now();
  {
    Watchdog watchdog(&s, std::chrono::seconds(10));
    for (int pass = 0; pass < 5 && done.calls == 0; pass++) sockets_checkevents(&s, -1);
  }
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(1, done.calls);
  EXPECT_EQ(SOCKETS_ETIMEDOUT, done.error);
  EXPECT_GT(read_clock(), deadline);
  EXPECT_GT(get_current_time(), deadline) << "the cached clock was not refreshed after the wait";
  EXPECT_LT(took, std::chrono::seconds(AHEAD + 2));
  sockets_close(&s, p.fd);
}

// ---- writes ----

TEST_F(SocketsTest, LargeWriteNeedsManyAttemptsAndArrivesWhole) {
  Pair p = accepted_pair();
  constexpr int SIZE = 4 << 20;
  buffer *b = new_buffer();
  std::string payload(SIZE, 0);
  for (int i = 0; i < SIZE; i++) payload[i] = static_cast<char>(i * 7 + i / 4096);
  buffer_add(b, payload.data(), SIZE);

  set_current_time();
  Completion done;
  sockets_write(&s, p.fd, b, on_write, &done);
  EXPECT_EQ(get_current_time() + 10 + 12 * 4096, s.descs[p.fd].timeout);
  // The first attempt is made by the pass, not by the start call.
  EXPECT_EQ(0, s.descs[p.fd].written);
  sockets_checkevents(&s, 0);
  EXPECT_GT(s.descs[p.fd].written, 0);
  EXPECT_LT(s.descs[p.fd].written, SIZE) << "the socket took 4 MiB at once; the test proves nothing";

  std::string received;
  char chunk[65536];
  for (int i = 0; i < 20 * MAX_PASSES && done.calls == 0; i++) {
    sockets_checkevents(&s, 1);
    ssize_t n;
    while ((n = recv(p.peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) received.append(chunk, n);
  }
  ASSERT_EQ(1, done.calls);
  EXPECT_EQ(0, done.error);
  EXPECT_TRUE(done.entry_clear);
  ssize_t n;
  while (received.size() < payload.size() && (n = recv(p.peer, chunk, sizeof chunk, 0)) > 0)
    received.append(chunk, n);
  EXPECT_TRUE(received == payload);
  sockets_close(&s, p.fd);
}

// Our head in front of the bytes of a buffer behind its first `skip`:
// the stream is the two joined, however the sends cut it.
TEST_F(SocketsTest, WriteAfterSendsThePrefixThenTheBufferPastItsSkip) {
  struct Case {
    int prefix, size, skip;
  };
  // A large one takes many attempts, whose ends fall inside either part.
  for (Case c : {Case{120, 1000, 300}, Case{1, 1, 0}, Case{64, 500, 500}, Case{3000, 4 << 20, 4096}}) {
    SCOPED_TRACE(std::to_string(c.prefix) + " " + std::to_string(c.size) + " " + std::to_string(c.skip));
    Pair p = accepted_pair();
    buffer *head = new_buffer();
    buffer *b = new_buffer();
    std::string prefix(c.prefix, 0), payload(c.size, 0);
    for (int i = 0; i < c.prefix; i++) prefix[i] = static_cast<char>('A' + i % 26);
    for (int i = 0; i < c.size; i++) payload[i] = static_cast<char>(i * 7 + i / 4096);
    buffer_add(head, prefix.data(), c.prefix);
    buffer_add(b, payload.data(), c.size);
    set_current_time();
    Completion done;
    sockets_write_after(&s, p.fd, head, b, c.skip, on_write, &done);
    const int64_t total = c.prefix + c.size - c.skip;
    EXPECT_EQ(get_current_time() + 10 + 12 * total / 1024, s.descs[p.fd].timeout);
    std::string received;
    char chunk[65536];
    ASSERT_TRUE(run_until([&] {
      ssize_t n;
      while ((n = recv(p.peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) received.append(chunk, n);
      return done.calls > 0;
    }));
    EXPECT_EQ(0, done.error);
    EXPECT_EQ(b, done.b);
    EXPECT_TRUE(done.entry_clear);
    // What the socket still holds; a wrong stream must not hang the test.
    pollfd pending{p.peer, POLLIN, 0};
    ssize_t n;
    while (static_cast<int64_t>(received.size()) < total && poll(&pending, 1, 1000) == 1 &&
           (n = recv(p.peer, chunk, sizeof chunk, 0)) > 0)
      received.append(chunk, n);
    EXPECT_TRUE(received == prefix + payload.substr(c.skip)) << received.size() << " bytes of " << total;
    sockets_close(&s, p.fd);
  }
}

// A read from a pool takes its buffer only once input is reported, reads
// into it in the same step, and hands it to the callback; a wait that ends
// before input came hands none.
TEST_F(SocketsTest, ReadNewTakesItsBufferOnlyWhenInputCame) {
  auto in_use = [&] { return pool.blocks.allocated - pool.blocks.numfree; };
  for (bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "idle" : "new");
    Pair p = accepted_pair();
    auto start = [&](Completion *done) {
      if (idle)
        sockets_read_idle(&s, p.fd, &pool, 5, on_read, done);
      else
        sockets_read_new(&s, p.fd, &pool, 5, on_read, done);
    };
    Completion got;
    const int before = in_use();
    start(&got);
    passes(3);
    EXPECT_EQ(0, got.calls);
    EXPECT_EQ(before, in_use()) << "a buffer was taken before input came";
    send_all(p.peer, "request");
    ASSERT_TRUE(run_until([&] { return got.calls > 0; }));
    ASSERT_NE(nullptr, got.b);
    EXPECT_EQ("request", std::string(got.b->buf, got.b->size));
    EXPECT_EQ(0, got.error);
    EXPECT_EQ(1, got.b->refcount) << "the callback owns the buffer";
    EXPECT_TRUE(got.entry_clear);
    buffer_unref(got.b);
    EXPECT_EQ(before, in_use());

    // A wait that times out hands no buffer.
    Completion late;
    start(&late);
    passes(2);
    s.descs[p.fd].timeout = get_current_time() - 1;
    ASSERT_TRUE(run_until([&] { return late.calls > 0; }));
    EXPECT_EQ(SOCKETS_ETIMEDOUT, late.error);
    EXPECT_EQ(nullptr, late.b);
    EXPECT_EQ(before, in_use());
    EXPECT_EQ(0, s.idle_head) << "a finished read stayed reclaimable";

    // Input reported before the read starts: it completes at once, and an
    // idle one is never reclaimable, so a new client cannot cut it short.
    send_all(p.peer, "next");
    passes(3);
    ASSERT_EQ(1, s.descs[p.fd].input_ready);
    Completion at_once;
    start(&at_once);
    EXPECT_EQ(0, s.idle_head);
    ASSERT_TRUE(run_until([&] { return at_once.calls > 0; }));
    ASSERT_NE(nullptr, at_once.b);
    EXPECT_EQ("next", std::string(at_once.b->buf, at_once.b->size));
    buffer_unref(at_once.b);
    sockets_close(&s, p.fd);
  }
}

TEST_F(SocketsTest, WriteDeadlineGrowsTwelveSecondsPerKiB) {
  Pair p = accepted_pair();
  struct Case {
    int size, extra;
  };
  // (12 x size) / 1024 whole seconds on top of ten.
  for (Case c : {Case{0, 10}, Case{85, 10}, Case{86, 11}, Case{1024, 22}, Case{1048576, 10 + 12288}}) {
    buffer *b = new_buffer();
    if (c.size > b->capacity) buffer_grow(b, c.size);
    b->size = c.size;
    std::memset(b->buf, 'w', c.size);
    set_current_time();
    Completion done;
    sockets_write(&s, p.fd, b, on_write, &done);
    EXPECT_EQ(get_current_time() + c.extra, s.descs[p.fd].timeout) << c.size;
    // Drain so that the write completes and the descriptor is free again.
    char sink[65536];
    ASSERT_TRUE(run_until([&] {
      while (recv(p.peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
      }
      return done.calls > 0;
    }));
    EXPECT_EQ(0, done.error);
  }
  sockets_close(&s, p.fd);
}

// Under a rate floor a write to a client is judged window by window: one in
// which the client took the floor's worth renews it, one in which it did not
// ends the write.
TEST_F(SocketsTest, ClientWriteUnderARateFloorIsJudgedByTheWindow) {
  constexpr int RATE = 1000;
  constexpr int SMALL_BUFFER = 4096;
  constexpr int TOTAL = 4 << 20;
  constexpr int WINDOW = 3;  // seconds
  s.settings.client_min_rate = RATE;
  s.settings.client_write_window = WINDOW;
  Pair p = accepted_pair();
  setsockopt(p.fd, SOL_SOCKET, SO_SNDBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
  setsockopt(p.peer, SOL_SOCKET, SO_RCVBUF, &SMALL_BUFFER, sizeof SMALL_BUFFER);
  buffer *b = new_buffer();
  buffer_grow(b, TOTAL);
  b->size = TOTAL;
  std::memset(b->buf, 'r', TOTAL);
  set_current_time();
  Completion done;
  sockets_write(&s, p.fd, b, on_write, &done);
  EXPECT_EQ(get_current_time() + WINDOW, s.descs[p.fd].timeout);
  passes(2);
  ASSERT_EQ(SOCKETS_STATUS_WAITING, s.descs[p.fd].status);

  // The client takes more than the window's worth: the write goes on.
  const int before = s.descs[p.fd].written;
  char sink[4096];
  ASSERT_TRUE(run_until([&] {
    while (recv(p.peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    return s.descs[p.fd].written - before >= RATE * WINDOW;
  }));
  passes(2);
  s.descs[p.fd].timeout = get_current_time() - 1;
  sockets_checkevents(&s, 0);
  EXPECT_EQ(0, done.calls) << "a client above the floor was cut";
  EXPECT_EQ(s.now + WINDOW, s.descs[p.fd].timeout);

  // A window in which it took nothing ends the write.
  s.descs[p.fd].timeout = get_current_time() - 1;
  sockets_checkevents(&s, 10000);
  EXPECT_EQ(1, done.calls);
  EXPECT_EQ(SOCKETS_ETIMEDOUT, done.error);
  sockets_close(&s, p.fd);
}

TEST_F(SocketsTest, ResetPeerSurfacesAsErrorsNotSignals) {
  struct Case {
    const char *name;
    bool read_first;  // the read takes the reset; the write then meets a dead socket (EPIPE)
  };
  // The default disposition, so that a SIGPIPE would end the test binary.
  auto previous = signal(SIGPIPE, SIG_DFL);
  for (Case c : {Case{"write meets the reset", false}, Case{"write after the reset was read", true}}) {
    SCOPED_TRACE(c.name);
    Pair p = accepted_pair();
    reset_close(p.peer);
    plain.pop_back();
    wait_readable(p.fd);
    buffer *b = new_buffer();
    if (c.read_first) {
      Completion read;
      sockets_read(&s, p.fd, b, on_read, &read);
      ASSERT_TRUE(run_until([&] { return read.calls > 0; }));
      EXPECT_EQ(ECONNRESET, read.error);
    }
    buffer_add(b, std::string(200000, 'r').data(), 200000);
    Completion done;
    sockets_write(&s, p.fd, b, on_write, &done);
    ASSERT_TRUE(run_until([&] { return done.calls > 0; }));
    EXPECT_EQ(c.read_first ? EPIPE : ECONNRESET, done.error);
    sockets_close(&s, p.fd);
  }
  signal(SIGPIPE, previous);
}

// The interest mask of fd in the engine's epoll set as the kernel lists it,
// or -1 when fd is not in the set.
long epoll_interest(const sockets &s, int fd) {
  FILE *f = fopen(("/proc/self/fdinfo/" + std::to_string(s.epoll_fd)).c_str(), "r");
  if (!f) return -1;
  char line[256];
  long mask = -1;
  while (fgets(line, sizeof line, f)) {
    int tfd;
    unsigned long events;
    if (sscanf(line, "tfd: %d events: %lx", &tfd, &events) == 2 && tfd == fd)
      mask = static_cast<long>(events);
  }
  fclose(f);
  return mask;
}

bool in_epoll_set(const sockets &s, int fd) { return epoll_interest(s, fd) >= 0; }

// A reset on a descriptor with no operation would be reported on every wait
// (errors ignore the interest mask) and keep the loop from ever sleeping.
TEST_F(SocketsTest, IdleDescriptorWhosePeerFailsLeavesTheSetUntilItsNextOperation) {
  Pair p = accepted_pair();
  ASSERT_TRUE(in_epoll_set(s, p.fd));
  reset_close(p.peer);
  plain.pop_back();
  wait_readable(p.fd);
  passes(2);
  EXPECT_FALSE(in_epoll_set(s, p.fd));
  Completion read;
  sockets_read(&s, p.fd, new_buffer(), on_read, &read);
  ASSERT_TRUE(run_until([&] { return read.calls > 0; }));
  EXPECT_EQ(ECONNRESET, read.error);
  sockets_close(&s, p.fd);
}

// ---- callback order ----

struct Chain {
  sockets *s;
  buffer *b;
  int fd;
  int remaining;
  int calls = 0;
};

// Each completion starts the next write at once; an empty write completes at
// its first attempt.
void chain_write(int fd, void *data, buffer *b, int error) {
  auto *c = static_cast<Chain *>(data);
  c->calls++;
  EXPECT_EQ(0, c->s->descs[fd].eventtype);
  if (--c->remaining > 0) sockets_write(c->s, fd, b, chain_write, c);
}

TEST_F(SocketsTest, CallbacksStartedFromCallbacksRunInTheNextBatch) {
  Pair p = accepted_pair();
  buffer *b = new_buffer();
  Chain chain{&s, b, p.fd, 7};
  sockets_write(&s, p.fd, b, chain_write, &chain);
  EXPECT_EQ(0, chain.calls);
  // While work is left queued a pass does not wait, also with many clients
  // open: the 10-second limit would otherwise hold the second and third pass.
  s.num_clients = 500;
  time_t start = time(nullptr);
  sockets_checkevents(&s, 10000);
  EXPECT_EQ(3, chain.calls) << "three batches per pass";
  sockets_checkevents(&s, 10000);
  EXPECT_EQ(6, chain.calls);
  sockets_checkevents(&s, 0);
  EXPECT_EQ(7, chain.calls);
  EXPECT_TRUE(queue_is_empty(&s.ready_queue));
  EXPECT_LT(time(nullptr) - start, 5);
  s.num_clients = 1;
  sockets_close(&s, p.fd);
}

struct Echo {
  sockets *s;
  Completion read, write;
};

// A write callback may close its descriptor.
void echo_written(int fd, void *data, buffer *b, int error) {
  auto *e = static_cast<Echo *>(data);
  on_write(fd, &e->write, b, error);
  sockets_close(e->s, fd);
}

// A read callback may start a write on the same descriptor.
void echo_read(int fd, void *data, buffer *b, int error, int closed) {
  auto *e = static_cast<Echo *>(data);
  on_read(fd, &e->read, b, error, closed);
  sockets_write(e->s, fd, b, echo_written, e);
}

TEST_F(SocketsTest, CallbacksMayStartTheNextOperationOrClose) {
  Pair p = accepted_pair();
  buffer *b = new_buffer();
  Echo echo{&s, {}, {}};
  sockets_read(&s, p.fd, b, echo_read, &echo);
  send_all(p.peer, "ping");
  ASSERT_TRUE(run_until([&] { return echo.write.calls > 0; }));
  EXPECT_EQ(1, echo.read.calls);
  EXPECT_TRUE(echo.read.entry_clear);
  EXPECT_EQ(0, echo.write.error);
  char reply[8] = {};
  ASSERT_EQ(4, recv(p.peer, reply, sizeof reply, 0));
  EXPECT_STREQ("ping", reply);
  EXPECT_EQ(0, recv(p.peer, reply, sizeof reply, 0));
  EXPECT_EQ(0, s.num_clients);
}

// ---- hand-backs from other threads ----

struct Handback {
  sockets *s;
  std::atomic<int> queued{0};  // what other threads produced
  int collected = 0;           // what the loop took, loop thread only
  int runs = 0;
  int rewake = 0;  // further passes the collector asks for
};

void collect_handback(void *data) {
  auto *h = static_cast<Handback *>(data);
  h->runs++;
  h->collected = h->queued.load();
  if (h->rewake > 0) {
    h->rewake--;
    sockets_wake(h->s);
  }
}

TEST_F(SocketsTest, HandBackFromAnotherThreadEndsALongWait) {
  Handback h{&s};
  sockets_on_wake(&s, collect_handback, &h);
  auto start = std::chrono::steady_clock::now();
  std::thread producer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    h.queued = 1;
    sockets_wake(&s);
  });
  sockets_checkevents(&s, 10000);
  auto took = std::chrono::steady_clock::now() - start;
  producer.join();
  EXPECT_LT(took, std::chrono::seconds(3)) << "the wake did not end the wait";
  // The collector runs in the pass after the wake, on this thread.
  for (int pass = 0; pass < 2 && h.runs == 0; pass++) sockets_checkevents(&s, 0);
  EXPECT_EQ(1, h.runs);
  EXPECT_EQ(1, h.collected);
  sockets_checkevents(&s, 0);
  EXPECT_EQ(1, h.runs) << "collectors run only after a wake";
}

TEST_F(SocketsTest, BurstOfWakesCostsOneWrite) {
  Handback h{&s};
  sockets_on_wake(&s, collect_handback, &h);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; t++)
    producers.emplace_back([&] {
      for (int i = 0; i < 100; i++) {
        h.queued++;
        sockets_wake(&s);
      }
    });
  for (std::thread &t : producers) t.join();
  uint64_t count = 0;
  ASSERT_EQ(static_cast<ssize_t>(sizeof count), read(s.wake_fd, &count, sizeof count));
  EXPECT_EQ(1u, count);
  // The flag, not the descriptor, carries the wake: drained, it still counts.
  sockets_checkevents(&s, 0);
  EXPECT_EQ(1, h.runs);
  EXPECT_EQ(400, h.collected);
  // Once collected, the next wake writes again.
  sockets_wake(&s);
  ASSERT_EQ(static_cast<ssize_t>(sizeof count), read(s.wake_fd, &count, sizeof count));
  EXPECT_EQ(1u, count);
}

TEST_F(SocketsTest, CollectorThatLeavesWorkRunsAgainWithoutSleeping) {
  Handback h{&s, {}, 0, 0, 2};
  Handback other{&s};
  sockets_on_wake(&s, collect_handback, &h);
  sockets_on_wake(&s, collect_handback, &other);
  sockets_wake(&s);
  // Each of these passes collects first, then finds the next wake pending.
  auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 2; pass++) sockets_checkevents(&s, 10000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(2, h.runs);
  sockets_checkevents(&s, 0);
  EXPECT_EQ(3, h.runs);
  EXPECT_EQ(3, other.runs) << "every collector runs after a wake";
}

// Two engines on two threads share nothing: each echoes over its own
// loopback connection and names addresses in its own text.
struct EchoPeer {
  int accepted = -1;
  Completion read, write;
};

void echo_accept(int clientfd, sockaddr_28, void *data) {
  static_cast<EchoPeer *>(data)->accepted = clientfd;
}
void echo_peer_read(int fd, void *data, buffer *b, int error, int closed) {
  on_read(fd, &static_cast<EchoPeer *>(data)->read, b, error, closed);
}

bool engine_round_trip(const std::string &text) {
  sockets e{};
  sockets_init(&e, engine_settings());
  bufferpool bp{};
  bufferpool_init(&bp, 1024, 4);
  EchoPeer peer;
  int lfd = sockets_new(&e, AF_INET);
  sockaddr_28 a = loopback4();
  bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in));
  listen(lfd, 4);
  sockets_listen(&e, lfd, echo_accept, &peer);
  sockaddr_28 bound = local_address(lfd);
  int client = plain_connect(bound);
  for (int i = 0; i < MAX_PASSES && peer.accepted < 0; i++) sockets_checkevents(&e, 10);
  buffer *b = buffer_alloc(&bp);
  bool ok = peer.accepted >= 0;
  if (ok) {
    send_all(client, text);
    sockets_read(&e, peer.accepted, b, echo_peer_read, &peer);
    for (int i = 0; i < MAX_PASSES && peer.read.calls == 0; i++) sockets_checkevents(&e, 10);
    ok = peer.read.calls == 1 && std::string(b->buf, b->size) == text;
    for (int i = 0; i < 1000 && ok; i++) {
      ok = std::string(sockets_to_string(&bound)) == "127.0.0.1:" + std::to_string(ntohs(bound.sin6_port));
    }
    sockets_close(&e, peer.accepted);
  }
  close(client);
  buffer_unref(b);
  sockets_release(&e);
  bufferpool_release(&bp);
  return ok;
}

TEST_F(SocketsTest, TwoEnginesRunSideBySideOnTwoThreads) {
  bool other_ok = false;
  std::thread other([&] { other_ok = engine_round_trip("from the other thread"); });
  bool this_ok = engine_round_trip("from this thread");
  other.join();
  EXPECT_TRUE(this_ok);
  EXPECT_TRUE(other_ok);
}

// ---- connects ----

TEST_F(SocketsTest, ConnectReportsSuccessAndRefusal) {
  int lfd = keep(plain_listener(16));
  // A bound port that does not listen refuses, and nobody else can take it.
  int closed_port = keep(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_28 any = loopback4();
  ASSERT_EQ(0, bind(closed_port, reinterpret_cast<sockaddr *>(&any), sizeof(sockaddr_in)));

  struct Case {
    const char *name;
    sockaddr_28 target;
    int expect_error;
  };
  std::vector<Case> cases = {{"listening", local_address(lfd), 0},
                             {"refused", local_address(closed_port), ECONNREFUSED}};
  int lfd6 = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_28 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  if (lfd6 >= 0 && bind(lfd6, reinterpret_cast<sockaddr *>(&v6), sizeof v6) == 0 && listen(lfd6, 16) == 0)
    cases.push_back({"listening on ::1", local_address(lfd6), 0});
  if (lfd6 >= 0) keep(lfd6);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = sockets_new(&s, c.target.sin6_family);
    ASSERT_GT(fd, 2);
    Completion done;
    sockets_connect(&s, fd, &c.target, on_connect, &done);
    EXPECT_EQ(0, done.calls);
    ASSERT_TRUE(run_until([&] { return done.calls > 0; }));
    EXPECT_EQ(c.expect_error, done.error);
    EXPECT_TRUE(done.entry_clear);
    sockets_close(&s, fd);
  }
}

TEST_F(SocketsTest, ConnectThatIsNeverAnsweredTimesOut) {
  // A listener with a full backlog drops further handshakes, so the connect
  // stays in progress.
  int lfd = keep(plain_listener(0));
  sockaddr_28 target = local_address(lfd);
  for (int i = 0; i < 3; i++) {
    int c = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(c, reinterpret_cast<const sockaddr *>(&target), sizeof(sockaddr_in));
  }

  for (int deadline : {80, 10}) {
    s.settings.connect_timeout = deadline;
    set_current_time();
    int fd = sockets_new(&s, AF_INET);
    Completion done;
    sockets_connect(&s, fd, &target, on_connect, &done);
    EXPECT_EQ(get_current_time() + deadline, s.descs[fd].timeout);
    passes(3);
    ASSERT_EQ(0, done.calls) << "the handshake was answered; the backlog trick failed";
    ASSERT_EQ(SOCKETS_STATUS_WAITING, s.descs[fd].status);

    s.descs[fd].timeout = get_current_time() - 1;
    passes(1);
    EXPECT_EQ(1, done.calls);
    EXPECT_EQ(SOCKETS_ETIMEDOUT, done.error);
    sockets_close(&s, fd);
  }
}

// ---- accepting ----

TEST_F(SocketsTest, OneListeningReportAcceptsAtMostFortyClients) {
  Accepted accepted;
  int lfd = engine_listener(&accepted);
  sockaddr_28 target = local_address(lfd);
  for (int i = 0; i < 100; i++) keep(plain_connect(target));

  std::vector<size_t> per_pass;
  for (int i = 0; i < 3; i++) {
    sockets_checkevents(&s, 100);
    per_pass.push_back(accepted.fds.size());
  }
  EXPECT_EQ((std::vector<size_t>{40, 80, 100}), per_pass);
  EXPECT_EQ(100, s.num_clients);
  EXPECT_EQ(AF_INET, accepted.last_peer.sin6_family);
  for (int fd : accepted.fds) {
    EXPECT_EQ(1, s.descs[fd].is_client);
    sockets_close(&s, fd);
  }
  EXPECT_EQ(0, s.num_clients);
}

// ---- a full client table ----

TEST_F(SocketsTest, FullTableWithoutIdleClientsRefusesAtOnce) {
  Accepted accepted;
  int lfd = engine_listener(&accepted);
  s.max_clients = 2;
  sockaddr_28 target = local_address(lfd);
  std::vector<int> peers;
  for (int i = 0; i < 4; i++) peers.push_back(keep(plain_connect(target)));

  passes(3);
  ASSERT_EQ(2u, accepted.fds.size());
  EXPECT_EQ(2, s.num_clients);
  EXPECT_EQ(2u, s.refused_full);
  EXPECT_EQ(0u, s.reclaimed_idle);
  // The two beyond the budget were closed, not left in the backlog; the
  // first two were accepted and hear nothing.
  EXPECT_TRUE(refused_soon(peers[2]));
  EXPECT_TRUE(refused_soon(peers[3]));
  pollfd p{peers[0], POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 0));
  // Listening goes on.
  EXPECT_NE(0, epoll_interest(s, lfd) & EPOLLIN);

  sockets_close(&s, accepted.fds[0]);
  keep(plain_connect(target));
  EXPECT_TRUE(run_until([&] { return accepted.fds.size() == 3; }));
  EXPECT_EQ(2u, s.refused_full);
  for (size_t i = 1; i < accepted.fds.size(); i++) sockets_close(&s, accepted.fds[i]);
}

TEST_F(SocketsTest, FullTableReclaimsTheOldestIdleClientFirst) {
  constexpr int FAR = 1000;  // seconds: never reached by the test
  Pair a = accepted_pair(), b = accepted_pair(), c = accepted_pair();
  s.max_clients = 3;
  ClientRead ra, rb, rc;
  sockets_read_idle(&s, a.fd, &pool, FAR, client_read_done, &ra);
  sockets_read_idle(&s, b.fd, &pool, FAR, client_read_done, &rb);
  sockets_read_new(&s, c.fd, &pool, FAR, client_read_done, &rc);  // busy: never reclaimed
  // b's next request arrives: b is busy, then idle again, now after a.
  send_all(b.peer, "x");
  ASSERT_TRUE(run_until([&] { return rb.calls == 1; }));
  EXPECT_EQ(0, rb.error);
  sockets_read_idle(&s, b.fd, &pool, FAR, client_read_done, &rb);
  passes(2);

  sockaddr_28 target = local_address(pair_listener);
  keep(plain_connect(target));
  ASSERT_TRUE(run_until([&] { return pair_accepted.fds.size() == 4 && ra.calls == 1; }));
  EXPECT_EQ(SOCKETS_ERECLAIMED, ra.error);
  EXPECT_EQ(0, ra.size);
  EXPECT_EQ(1, rb.calls);
  // The newcomer was accepted first; the reclaimed read completed after it.
  EXPECT_LT(pair_accepted.at.back(), ra.at);
  EXPECT_TRUE(refused_soon(a.peer));
  EXPECT_EQ(1u, s.reclaimed_idle);
  EXPECT_EQ(3, s.num_clients);

  keep(plain_connect(target));
  ASSERT_TRUE(run_until([&] { return pair_accepted.fds.size() == 5 && rb.calls == 2; }));
  EXPECT_EQ(SOCKETS_ERECLAIMED, rb.error);
  EXPECT_EQ(2u, s.reclaimed_idle);

  // Nobody is idle now: the next one is refused, and c's read goes on.
  int f = keep(plain_connect(target));
  EXPECT_TRUE(refused_soon(f));
  EXPECT_EQ(1u, s.refused_full);
  EXPECT_EQ(5u, pair_accepted.fds.size());
  EXPECT_EQ(0, rc.calls);
  EXPECT_EQ(3, s.num_clients);
}

// However an idle read ends, its client is no longer on the list: a newcomer
// at the full table then finds nobody to reclaim.
TEST_F(SocketsTest, IdleReadsThatEndLeaveTheList) {
  constexpr int DEADLINE = 30;
  enum class Ending { bytes, peer_close, timeout };
  for (Ending ending : {Ending::bytes, Ending::peer_close, Ending::timeout}) {
    SCOPED_TRACE(static_cast<int>(ending));
    s.max_clients = TEST_MAX_FD;
    Pair p = accepted_pair();
    ClientRead r;
    sockets_read_idle(&s, p.fd, &pool, DEADLINE, client_read_done, &r);
    passes(1);
    if (ending == Ending::bytes) send_all(p.peer, "GET");
    if (ending == Ending::peer_close) shutdown(p.peer, SHUT_WR);
    if (ending == Ending::timeout) age_deadlines(&s, DEADLINE + 2);
    ASSERT_TRUE(run_until([&] { return r.calls == 1; }));
    EXPECT_EQ(ending == Ending::timeout ? SOCKETS_ETIMEDOUT : 0, r.error);
    EXPECT_EQ(0, s.idle_head);
    EXPECT_EQ(0, s.idle_tail);

    s.max_clients = s.num_clients;  // full with whoever is left
    uint64_t refused = s.refused_full;
    int f = keep(plain_connect(local_address(pair_listener)));
    EXPECT_TRUE(refused_soon(f));
    EXPECT_EQ(refused + 1, s.refused_full);
    EXPECT_EQ(0u, s.reclaimed_idle);
    EXPECT_EQ(1, r.calls);
    if (ending == Ending::bytes) sockets_close(&s, p.fd);
  }
}

// With no descriptor left, accept fails; the spare descriptor makes room for
// a moment so that the client is refused rather than left in the backlog.
// Only when the spare is gone too does accepting pause, until a close frees a
// descriptor.
// The child builds its own engine: an epoll set is shared across fork, so
// the fixture's would change under the parent.
TEST(SocketsSpareTest, OutOfDescriptorsTheSpareRefusesTheClient) {
  pid_t child = start_child([] {
    sockets t{};
    sockets_init(&t, engine_settings());
    auto passes = [&](int n) {
      for (int i = 0; i < n; i++) sockets_checkevents(&t, 10);
    };
    Accepted accepted;
    int lfd = sockets_new(&t, AF_INET);
    sockaddr_28 a = loopback4();
    CHILD_CHECK(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)) == 0);
    CHILD_CHECK(listen(lfd, 16) == 0);
    sockets_listen(&t, lfd, on_accept, &accepted);
    int spare_peer = sockets_new(&t, AF_INET);  // closed later to free a descriptor
    int first = plain_connect(local_address(lfd));
    int second = plain_connect(local_address(lfd));

    // The spare is lost first: another thread took the descriptor it freed.
    close(t.spare_fd);
    t.spare_fd = -1;
    CHILD_CHECK(open("/dev/null", O_RDONLY) >= 0);
    int lowest_free = open("/dev/null", O_RDONLY);
    close(lowest_free);
    rlimit tight{};
    getrlimit(RLIMIT_NOFILE, &tight);
    tight.rlim_cur = lowest_free;  // every descriptor below is taken
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &tight) == 0);
    passes(2);
    pollfd p{first, POLLIN, 0};
    CHILD_CHECK(t.accept_paused);
    CHILD_CHECK(poll(&p, 1, 0) == 0);  // still waiting in the backlog
    CHILD_CHECK(t.refused_full == 0);

    // A close frees a descriptor: the spare comes back, then the listener,
    // and both waiting clients are refused.
    sockets_close(&t, spare_peer);
    CHILD_CHECK(t.spare_fd >= 0);
    CHILD_CHECK(!t.accept_paused);
    passes(2);
    CHILD_CHECK(accepted.fds.empty());
    CHILD_CHECK(t.refused_full == 2);
    CHILD_CHECK(peer_refused(first));
    CHILD_CHECK(peer_refused(second));
    CHILD_CHECK(!t.accept_paused);
    CHILD_CHECK(fcntl(t.spare_fd, F_GETFD) != -1);
    return true;
  });
  EXPECT_TRUE(child_succeeded(child));
}

// Under a file limit of 64, everything the budget promises fits: a full
// table of clients, each with a backend connection, and then the reserve.
TEST(SocketsBudgetTest, FullTableOfClientsAndBackendsFitsUnderALimitOf64) {
  constexpr rlim_t LIMIT = 64;
  constexpr int DEFAULT_DNS_EXPIRES = 24 * 3600;  // seconds
  int backend = plain_listener(256);
  sockaddr_28 backend_addr = local_address(backend);
  int report[2];
  ASSERT_EQ(0, pipe(report));

  struct Budget {
    int port;
    int max_clients;
  };
  struct Child {
    sockets *s;
    sockaddr_28 backend;
    int connected = 0;
    int no_descriptor = 0;
  };
  pid_t child = start_child([&] {
    close(report[0]);
    rlimit rl{LIMIT, LIMIT};
    CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    // The default configuration as start-up hands it over: its probe makes
    // the limit's last number the table's, and without a backend there is
    // a resolver with its cache.
    const int max_fd = static_cast<int>(LIMIT) - 1;
    sockets_settings defaults = engine_settings(max_fd, 1, 0);
    defaults.with_resolver = true;
    defaults.dns = {DNS_CACHE_ENTRIES, DEFAULT_DNS_EXPIRES, max_fd};
    sockets t{};
    sockets_init(&t, defaults);
    Child c{&t, backend_addr};
    int lfd = sockets_new(&t, AF_INET);
    CHILD_CHECK(lfd >= 0);
    sockaddr_28 a = loopback4();
    CHILD_CHECK(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)) == 0);
    CHILD_CHECK(listen(lfd, 256) == 0);
    sockets_listen(
        &t, lfd,
        [](int, sockaddr_28, void *data) {
          auto *ch = static_cast<Child *>(data);
          int fd = sockets_new(ch->s, AF_INET);
          if (fd < 0) {
            ch->no_descriptor++;
            return;
          }
          sockets_connect(
              ch->s, fd, &ch->backend,
              [](int, void *d, int error) {
                if (error == 0) static_cast<Child *>(d)->connected++;
              },
              ch);
        },
        &c);
    Budget b{ntohs(local_address(lfd).sin6_port), t.max_clients};
    CHILD_CHECK(write(report[1], &b, sizeof b) == sizeof b);
    for (int i = 0; i < MAX_PASSES && (c.connected < t.max_clients || t.refused_full == 0); i++)
      sockets_checkevents(&t, 10);
    CHILD_CHECK(c.no_descriptor == 0);
    CHILD_CHECK(t.num_clients == t.max_clients);
    CHILD_CHECK(c.connected == t.max_clients);
    CHILD_CHECK(t.refused_full == 1);
    // What start-up opens after the engine still has its descriptors.
    int reserve = SOCKETS_RESERVE_FDS + (t.dns ? DNS_NUM_THREADS * SOCKETS_DNS_FDS_PER_THREAD : 0);
    for (int i = 0; i < reserve; i++) CHILD_CHECK(open("/dev/null", O_RDONLY) >= 0);
    return true;
  });
  close(report[1]);
  Budget b{};
  ASSERT_EQ(static_cast<ssize_t>(sizeof b), read(report[0], &b, sizeof b));
  close(report[0]);
  EXPECT_GT(b.max_clients, 10);  // the process's own descriptors cost a handful, not half
  sockaddr_28 engine_addr = loopback4(static_cast<uint16_t>(b.port));
  std::vector<int> clients;
  for (int i = 0; i < b.max_clients + 1; i++) clients.push_back(plain_connect(engine_addr));
  // The one beyond the table is refused; the others are held.
  EXPECT_TRUE(peer_refused(clients.back(), 5000));
  EXPECT_TRUE(child_succeeded(child));
  for (int fd : clients) close(fd);
  close(backend);
}

// ---- closing ----

TEST_F(SocketsTest, ClosingTheHighestDescriptorLowersMaxFd) {
  // Four consecutive numbers above any descriptor the process inherited.
  std::vector<int> below;
  int fds[4];
  for (int &fd : fds) fd = sockets_new(&s, AF_INET);
  for (int tries = 0; tries < 64 && fds[0] + 3 != fds[3]; tries++) {
    below.push_back(fds[0]);
    std::copy(fds + 1, fds + 4, fds);
    fds[3] = sockets_new(&s, AF_INET);
  }
  ASSERT_EQ(fds[0] + 3, fds[3]) << "descriptors not consecutive";
  EXPECT_EQ(fds[3], s.max_fd);
  sockets_close(&s, fds[2]);
  sockets_close(&s, fds[1]);
  EXPECT_EQ(fds[3], s.max_fd);
  sockets_close(&s, fds[3]);
  EXPECT_EQ(fds[0], s.max_fd);
  sockets_close(&s, fds[0]);
  EXPECT_LT(s.max_fd, fds[0]);
  for (int fd : below) sockets_close(&s, fd);
}

TEST_F(SocketsTest, CloseDiscardsUnreadInputSoThePeerSeesAnOrderlyEnd) {
  Pair p = accepted_pair();
  send_all(p.peer, std::string(700, 'u'));
  wait_readable(p.fd);
  sockets_close(&s, p.fd);
  char c;
  EXPECT_EQ(0, recv(p.peer, &c, 1, 0));
  // A reset would have moved the peer to CLOSE; an orderly end leaves it
  // waiting for its own close.
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(0, getsockopt(p.peer, IPPROTO_TCP, TCP_INFO, &info, &len));
  EXPECT_EQ(TCP_CLOSE_WAIT, info.tcpi_state);
  EXPECT_EQ(0, s.num_clients);
  EXPECT_EQ(0, s.descs[p.fd].opened);
}

// ---- misuse ----

using SocketsDeathTest = SocketsTest;

// Escapes the regular-expression characters of an assertion text.
std::string literal(const char *text) {
  std::string out;
  for (const char *p = text; *p; p++) {
    if (std::strchr("()*.+?[]{}|^$\\", *p)) out += '\\';
    out += *p;
  }
  return out;
}

// The table ends at max_total_fd: a socket numbered beyond it is refused like
// a socket the system cannot give, and an accepted one is fatal, before any
// entry past the end is touched.
TEST(SocketsTableDeathTest, DescriptorsBeyondTheTable) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(probe, 0);
  close(probe);
  // The epoll set takes `probe`, the wake descriptor and the spare the next
  // two, and one socket fits after them.
  sockets t{};
  sockets_init(&t, engine_settings(probe + 3));
  ASSERT_EQ(probe, t.epoll_fd);
  t.max_clients = 10;  // the tiny table leaves no client budget of its own

  int lfd = sockets_new(&t, AF_INET);
  ASSERT_EQ(probe + 3, lfd);
  errno = 0;
  EXPECT_EQ(-1, sockets_new(&t, AF_INET));
  EXPECT_EQ(EMFILE, errno);
  EXPECT_EQ(lfd, t.max_fd);

  sockaddr_28 a = loopback4();
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(sockaddr_in)));
  ASSERT_EQ(0, listen(lfd, 16));
  Accepted accepted;
  sockets_listen(&t, lfd, on_accept, &accepted);
  int client = plain_connect(local_address(lfd));
  EXPECT_DEATH(sockets_checkevents(&t, 1000), literal("clientfd <= s->settings.max_total_fd"));
  close(client);
  sockets_release(&t);
}

TEST_F(SocketsDeathTest, MisuseStopsWithTheAssertionText) {
  Pair p = accepted_pair();
  int idle = sockets_new(&s, AF_INET);
  buffer *b = new_buffer();
  buffer *full = new_buffer();
  full->size = full->capacity;
  Completion done;
  sockets_read(&s, p.fd, b, on_read, &done);  // stays pending: the peer is silent

  EXPECT_DEATH(sockets_read(&s, p.fd, b, on_read, &done), literal("d->eventtype == 0"));
  EXPECT_DEATH(sockets_write(&s, p.fd, b, on_write, &done), literal("d->data == ((void *)0)"));
  sockaddr_28 target = loopback4(1);
  EXPECT_DEATH(sockets_connect(&s, p.fd, &target, on_connect, &done), literal("d->data == ((void *)0)"));
  EXPECT_DEATH(sockets_close(&s, p.fd), literal("d->eventtype == 0"));
  EXPECT_DEATH(sockets_read(&s, idle, full, on_read, &done), literal("amount > 0"));
  EXPECT_DEATH(sockets_read(&s, idle, b, nullptr, &done), literal("callback != ((void *)0)"));
  EXPECT_DEATH(sockets_read(&s, 2, b, on_read, &done), literal("fd > 2 && fd <= s->settings.max_total_fd"));
  EXPECT_DEATH(sockets_write(&s, TEST_MAX_FD + 1, b, on_write, &done),
               literal("fd > 2 && fd <= s->settings.max_total_fd"));
  EXPECT_DEATH(sockets_connect(&s, TEST_MAX_FD, &target, on_connect, &done), literal("d->opened == 1"));
  EXPECT_DEATH(sockets_listen(&s, TEST_MAX_FD, on_accept, nullptr), literal("d->opened == 1"));
  EXPECT_DEATH(sockets_close(&s, TEST_MAX_FD), literal("d->opened == 1"));
  s.num_listen = 16;
  EXPECT_DEATH(sockets_listen(&s, idle, on_accept, nullptr), literal("s->num_listen < 16"));
  for (int i = 0; i < SOCKETS_MAX_COLLECTORS; i++) sockets_on_wake(&s, collect_handback, nullptr);
  EXPECT_DEATH(sockets_on_wake(&s, collect_handback, nullptr),
               literal("s->num_collectors < SOCKETS_MAX_COLLECTORS"));
  s.num_collectors = 0;

  // The pending read is still intact and completes normally.
  send_all(p.peer, "ok");
  ASSERT_TRUE(run_until([&] { return done.calls > 0; }));
  EXPECT_STREQ("ok", b->buf);
  buffer_reset(full);
  sockets_close(&s, p.fd);
  sockets_close(&s, idle);
}

}  // namespace
