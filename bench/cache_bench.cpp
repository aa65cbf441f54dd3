// Cost of the shared reply cache per hit: cache_get and cache_close on hot
// keys from 1, 2 and 4 threads, against one cache (one lock) and against the
// same entries spread over independent caches by key (what shards with a
// lock each would cost). Also the bare lock pair, and the buffer fast path
// that every hit's pieces go through. "tsc" is time-stamp-counter ticks per
// operation.

#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "cache/cache.h"
#include "http/currenttime.h"

namespace {

constexpr int HOT_KEYS = 64;
constexpr int SHARDS = 8;
constexpr int MEMORY = 64 * 1024 * 1024;
constexpr int MAX_ITEM = 1024 * 1024;
constexpr int BODY_BLOCK = 16384;
constexpr int BODY_BYTES = 1000;
constexpr int LIFETIME = 3600;

struct HotSet {
  cache one;
  cache shards[SHARDS];
  bufferpool pool;
  std::vector<std::string> keys;
};

cache *shard_of(HotSet *h, int i) { return &h->shards[i % SHARDS]; }

void store(cache *c, bufferpool *bp, const std::string &k) {
  buffer *key = buffer_alloc(bp);
  buffer_add(key, k.data(), static_cast<int>(k.size()));
  http_reply r{};
  r.buffer = buffer_alloc(bp);
  r.content_length = BODY_BYTES;
  r.has_content_length = 1;
  r.expires = get_current_time() + LIFETIME;
  cacheditem *item = cache_create(c, key, &r);
  buffer *body = buffer_alloc(bp);
  body->size = BODY_BYTES;
  cacheditem_write(c, item, body);
  cache_create_done(c, item, BODY_BYTES);
  buffer_unref(body);
  buffer_unref(r.buffer);
  buffer_unref(key);
}

// Built once, before any benchmark thread runs, and kept for the process.
HotSet *hot() {
  static HotSet *h = [] {
    set_current_time();
    auto *s = new HotSet;
    bufferpool_init(&s->pool, BODY_BLOCK, 4 * HOT_KEYS);
    cache_init(&s->one, MEMORY, MAX_ITEM, BODY_BLOCK);
    for (cache &c : s->shards) cache_init(&c, MEMORY / SHARDS, MAX_ITEM, BODY_BLOCK);
    for (int i = 0; i < HOT_KEYS; i++) {
      s->keys.push_back("www.example" + std::to_string(i) + ".com/index.html");
      store(&s->one, &s->pool, s->keys.back());
      store(shard_of(s, i), &s->pool, s->keys.back());
    }
    return s;
  }();
  return h;
}

// Lookup keys as the request code hands them: a buffer over the text.
std::vector<buffer> lookup_keys(HotSet *h) {
  std::vector<buffer> out;
  for (std::string &k : h->keys) out.push_back(buffer{k.data(), int(k.size()), int(k.size()), 1, nullptr});
  return out;
}

void report_tsc(benchmark::State &state, uint64_t ticks) {
  state.counters["tsc"] = benchmark::Counter(double(ticks), benchmark::Counter::kAvgIterations);
}

void BM_GetCloseOneLock(benchmark::State &state) {
  HotSet *h = hot();
  std::vector<buffer> keys = lookup_keys(h);
  int i = state.thread_index() * (HOT_KEYS / 4);
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    cacheditem *item = cache_get(&h->one, &keys[i % HOT_KEYS], 1);
    benchmark::DoNotOptimize(item);
    cache_close(&h->one, item);
    i++;
  }
  report_tsc(state, __rdtsc() - start);
}
BENCHMARK(BM_GetCloseOneLock)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_GetCloseSharded(benchmark::State &state) {
  HotSet *h = hot();
  std::vector<buffer> keys = lookup_keys(h);
  int i = state.thread_index() * (HOT_KEYS / 4);
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    cache *c = shard_of(h, i % HOT_KEYS);
    cacheditem *item = cache_get(c, &keys[i % HOT_KEYS], 1);
    benchmark::DoNotOptimize(item);
    cache_close(c, item);
    i++;
  }
  report_tsc(state, __rdtsc() - start);
}
BENCHMARK(BM_GetCloseSharded)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// What the lock adds to one get/close: two uncontended lock pairs.
void BM_LockPair(benchmark::State &state) {
  std::mutex m;
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  report_tsc(state, __rdtsc() - start);
}
BENCHMARK(BM_LockPair);

// The owner's alloc and last unref: the single-holder path takes no
// read-modify-write.
void BM_BufferAllocUnref(benchmark::State &state) {
  bufferpool bp;
  bufferpool_init(&bp, BODY_BLOCK, HOT_KEYS);
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    buffer *b = buffer_alloc(&bp);
    benchmark::DoNotOptimize(b);
    buffer_unref(b);
  }
  report_tsc(state, __rdtsc() - start);
  bufferpool_release(&bp);
}
BENCHMARK(BM_BufferAllocUnref);

// A second holder (the cache) takes and drops its reference: two atomic
// read-modify-writes.
void BM_BufferRefUnref(benchmark::State &state) {
  bufferpool bp;
  bufferpool_init(&bp, BODY_BLOCK, HOT_KEYS);
  buffer *b = buffer_alloc(&bp);
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    buffer_ref(b);
    benchmark::DoNotOptimize(b);
    buffer_unref(b);
  }
  report_tsc(state, __rdtsc() - start);
  buffer_unref(b);
  bufferpool_release(&bp);
}
BENCHMARK(BM_BufferRefUnref);

}  // namespace

BENCHMARK_MAIN();
