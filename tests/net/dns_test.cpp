// The resolver: worker lookups, the answer cache and delivery on the event
// loop. Nothing here needs a name server: names resolve from /etc/hosts or
// as numeric literals. Names that must fail are under ".invalid" and carry a
// '!', which the system lookup refuses at once without asking a name server:
// no test may send a query off this machine.

#include "net/dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "http/currenttime.h"
#include "net/sockets.h"

namespace {

const bool resolver_options_set = [] {
  setenv("RES_OPTIONS", "timeout:1 attempts:1", 0);
  return true;
}();

constexpr auto ANSWER_WAIT = std::chrono::seconds(10);

// Workers keep a pointer to their resolver for ever, so resolvers made here
// are never freed; kept here, they are still reachable at exit.
std::vector<dns *> *kept_resolvers = new std::vector<dns *>;

constexpr int TEST_MAX_FD = 1024;  // the descriptor budget the queues are sized from

dns *new_resolver(int max_entries, int expires) {
  set_current_time();
  dns *d = new dns();
  kept_resolvers->push_back(d);
  dns_init(d, {max_entries, expires, TEST_MAX_FD}, nullptr, nullptr);
  return d;
}

struct answer {
  bool failed;
  bool cached;
  std::string addr;  // dotted quad
};

answer to_answer(const dns_request *req) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, req->addr, text, sizeof(text));
  return {req->failed != 0, req->cached != 0, text};
}

dns_request *new_request(dns *d, const std::string &name) {
  dns_request *req = dns_alloc_request(d);
  std::memset(req, 0, sizeof(*req));
  std::memcpy(req->name, name.data(), name.size());
  req->namelen = static_cast<uint8_t>(name.size());
  return req;
}

