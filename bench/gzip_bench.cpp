// Cost of one gzip stream compressing a 16 KiB text reply in 4 KiB jobs
// through a real worker thread, driven as the relay drives it: attach, queue a
// job, wait for the hand-back, collect, and finally flush and continue on the
// worker until the trailer is out.

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "base/buffer.h"
#include "gzip/gzipencoder.h"

namespace {

constexpr int BODY_SIZE = 16 * 1024;
constexpr int JOB_SIZE = 4096;
constexpr int OUT_BLOCK = 8192;

struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  int notified = 0;
};

void on_finished(void *arg) {
  auto *w = static_cast<Waker *>(arg);
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->notified += 1;
  }
  w->cv.notify_one();
}

std::string reply_text() {
  static constexpr const char *WORDS[] = {
      "<li class=\"item\">", "reply ", "body ", "42 ", "</li>\n", "proxy "};
  std::string out;
  for (unsigned i = 0; out.size() < BODY_SIZE; i = i * 7 + 3) out += WORDS[i % std::size(WORDS)];
  out.resize(BODY_SIZE);
  return out;
}

void BM_GzipStream16K(benchmark::State &state) {
  // Workers are detached and never end: the module and its waker stay.
  static Waker *waker = new Waker;
  static gzip_client *m = [] {
    auto *mod = new gzipmodule;
    gzip_init(mod, 1);
    auto *client = new gzip_client;
    gzip_client_init(client, mod, on_finished, waker);
    return client;
  }();
  bufferpool bp;
  bufferpool_init(&bp, OUT_BLOCK, 16);
  const std::string body = reply_text();
  int64_t compressed = 0;

  // Queues a job (a continue when `in` is null) and waits for its hand-back.
  auto run_job = [&](gzipencoder *gz, buffer *in) {
    int seen;
    {
      std::lock_guard<std::mutex> g(waker->mu);
      seen = waker->notified;
    }
    if (in)
      gzip_add(gz, in, nullptr);
    else
      gzip_continue(gz, nullptr);
    {
      std::unique_lock<std::mutex> g(waker->mu);
      waker->cv.wait(g, [&] { return waker->notified != seen; });
    }
    gzipencoder *back;
    while (gzip_get_finished(m, &back, 1) == 0) {
    }
  };

  for (auto _ : state) {
    gzipencoder *gz = gzip_alloc(m->module, m);
    buffer *out = buffer_alloc(&bp);
    gzip_set_output(gz, out);
    for (int pos = 0; pos < BODY_SIZE; pos += JOB_SIZE) {
      buffer *in = buffer_alloc(&bp);
      buffer_add(in, body.data() + pos, JOB_SIZE);
      run_job(gz, in);
      // A compressed text batch fits the output buffer: nothing is left over.
      if (gzip_input_pending(gz)) state.SkipWithError("output buffer too small");
      buffer_unref(in);
    }
    gzip_flush(gz);
    for (;;) {
      run_job(gz, nullptr);
      if (gz->finished) break;
      compressed += out->size;
      buffer_reset(out);
      gzip_set_output(gz, out);
    }
    compressed += out->size;
    buffer_unref(out);
    gzip_free(m->module, gz);
  }
  state.SetBytesProcessed(state.iterations() * BODY_SIZE);
  state.counters["ratio"] =
      static_cast<double>(compressed) / static_cast<double>(state.iterations() * BODY_SIZE);
  bufferpool_release(&bp);
}
BENCHMARK(BM_GzipStream16K);

}  // namespace

BENCHMARK_MAIN();
