// Cost of the socket engine per operation: a byte stream pushed through one
// loopback connection with sockets_write on one end and sockets_read on the
// other, both driven only by sockets_checkevents; and the cost of one
// hand-back from a wake to its collector.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "base/buffer.h"
#include "http/currenttime.h"
#include "net/sockets.h"

namespace {

struct Stream {
  sockets *s;
  int writer, reader;
  bool stop = false;  // the writer starts no further write
  int64_t bytes_read = 0;
  int64_t reads = 0, writes = 0;
};

void on_write(int fd, void *data, buffer *b, int error) {
  auto *st = static_cast<Stream *>(data);
  st->writes++;
  if (error == 0 && !st->stop) sockets_write(st->s, fd, b, on_write, st);
}

void on_read(int fd, void *data, buffer *b, int error, int closed) {
  auto *st = static_cast<Stream *>(data);
  st->reads++;
  st->bytes_read += b->size;
  buffer_reset(b);
  if (error == 0 && !closed) sockets_read(st->s, fd, b, on_read, st);
}

int accepted_fd = -1;
void on_accept(int clientfd, sockaddr_28, void *) { accepted_fd = clientfd; }
void on_connect(int, void *data, int error) { *static_cast<int *>(data) = error == 0 ? 1 : -1; }

sockets engine;
bufferpool pool;
sockaddr_28 listen_address;

template <class Pred>
void run_until(Pred done) {
  for (int i = 0; i < 10000 && !done(); i++) sockets_checkevents(&engine, 10);
}

// The engine and its listening socket, once per process.
void setup_engine() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  sockets_settings settings{};
  settings.max_total_fd = 1029;
  settings.num_listen = 1;
  settings.num_backends = 1;
  settings.connect_timeout = 80;
  set_current_time();
  sockets_init(&engine, settings);
  bufferpool_init(&pool, 4096, 16);

  int lfd = sockets_new(&engine, AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  listen(lfd, 16);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  std::memcpy(&listen_address, &a, sizeof a);
  sockets_listen(&engine, lfd, on_accept, nullptr);
}

// Args: size of each write, size of the read buffer.
void BM_LoopbackStream(benchmark::State &state) {
  setup_engine();
  int writer = sockets_new(&engine, AF_INET);
  int connected = 0;
  accepted_fd = -1;
  sockets_connect(&engine, writer, &listen_address, on_connect, &connected);
  run_until([&] { return connected != 0 && accepted_fd >= 0; });
  if (connected != 1 || accepted_fd < 0) {
    state.SkipWithError("loopback connection failed");
    return;
  }

  Stream st{&engine, writer, accepted_fd};
  buffer *out = buffer_alloc(&pool);
  buffer *in = buffer_alloc(&pool);
  int write_size = static_cast<int>(state.range(0));
  if (write_size > out->capacity) buffer_grow(out, write_size);
  std::memset(out->buf, 's', write_size);
  out->size = write_size;
  if (state.range(1) > in->capacity) buffer_grow(in, static_cast<int>(state.range(1)));

  sockets_write(&engine, st.writer, out, on_write, &st);
  sockets_read(&engine, st.reader, in, on_read, &st);
  for (auto _ : state) sockets_checkevents(&engine, 10);

  state.SetBytesProcessed(st.bytes_read);
  state.counters["reads"] = benchmark::Counter(static_cast<double>(st.reads), benchmark::Counter::kIsRate);
  state.counters["writes"] = benchmark::Counter(static_cast<double>(st.writes), benchmark::Counter::kIsRate);

  // Let the last write finish, then close: the reader drains and sees the end.
  st.stop = true;
  run_until([&] { return engine.descs[st.writer].eventtype == 0; });
  sockets_close(&engine, st.writer);
  run_until([&] { return engine.descs[st.reader].eventtype == 0; });
  sockets_close(&engine, st.reader);
  buffer_unref(out);
  buffer_unref(in);
}

void count_handback(void *data) { ++*static_cast<int64_t *>(data); }

// One hand-back round: another thread's wake and the pass that runs the
// collector (here both on this thread, so the cost is the engine's own).
void BM_HandBack(benchmark::State &state) {
  setup_engine();
  static int64_t collected = 0;
  static bool registered = false;
  if (!registered) sockets_on_wake(&engine, count_handback, &collected);
  registered = true;
  int64_t before = collected;
  for (auto _ : state) {
    sockets_wake(&engine);
    sockets_checkevents(&engine, 10);
  }
  state.counters["collected"] =
      benchmark::Counter(static_cast<double>(collected - before), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_HandBack);
BENCHMARK(BM_LoopbackStream)
    ->Args({512, 4096})
    ->Args({4096, 4096})
    ->Args({65536, 16384})
    ->Args({1 << 20, 65536});

BENCHMARK_MAIN();