// Collects exactly `count` answers (the results queue has no descriptor to
// wait on, so this polls with a bounded wait).
std::vector<answer> collect(dns *d, int count) {
  std::vector<answer> got;
  dns_request *out[16];
  const auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
  while (static_cast<int>(got.size()) < count && std::chrono::steady_clock::now() < deadline) {
    const int n = dns_getresults(d, out, 16);
    for (int i = 0; i < n; i++) {
      got.push_back(to_answer(out[i]));
      dns_free_request(d, out[i]);
    }
    if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return got;
}

answer lookup(dns *d, const std::string &name) {
  dns_lookup(d, new_request(d, name));
  std::vector<answer> got = collect(d, 1);
  EXPECT_EQ(got.size(), 1u) << name;
  return got.empty() ? answer{true, false, "none"} : got[0];
}

// Plays a worker: puts an answer on the results queue and lets the
// event-loop side cache it.
void give_answer(dns *d, const std::string &name, const char *addr, bool failed = false) {
  dns_request *req = new_request(d, name);
  inet_pton(AF_INET, addr, req->addr);
  req->failed = failed ? 1 : 0;
  queue_add(&d->results, req);
  EXPECT_EQ(collect(d, 1).size(), 1u);
}

void forget(dns *d, const std::string &name) { dns_remove(d, name.data(), static_cast<int>(name.size())); }

// A numeric name of `len` characters that resolves to 127.0.0.1 without any
// name service: leading zeros make the first part octal 0177.
std::string loopback_literal(size_t len) { return std::string(len - 9, '0') + "177.0.0.1"; }

TEST(DnsWorkers, ResolveThroughTheThreads) {
  dns *d = new_resolver(0, 3600);
  struct {
    std::string name;
    bool failed;
    std::string addr;
  } cases[] = {
      {"localhost", false, "127.0.0.1"},
      {"127.0.0.1", false, "127.0.0.1"},
      {"nosuchhost!.invalid", true, "0.0.0.0"},
      {"", true, "0.0.0.0"},
      {"0.1.2.3", true, "0.1.2.3"},  // 0.0.0.0/8 is no usable address
  };
  for (const auto &c : cases) {
    answer a = lookup(d, c.name);
    EXPECT_EQ(a.failed, c.failed) << c.name;
    EXPECT_FALSE(a.cached) << c.name;
    EXPECT_EQ(a.addr, c.addr) << c.name;
  }
  EXPECT_EQ(d->resolver->num_entries, 0);
}

TEST(DnsWorkers, ManyRequestsAllComeBack) {
  dns *d = new_resolver(0, 3600);
  constexpr int N = 300;
  for (int i = 0; i < N; i++) dns_lookup(d, new_request(d, i % 2 ? "localhost" : "x!.invalid"));
  std::vector<answer> got = collect(d, N);
  ASSERT_EQ(static_cast<int>(got.size()), N);
  int ok = 0;
  for (const answer &a : got) ok += a.failed ? 0 : 1;
  EXPECT_EQ(ok, N / 2);
}

TEST(DnsCache, SuccessfulAnswersAreCachedAndServedFromTheCache) {
  dns *d = new_resolver(100, 3600);
  EXPECT_FALSE(lookup(d, "localhost").cached);
  EXPECT_EQ(d->resolver->num_entries, 1);

  // A hit is queued at once: no worker is involved.
  dns_lookup(d, new_request(d, "localhost"));
  dns_request *out[4];
  ASSERT_EQ(dns_getresults(d, out, 4), 1);
  answer hit = to_answer(out[0]);
  dns_free_request(d, out[0]);
  EXPECT_TRUE(hit.cached);
  EXPECT_FALSE(hit.failed);
  EXPECT_EQ(hit.addr, "127.0.0.1");
  EXPECT_EQ(d->resolver->num_entries, 1);
}

TEST(DnsCache, FailedAndLongNamesAreNeverCached) {
  dns *d = new_resolver(100, 3600);
  EXPECT_TRUE(lookup(d, "nosuchhost!.invalid").failed);
  EXPECT_TRUE(lookup(d, "nosuchhost!.invalid").failed);  // tried afresh
  EXPECT_TRUE(lookup(d, "0.1.2.3").failed);
  give_answer(d, "f!.invalid", "10.0.0.1", true);
  EXPECT_EQ(d->resolver->num_entries, 0);

  const std::string at_bound = loopback_literal(DNS_CACHED_NAME_MAX);
  EXPECT_FALSE(lookup(d, at_bound).failed);
  EXPECT_FALSE(lookup(d, at_bound).cached);
  EXPECT_EQ(d->resolver->num_entries, 0);

  const std::string below = loopback_literal(DNS_CACHED_NAME_MAX - 1);
  EXPECT_FALSE(lookup(d, below).cached);
  EXPECT_TRUE(lookup(d, below).cached);
  EXPECT_EQ(d->resolver->num_entries, 1);
}

TEST(DnsCache, AnAnswerAlreadyCachedAddsNothing) {
  dns *d = new_resolver(100, 3600);
  give_answer(d, "a!.invalid", "10.0.0.1");
  give_answer(d, "a!.invalid", "10.0.0.2");
  EXPECT_EQ(d->resolver->num_entries, 1);
  EXPECT_EQ(lookup(d, "a!.invalid").addr, "10.0.0.1");
}

// The cached clock does not move inside a test, so a lifetime of 0 makes an
// entry expire at this very second and -1 a second ago.
TEST(DnsCache, EntryIsUsedUpToAndIncludingItsExpirySecond) {
  struct {
    int expires;
    bool hit;
  } cases[] = {{3600, true}, {0, true}, {-1, false}};
  for (const auto &c : cases) {
    dns *d = new_resolver(100, c.expires);
    give_answer(d, "a!.invalid", "10.0.0.1");
    ASSERT_EQ(d->resolver->num_entries, 1);
    answer a = lookup(d, "a!.invalid");
    EXPECT_EQ(a.cached, c.hit) << c.expires;
    EXPECT_EQ(a.failed, !c.hit) << c.expires;  // a miss goes to a worker, which fails
    EXPECT_EQ(d->resolver->num_entries, c.hit ? 1 : 0) << c.expires;
  }
}

TEST(DnsCache, FullCacheEvictsTheLeastRecentlyUsed) {
  dns *d = new_resolver(3, 3600);
  give_answer(d, "a!.invalid", "10.0.0.1");
  give_answer(d, "b!.invalid", "10.0.0.2");
  give_answer(d, "c!.invalid", "10.0.0.3");
  EXPECT_TRUE(lookup(d, "a!.invalid").cached);  // a is now newer than b and c
  give_answer(d, "d!.invalid", "10.0.0.4");
  EXPECT_EQ(d->resolver->num_entries, 3);

  EXPECT_FALSE(lookup(d, "b!.invalid").cached);
  for (const char *name : {"a!.invalid", "c!.invalid", "d!.invalid"})
    EXPECT_TRUE(lookup(d, name).cached) << name;

  // Order of use now: a, c, d; the next answer evicts a.
  give_answer(d, "e!.invalid", "10.0.0.5");
  EXPECT_FALSE(lookup(d, "a!.invalid").cached);
  EXPECT_EQ(d->resolver->num_entries, 3);
}

TEST(DnsCache, RemoveForgetsTheName) {
  dns *d = new_resolver(100, 3600);
  give_answer(d, "a!.invalid", "10.0.0.1");
  give_answer(d, "b!.invalid", "10.0.0.2");
  forget(d, "a!.invalid");
  forget(d, "never!.invalid");
  forget(d, "");
  EXPECT_EQ(d->resolver->num_entries, 1);
  EXPECT_FALSE(lookup(d, "a!.invalid").cached);
  EXPECT_TRUE(lookup(d, "b!.invalid").cached);

  // Re-adding after a removal reuses the freed entry cleanly.
  give_answer(d, "a!.invalid", "10.0.0.9");
  EXPECT_EQ(lookup(d, "a!.invalid").addr, "10.0.0.9");
  EXPECT_EQ(d->resolver->num_entries, 2);
}

TEST(DnsCache, OffMeansNothingIsCached) {
  dns *d = new_resolver(0, 3600);
  give_answer(d, "a!.invalid", "10.0.0.1");
  forget(d, "a!.invalid");
  EXPECT_EQ(d->resolver->num_entries, 0);
  EXPECT_FALSE(lookup(d, "localhost").cached);
  EXPECT_FALSE(lookup(d, "localhost").cached);
}

int bucket_of(const dns *d, const std::string &name) {
  for (int b = 0; b < d->resolver->num_buckets; b++)
    for (dns_entry *e = d->resolver->buckets[b]; e != nullptr; e = e->next)
      if (std::string(e->name, e->namelen) == name) return b;
  return -1;
}

// The bucket comes from the exact bytes, taken as signed, with unsigned
// 32-bit arithmetic: "pqo\xe9" wraps below zero on its last byte.
TEST(DnsCache, BucketHashIsExact) {
  dns *d = new_resolver(DNS_CACHE_ENTRIES, 3600);
  ASSERT_EQ(d->resolver->num_buckets, 10001);
  struct {
    std::string name;
    int bucket;
  } cases[] = {{"a", 1740}, {"A", 1708}, {"\xe9", 1620}, {"pqo\xe9", 7820}, {"localhost", 5578}};
  for (const auto &c : cases) {
    give_answer(d, c.name, "10.0.0.1");
    EXPECT_EQ(bucket_of(d, c.name), c.bucket) << c.name;
  }
  // Another letter case normally lands in another bucket and misses ...
  EXPECT_FALSE(lookup(d, "LOCALHOST").cached);
  EXPECT_TRUE(lookup(d, "LOCALHOST").cached);
  EXPECT_EQ(d->resolver->num_entries, 6);

  // ... but within one bucket names compare ignoring case.
  dns *small = new_resolver(100, 3600);
  ASSERT_EQ(small->resolver->num_buckets, 101);
  give_answer(small, "abcdefgh", "10.0.0.1");
  answer a = lookup(small, "AbcDefGH");
  EXPECT_TRUE(a.cached);
  EXPECT_EQ(a.addr, "10.0.0.1");
}

TEST(DnsCache, SameBucketChainsStayConsistent) {
  // One bucket's worth of names in a tiny table: insert, evict and remove
  // from the middle of chains.
  dns *d = new_resolver(7, 3600);
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 20; i++) {
      char text[32];
      std::snprintf(text, sizeof(text), "h%d!.invalid", i);
      const std::string name = text;
      give_answer(d, name, "10.1.1.1");
      if (i % 3 == 0) forget(d, name);
    }
    EXPECT_LE(d->resolver->num_entries, 7);
  }
  int in_list = 0;
  for (dns_entry *e = d->resolver->lru_head->lru_next; e != d->resolver->lru_tail; e = e->lru_next) {
    EXPECT_EQ(e->lru_next->lru_prev, e);
    in_list++;
  }
  int in_chains = 0;
  for (int b = 0; b < d->resolver->num_buckets; b++)
    for (dns_entry *e = d->resolver->buckets[b]; e != nullptr; e = e->next) in_chains++;
  EXPECT_EQ(in_list, d->resolver->num_entries);
  EXPECT_EQ(in_chains, d->resolver->num_entries);
}

// Through the engine: the answer arrives from sockets_checkevents, never
// inside sockets_dnslookup, a cached one included.
struct delivery {
  int calls = 0;
  int failed = -1;
  std::string addr;
};

sockets *resolver_engine();

void on_answer(const unsigned char *addr, void *data, int failed) {
  auto *got = static_cast<delivery *>(data);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, addr, text, sizeof(text));
  got->calls++;
  got->failed = failed;
  got->addr = text;
  // A real requester starts its next operation here, and the pass does not
  // sleep after it; this one leaves the loop nothing to do, so it asks for
  // the next pass at once.
  sockets_wake(resolver_engine());
}

sockets *resolver_engine() {
  static sockets *engine = [] {
    sockets_settings direct{};
    direct.max_total_fd = TEST_MAX_FD;
    direct.num_listen = 1;
    direct.with_resolver = true;
    direct.dns = {DNS_CACHE_ENTRIES, 3600, TEST_MAX_FD};
    direct.connect_timeout = 80;
    set_current_time();
    auto *s = new sockets();
    sockets_init(s, direct);
    return s;
  }();
  return engine;
}

// Passes that would each sleep for the whole answer wait: the worker's
// hand-back must end them.
void run_until_answered(sockets *s, const delivery &got) {
  const int long_wait = static_cast<int>(std::chrono::milliseconds(ANSWER_WAIT).count());
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 4 && got.calls == 0; pass++) sockets_checkevents(s, long_wait);
  EXPECT_LT(std::chrono::steady_clock::now() - start, ANSWER_WAIT / 2) << "the answer did not wake the loop";
}

TEST(DnsEngine, AnswersArriveOnTheEventLoop) {
  sockets *s = resolver_engine();
  ASSERT_NE(s->dns, nullptr);
  const std::string name = "localhost";
  forget(s->dns, name);

  delivery first;
  sockets_dnslookup(s, name.data(), static_cast<int>(name.size()), on_answer, &first);
  EXPECT_EQ(first.calls, 0);
  run_until_answered(s, first);
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.failed, 0);
  EXPECT_EQ(first.addr, "127.0.0.1");

  delivery cached;
  sockets_dnslookup(s, name.data(), static_cast<int>(name.size()), on_answer, &cached);
  EXPECT_EQ(cached.calls, 0);
  sockets_checkevents(s, 0);
  EXPECT_EQ(cached.calls, 1);
  EXPECT_EQ(cached.addr, "127.0.0.1");
}

TEST(DnsEngine, LongNamesAreCutTo63Characters) {
  sockets *s = resolver_engine();
  // Resolves only when cut: the full name is no numeric address.
  const std::string name = loopback_literal(DNS_NAME_MAX) + "2345678";
  delivery got;
  sockets_dnslookup(s, name.data(), static_cast<int>(name.size()), on_answer, &got);
  run_until_answered(s, got);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.failed, 0);
  EXPECT_EQ(got.addr, "127.0.0.1");
}

TEST(DnsEngine, UnresolvableNameFails) {
  sockets *s = resolver_engine();
  delivery got;
  sockets_dnslookup(s, "nosuchhost!.invalid", 19, on_answer, &got);
  run_until_answered(s, got);
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.failed, 1);
  EXPECT_EQ(got.addr, "0.0.0.0");
}

// ---- One resolver, several loops ----

std::atomic<int> notified[4];

void count_notify(void *arg) { static_cast<std::atomic<int> *>(arg)->fetch_add(1); }

// Each loop's thread resolves names of its own through one resolver: every
// answer comes back to the record that asked, with the requester's data and
// a notify on that record only, and the cache filled by one loop answers
// the others.
TEST(DnsLoops, EachAnswerReachesTheLoopThatAsked) {
  constexpr int LOOPS = 4;
  constexpr int NAMES = 40;
  set_current_time();
  auto *r = new dns_resolver();
  dns_resolver_init(r, {DNS_CACHE_ENTRIES, 3600, TEST_MAX_FD});
  auto *loops = new dns[LOOPS];
  for (int t = 0; t < LOOPS; t++) dns_attach(&loops[t], r, count_notify, &notified[t]);
  auto name_of = [](int t, int i) { return "127.0." + std::to_string(t) + "." + std::to_string(i + 1); };

  // Submits names, then collects until all are back; returns what came back
  // wrong. data tags each request with its loop and name.
  auto run = [&](int t, const std::vector<int> &owners, std::vector<answer> *got) {
    dns *d = &loops[t];
    int wrong = 0;
    for (int i = 0; i < NAMES; i++) {
      dns_request *req = new_request(d, name_of(owners[i], i));
      req->data = reinterpret_cast<void *>(static_cast<intptr_t>(t * NAMES + i));
      dns_lookup(d, req);
    }
    dns_request *out[16];
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
    while (static_cast<int>(got->size()) < NAMES && std::chrono::steady_clock::now() < deadline) {
      const int n = dns_getresults(d, out, 16);
      for (int k = 0; k < n; k++) {
        const int tag = static_cast<int>(reinterpret_cast<intptr_t>(out[k]->data));
        const answer a = to_answer(out[k]);
        if (out[k]->client != d || tag / NAMES != t || a.addr != name_of(owners[tag % NAMES], tag % NAMES))
          wrong++;
        got->push_back(a);
        dns_free_request(d, out[k]);
      }
      if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return wrong;
  };

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    std::vector<std::vector<answer>> got(LOOPS);
    std::vector<int> wrong(LOOPS);
    std::vector<std::thread> threads;
    for (int t = 0; t < LOOPS; t++) {
      // Round 0: names of the loop's own; round 1: the next loop's, cached by now.
      const std::vector<int> owners(NAMES, round == 0 ? t : (t + 1) % LOOPS);
      threads.emplace_back([&, t, owners] { wrong[t] = run(t, owners, &got[t]); });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < LOOPS; t++) {
      EXPECT_EQ(got[t].size(), static_cast<size_t>(NAMES)) << t;
      EXPECT_EQ(wrong[t], 0) << t;
      for (const answer &a : got[t]) {
        EXPECT_FALSE(a.failed);
        EXPECT_EQ(a.cached, round == 1);
      }
      EXPECT_EQ(notified[t].load(), (round + 1) * NAMES) << t;
    }
  }
  EXPECT_EQ(r->num_entries, LOOPS * NAMES);

  // A name one loop forgets is forgotten for all.
  forget(&loops[0], name_of(1, 0));
  EXPECT_EQ(r->num_entries, LOOPS * NAMES - 1);
  EXPECT_FALSE(lookup(&loops[2], name_of(1, 0)).cached);
}

}  // namespace
