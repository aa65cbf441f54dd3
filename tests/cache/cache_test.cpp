// Reply cache: keys and the "www." rule, visibility while filling, size and
// coding rules, locking, lazy expiry, eviction and the memory accounting, the
// status-page list and the body cursor. Entries are built as the relay
// builds them: a parsed reply head, keys and bodies in pooled buffers.

#include "cache/cache.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "http/currenttime.h"
#include "http/http.h"

namespace {

constexpr int KEY_BLOCK = 64;
constexpr int HEAD_BLOCK = 512;
constexpr int RELAY_BLOCK = 16384;
constexpr int GZIP_BLOCK = 4096;
constexpr int POOL_KEEP = 64;
constexpr int MB = 1024 * 1024;
constexpr int LIFETIME = 3600;

std::string http_date(time_t t) {
  char out[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(out, sizeof(out), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

class CacheTest : public ::testing::Test {
 protected:
  cache c{};
  bool ready = false;
  bufferpool keys{}, heads{}, relay{}, gzip{};

  void SetUp() override {
    set_current_time();
    http_init({LIFETIME, false, nullptr, false});
    bufferpool_init(&keys, KEY_BLOCK, POOL_KEEP);
    bufferpool_init(&heads, HEAD_BLOCK, POOL_KEEP);
    bufferpool_init(&relay, RELAY_BLOCK, POOL_KEEP);
    bufferpool_init(&gzip, GZIP_BLOCK, POOL_KEEP);
  }

  // Every reference the cache took must be back: the pools check it.
  void TearDown() override {
    http_init({});
    if (HasFailure()) return;
    if (ready) cache_release(&c);
    bufferpool_release(&keys);
    bufferpool_release(&heads);
    bufferpool_release(&relay);
    bufferpool_release(&gzip);
  }

  void init(int memory, int maxitem = MB) {
    cache_init(&c, memory, maxitem, RELAY_BLOCK);
    ready = true;
  }

  buffer *key(std::string_view text) {
    buffer *b = buffer_alloc(&keys);
    buffer_add(b, text.data(), (int)text.size());
    return b;
  }

  // A cacheable 200 with the extra header lines given, parsed as the relay
  // parses it; the caller frees it.
  http_reply parse(uint32_t length, const std::string &extra = "", bufferpool *from = nullptr) {
    const int now = get_current_time();
    const std::string head = "HTTP/1.1 200 OK\r\nDate: " + http_date(now) +
                             "\r\nExpires: " + http_date(now + LIFETIME) +
                             "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
    buffer *b = buffer_alloc(from ? from : &heads);
    buffer_add(b, head.data(), (int)head.size());
    http_reply r;
    http_parse p;
    http_init_reply(&r, b, &p);
    EXPECT_EQ(http_parse_reply(&r, &p), http_parse_result::ok) << head;
    EXPECT_GT(r.expires, now) << head;
    return r;
  }

  cacheditem *create(std::string_view k, uint32_t length, bool gzipped = false,
                     const std::string &extra = "") {
    buffer *kb = key(k);
    http_reply r = parse(length, extra);
    r.gzipped = gzipped;
    cacheditem *item = cache_create(&c, kb, &r);
    buffer_unref(kb);
    http_free_reply(&r);
    return item;
  }

  // Body buffers handed over as the relay does: written, then let go.
  void write(cacheditem *item, bufferpool *bp, int count, int size) {
    for (int i = 0; i < count; i++) {
      buffer *b = buffer_alloc(bp);
      if (size > b->capacity) buffer_grow(b, size);
      memset(b->buf, 'a' + i % 26, (size_t)size);
      b->size = size;
      cacheditem_write(&c, item, b);
      buffer_unref(b);
    }
  }

  // A complete plain entry of `length` bytes in relay buffers.
  cacheditem *store(std::string_view k, int length) {
    cacheditem *item = create(k, (uint32_t)length);
    if (!item) return nullptr;
    int left = length;
    while (left > 0) {
      const int n = left < RELAY_BLOCK ? left : RELAY_BLOCK;
      write(item, &relay, 1, n);
      left -= n;
    }
    cache_create_done(&c, item, length);
    return item;
  }

  cacheditem *get(std::string_view k, int accept_gzip = 1) {
    buffer *kb = key(k);
    cacheditem *item = cache_get(&c, kb, accept_gzip);
    buffer_unref(kb);
    return item;
  }

  bool present(std::string_view k) {
    cacheditem *item = get(k);
    if (item) cache_close(&c, item);
    return item != nullptr;
  }

  buffer *key_in(bufferpool *bp, std::string_view text) {
    buffer *b = buffer_alloc(bp);
    buffer_add(b, text.data(), (int)text.size());
    return b;
  }

  // used_memory is the sum of the charges, and each charge is what its
  // entry holds (no less than its reservation while it is filled).
  void expect_accounting() {
    int64_t sum = 0;
    int count = 0;
    for (int i = 0; i < c.hashtable.size; i++) {
      for (const cacheditem *it = c.hashtable.chains[i]; it; it = it->hashnext) {
        int64_t held = 0;
        for (int j = 0; j < it->num_buffers; j++) held += it->body[j]->capacity;
        const int64_t body = it->complete ? held : std::max(held, it->reserved);
        EXPECT_EQ(it->charge, it->reply.buffer->capacity + it->key->capacity + CACHE_ITEM_OVERHEAD + body);
        sum += it->charge;
        count++;
      }
    }
    EXPECT_EQ(c.used_memory, sum);
    EXPECT_EQ(c.num_items, count);
  }
};

// One charge of a plain entry whose key and head fit a block each.
constexpr int64_t fixed_charge = HEAD_BLOCK + KEY_BLOCK + CACHE_ITEM_OVERHEAD;

TEST_F(CacheTest, Sizing) {
  init(100 * MB);
  EXPECT_EQ(c.max_items, 11377);
  EXPECT_EQ(c.hashtable.size, 11377);
  cache_release(&c);
  init(9216 * 8);  // 8 is even, 9 divisible by 3, 10 by 5
  EXPECT_EQ(c.hashtable.size, 11);
}

TEST_F(CacheTest, WwwPrefixRule) {
  struct {
    const char *stored, *asked;
    bool found;
  } cases[] = {
      {"www.example.com/a", "example.com/a", true},     {"example.com/a", "www.example.com/a", true},
      {"WwW.example.com/a", "example.com/a", true},     {"example.com/a", "WWW.example.com/a", true},
      {"www.example.com/a", "www.example.com/a", true}, {"www.example.com/a", "Example.com/a", false},
      {"example.com/a", "example.com/A", false},        {"wwwexample.com/a", "example.com/a", false},
      {"ww.example.com/a", "example.com/a", false},     {"www.example.com/a", "example.com/ab", false},
  };
  init(4 * MB);
  for (const auto &t : cases) {
    ASSERT_NE(store(t.stored, 100), nullptr) << t.stored;
    EXPECT_EQ(present(t.asked), t.found) << t.stored << " asked as " << t.asked;
    // A key that shares the entry cannot start a second one.
    cacheditem *second = create(t.asked, 100);
    EXPECT_EQ(second == nullptr, t.found) << t.asked;
    if (second) cache_create_aborted(&c, second);
    cache_release(&c);
    init(4 * MB);
  }
}

TEST_F(CacheTest, CodedEntryOnlyForClientsThatTakeIt) {
  init(4 * MB);
  cacheditem *item = create("a.com/gz", 100000, true);
  ASSERT_NE(item, nullptr);
  write(item, &gzip, 3, 3000);
  cache_create_done(&c, item, 9000);
  EXPECT_EQ(get("a.com/gz", 0), nullptr);
  cacheditem *hit = get("a.com/gz", 1);
  ASSERT_EQ(hit, item);
  EXPECT_EQ(hit->reply.content_length, 9000u);
  EXPECT_EQ(hit->received_length, 100000);
  cache_close(&c, hit);

  // The backend's own coding counts the same.
  ASSERT_NE(store("a.com/br", 100), nullptr);
  cacheditem *br = get("a.com/br");
  ASSERT_NE(br, nullptr);
  cache_close(&c, br);
  cache_release(&c);
  init(4 * MB);
  cacheditem *coded = create("a.com/br", 100, false, "Content-Encoding: br\r\n");
  ASSERT_NE(coded, nullptr);
  cache_create_done(&c, coded, 100);
  EXPECT_EQ(get("a.com/br", 0), nullptr);
  EXPECT_TRUE(present("a.com/br"));
  expect_accounting();
}

TEST_F(CacheTest, EntryBeingFilledIsInvisible) {
  init(4 * MB);
  cacheditem *item = create("www.a.com/x", 100);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->lockcount, 1);
  EXPECT_FALSE(present("www.a.com/x"));
  EXPECT_EQ(create("www.a.com/x", 100), nullptr);
  EXPECT_EQ(create("a.com/x", 100), nullptr);
  cacheurls *list = cacheurls_get(&c);
  EXPECT_EQ(list->num_urls, 0);
  cacheurls_free(list);
  write(item, &relay, 1, 100);
  cache_create_done(&c, item, 100);
  EXPECT_EQ(item->lockcount, 0);
  EXPECT_TRUE(present("a.com/x"));

  // An aborted entry leaves no trace: the key can be stored anew.
  cacheditem *other = create("a.com/y", 100);
  ASSERT_NE(other, nullptr);
  cache_create_aborted(&c, other);
  EXPECT_FALSE(present("a.com/y"));
  EXPECT_NE(store("a.com/y", 100), nullptr);
  expect_accounting();
}

TEST_F(CacheTest, LargestExpectedBody) {
  struct {
    uint32_t length;
    bool gzipped, stored;
  } cases[] = {
      {600000, false, false},
      {600000, true, true},  // expected 150000
      {512 * 1024, false, true},
      {512 * 1024 + 1, false, false},
      {4 * 512 * 1024 + 3, true, true},  // 524288 after the integer division
      {4 * 512 * 1024 + 4, true, false},
  };
  init(8 * MB, 512 * 1024);
  for (const auto &t : cases) {
    const std::string k = "a.com/" + std::to_string(t.length) + (t.gzipped ? "gz" : "");
    cacheditem *item = create(k, t.length, t.gzipped);
    EXPECT_EQ(item != nullptr, t.stored) << k;
    if (item) cache_create_aborted(&c, item);
  }
  EXPECT_EQ(c.used_memory, 0);
  EXPECT_EQ(c.num_items, 0);
}

// Room is made only from entries nobody holds; when there are none the reply
// is not stored, and nothing held is touched.
TEST_F(CacheTest, LockedEntriesAreNeverEvicted) {
  const int64_t entry = fixed_charge + RELAY_BLOCK;
  init((int)(3 * entry));
  cacheditem *a = store("a.com/1", 100);
  cacheditem *b = store("a.com/2", 100);
  cacheditem *filling = create("a.com/3", 100);
  ASSERT_TRUE(a && b && filling);
  ASSERT_EQ(get("a.com/1"), a);
  ASSERT_EQ(get("a.com/2"), b);
  const int64_t used = c.used_memory;
  EXPECT_EQ(create("a.com/4", 100), nullptr);
  EXPECT_EQ(c.used_memory, used);
  EXPECT_EQ(c.num_items, 3);

  // One reader leaves: that entry is the one that goes.
  cache_close(&c, a);
  cacheditem *d = create("a.com/4", 100);
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(present("a.com/1"));
  cache_create_aborted(&c, d);
  cache_close(&c, b);
  cache_create_aborted(&c, filling);
  expect_accounting();
}

TEST_F(CacheTest, EntryLimitEvictsOnlyUnlocked) {
  init(2 * CACHE_ITEM_BUDGET);  // two entries; memory is not what binds
  c.max_memory = 8 * MB;
  ASSERT_EQ(c.max_items, 2);
  cacheditem *a = store("a.com/1", 10);
  ASSERT_NE(store("a.com/2", 10), nullptr);
  ASSERT_EQ(get("a.com/1"), a);  // now the most recent, and held
  ASSERT_NE(store("a.com/3", 10), nullptr);
  EXPECT_FALSE(present("a.com/2"));
  cacheditem *b = get("a.com/3");
  EXPECT_EQ(create("a.com/4", 10), nullptr);
  cache_close(&c, a);
  cache_close(&c, b);
  expect_accounting();
}

TEST_F(CacheTest, LazyExpiry) {
  init(4 * MB);
  cacheditem *item = store("a.com/x", 100);
  ASSERT_EQ(get("a.com/x"), item);
  cache_age(&c, item, get_current_time() - 10);
  // Held: not served, not deleted.
  EXPECT_EQ(get("a.com/x"), nullptr);
  EXPECT_EQ(c.num_items, 1);
  cache_close(&c, item);
  EXPECT_EQ(c.num_items, 0);
  EXPECT_EQ(c.used_memory, 0);

  // Unheld: the lookup removes it.
  item = store("a.com/y", 100);
  cache_age(&c, item, get_current_time() - 1);
  EXPECT_EQ(c.num_items, 1);
  EXPECT_EQ(get("a.com/y"), nullptr);
  EXPECT_EQ(c.num_items, 0);
  EXPECT_EQ(c.used_memory, 0);
}

TEST_F(CacheTest, StatusList) {
  cacheurls *none = cacheurls_get(nullptr);
  EXPECT_EQ(none->num_urls, 0);
  cacheurls_free(none);

  init(4 * MB);
  cacheurls *empty = cacheurls_get(&c);
  EXPECT_EQ(empty->num_urls, 0);
  cacheurls_free(empty);

  for (const char *k : {"b.com/x", "\xe9t\xe9.com/", "a.com/y", "a.com/x", "www.c.com/", "Z.com/"})
    ASSERT_NE(store(k, 10), nullptr) << k;
  cache_age(&c, store("old.com/", 10), get_current_time() - 1);
  cache_age(&c, store("now.com/", 10), get_current_time());
  cacheditem *filling = create("filling.com/", 10);
  cacheurls *list = cacheurls_get(&c);
  std::vector<std::string> got;
  for (int i = 0; i < list->num_urls; i++) got.emplace_back(list->urls[i]->buf, list->urls[i]->size);
  EXPECT_EQ(got, (std::vector<std::string>{"Z.com/", "a.com/x", "a.com/y", "b.com/x", "www.c.com/",
                                           "\xe9t\xe9.com/"}));
  cacheurls_free(list);
  cache_create_aborted(&c, filling);
}

TEST_F(CacheTest, ReadCursor) {
  init(4 * MB);
  cacheditem *item = create("a.com/x", 3 * RELAY_BLOCK);
  write(item, &relay, 3, RELAY_BLOCK);
  cache_create_done(&c, item, 3 * RELAY_BLOCK);
  ASSERT_EQ(get("a.com/x"), item);
  int cursor = 0;
  for (int i = 0; i < 3; i++) {
    buffer *b = cacheditem_read(item, &cursor);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b, item->body[i]);
    EXPECT_EQ(b->buf[0], 'a' + i);
  }
  EXPECT_EQ(cursor, 3);
  EXPECT_EQ(cacheditem_read(item, &cursor), nullptr);
  EXPECT_EQ(cursor, 3);
  cursor = -1;
  EXPECT_EQ(cacheditem_read(item, &cursor), nullptr);
  EXPECT_EQ(cursor, -1);

  // The head record a reader gets shares the head buffer.
  http_reply copy;
  cacheditem_httpreply(item, &copy);
  EXPECT_EQ(copy.buffer, item->reply.buffer);
  EXPECT_EQ(copy.buffer->refcount, 2);
  EXPECT_EQ(http_get_reply_header(&copy, "Content-Length"), std::to_string(3 * RELAY_BLOCK));
  http_free_reply(&copy);
  cache_close(&c, item);
}

// The charge is what the entry really holds: a reservation of whole relay
// blocks while it fills, then the capacities of its buffers.
TEST_F(CacheTest, ChargesFollowCapacities) {
  init(8 * MB);
  cacheditem *plain = create("a.com/plain", 20000);
  EXPECT_EQ(plain->charge, fixed_charge + 2 * RELAY_BLOCK);
  write(plain, &relay, 1, RELAY_BLOCK);
  write(plain, &relay, 1, 20000 - RELAY_BLOCK);
  expect_accounting();
  cache_create_done(&c, plain, 20000);
  EXPECT_EQ(plain->charge, fixed_charge + 2 * RELAY_BLOCK);

  // Compressed output in 4 KiB buffers, one of them grown: reserved for
  // 150000 bytes, charged at completion for the 5 buffers it holds.
  cacheditem *gz = create("a.com/gz", 600000, true);
  EXPECT_EQ(gz->charge, fixed_charge + 10 * RELAY_BLOCK);
  write(gz, &gzip, 4, GZIP_BLOCK);
  write(gz, &gzip, 1, 3 * GZIP_BLOCK);
  EXPECT_EQ(gz->charge, fixed_charge + 10 * RELAY_BLOCK);
  expect_accounting();
  cache_create_done(&c, gz, 7 * GZIP_BLOCK);
  EXPECT_EQ(gz->charge, fixed_charge + 7 * GZIP_BLOCK);
  EXPECT_EQ(gz->reply.content_length, (uint32_t)(7 * GZIP_BLOCK));
  expect_accounting();

  // More held than reserved: the charge follows the buffers while filling.
  cacheditem *over = create("a.com/over", 100);
  write(over, &relay, 3, 100);
  EXPECT_EQ(over->charge, fixed_charge + 3 * RELAY_BLOCK);
  expect_accounting();

  // Aborting and deleting remove exactly what was charged.
  const int64_t before = c.used_memory - over->charge;
  cache_create_aborted(&c, over);
  EXPECT_EQ(c.used_memory, before);
  cache_age(&c, gz, get_current_time() - 1);
  EXPECT_FALSE(present("a.com/gz"));
  EXPECT_EQ(c.used_memory, plain->charge);
  expect_accounting();
}

// Unheld entries give way oldest first, and the budget holds after each
// store, also when a compressed body comes out larger than expected.
TEST_F(CacheTest, EvictionKeepsTheBudget) {
  const int64_t entry = fixed_charge + RELAY_BLOCK;
  init((int)(10 * entry));
  for (int i = 0; i < 30; i++) {
    ASSERT_NE(store("a.com/" + std::to_string(i), 1000), nullptr) << i;
    if (i == 5) {
      ASSERT_TRUE(present("a.com/0"));  // touched: now after a.com/5
    }
    if (i == 10) {
      EXPECT_FALSE(present("a.com/1"));
      EXPECT_TRUE(present("a.com/0"));
    }
    EXPECT_LE(c.used_memory, c.max_memory) << i;
    expect_accounting();
  }
  EXPECT_EQ(c.num_items, 10);
  EXPECT_FALSE(present("a.com/0"));
  EXPECT_FALSE(present("a.com/19"));
  EXPECT_TRUE(present("a.com/20"));

  cacheditem *gz = create("a.com/gz", 4000, true);  // reserves one block
  ASSERT_NE(gz, nullptr);
  write(gz, &relay, 3, RELAY_BLOCK);
  cache_create_done(&c, gz, 3 * RELAY_BLOCK);
  EXPECT_LE(c.used_memory, c.max_memory);
  EXPECT_TRUE(present("a.com/gz"));
  EXPECT_FALSE(present("a.com/21"));
  EXPECT_TRUE(present("a.com/29"));
  expect_accounting();
}

TEST_F(CacheTest, VaryRule) {
  struct {
    const char *vary;
    bool stored;
  } cases[] = {
      {nullptr, true},
      {"Vary: Accept-Encoding\r\n", true},
      {"Vary: accept-ENCODING\r\n", true},
      {"Vary:  Accept-Encoding ,\taccept-encoding \r\n", true},
      {"Vary: Accept-Encoding,\r\n", true},
      {"Vary: \r\n", true},
      {"Vary: *\r\n", false},
      {"Vary: Cookie\r\n", false},
      {"Vary: User-Agent\r\n", false},
      {"Vary: Accept-Encoding, User-Agent\r\n", false},
      {"Vary: Accept-Encoding,*\r\n", false},
      {"Vary: Accept-Encodings\r\n", false},
      {"Vary: Accept-Encoding\r\nVary: Cookie\r\n", false},
      {"vary: cookie\r\n", false},
  };
  init(8 * MB);
  int n = 0;
  for (const auto &t : cases) {
    const std::string k = "a.com/" + std::to_string(n++);
    cacheditem *item = create(k, 100, false, t.vary ? t.vary : "");
    EXPECT_EQ(item != nullptr, t.stored) << (t.vary ? t.vary : "(none)");
    if (item) cache_create_aborted(&c, item);
  }
  EXPECT_EQ(c.used_memory, 0);
}

// Several loops share one cache, each storing from its own pools: entries
// stored on one thread are hit, aged, evicted and replaced on the others.
// Every reader finds a whole body, and once the cache lets go every buffer
// is back in the pool of the thread that made it.
TEST_F(CacheTest, LoopsShareOneCache) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 24;
  constexpr int kOps = 20000;
  constexpr auto kTimeLimit = std::chrono::seconds(5);
  constexpr int kAbortEvery = 7;  // of the stores
  constexpr int kAgeEvery = 40;   // of the hits
  constexpr int kListEvery = 500;  // of the operations
  // Room for a handful of the larger bodies only, so that stores evict.
  init(12 * RELAY_BLOCK);
  std::vector<std::string> names, bodies;
  for (int k = 0; k < kKeys; k++) {
    names.push_back((k % 2 ? "www.s" : "s") + std::to_string(k) + ".com/p");
    std::string body(size_t(500 + k * 3000), '\0');
    for (size_t i = 0; i < body.size(); i++) body[i] = char((k * 131 + i * 7 + i / 997) & 0xff);
    bodies.push_back(body);
  }
  std::atomic<int> foreign_hits{0}, whole_hits{0};
  std::barrier settled(kThreads + 1);
  auto loop = [&](int id) {
    // Each loop's thread parses under settings of its own, as the proxy's do.
    http_init({LIFETIME, false, nullptr, false});
    bufferpool keys_pool, heads_pool, relay_pool;
    bufferpool_init(&keys_pool, KEY_BLOCK, POOL_KEEP);
    bufferpool_init(&heads_pool, HEAD_BLOCK, POOL_KEEP);
    bufferpool_init(&relay_pool, RELAY_BLOCK, POOL_KEEP);
    std::minstd_rand rng(unsigned(id + 1));
    const auto until = std::chrono::steady_clock::now() + kTimeLimit;
    for (int op = 0; op < kOps && std::chrono::steady_clock::now() < until; op++) {
      bufferpool_collect(&keys_pool);  // once per pass, as a loop does
      bufferpool_collect(&relay_pool);
      const int k = int(rng() % kKeys);
      // Asked without the prefix half the time: the same entry either way.
      const std::string asked = rng() % 2 ? names[k] : names[k].substr(names[k].rfind('s'));
      buffer *kb = key_in(&keys_pool, asked);
      if (cacheditem *item = cache_get(&c, kb, 1)) {
        if (item->key->owner != &keys_pool) foreign_hits++;
        std::string got;
        int cursor = 0;
        while (buffer *b = cacheditem_read(item, &cursor)) got.append(b->buf, size_t(b->size));
        http_reply head;
        cacheditem_httpreply(item, &head);
        EXPECT_EQ(http_get_reply_header(&head, "Content-Length"), std::to_string(bodies[k].size()));
        http_free_reply(&head);
        if (got == bodies[k]) whole_hits++;
        else ADD_FAILURE() << asked << ": " << got.size() << " of " << bodies[k].size() << " bytes";
        if (rng() % kAgeEvery == 0) cache_age(&c, item, get_current_time() - 1);
        cache_close(&c, item);
      } else {
        http_reply r = parse(uint32_t(bodies[k].size()), "", &heads_pool);
        cacheditem *filling = cache_create(&c, kb, &r);
        http_free_reply(&r);
        if (filling) {
          const bool abort = rng() % kAbortEvery == 0;
          for (size_t at = 0; at < bodies[k].size(); at += RELAY_BLOCK) {
            buffer *piece = buffer_alloc(&relay_pool);
            const int n = int(std::min<size_t>(RELAY_BLOCK, bodies[k].size() - at));
            buffer_add(piece, bodies[k].data() + at, n);
            cacheditem_write(&c, filling, piece);
            buffer_unref(piece);
          }
          if (abort) cache_create_aborted(&c, filling);
          else cache_create_done(&c, filling, int64_t(bodies[k].size()));
        }
      }
      buffer_unref(kb);
      if (op % kListEvery == 0) {
        cacheurls *list = cacheurls_get(&c);
        for (int i = 1; i < list->num_urls; i++)
          EXPECT_LE(std::string_view(list->urls[i - 1]->buf, size_t(list->urls[i - 1]->size)),
                    std::string_view(list->urls[i]->buf, size_t(list->urls[i]->size)));
        cacheurls_free(list);
      }
    }
    settled.arrive_and_wait();  // every loop is done with the cache
    settled.arrive_and_wait();  // the cache let go of every entry
    bufferpool_release(&keys_pool);
    bufferpool_release(&heads_pool);
    bufferpool_release(&relay_pool);
  };
  std::vector<std::thread> loops;
  for (int i = 0; i < kThreads; i++) loops.emplace_back(loop, i);
  settled.arrive_and_wait();
  expect_accounting();
  EXPECT_LE(c.used_memory, c.max_memory);
  cache_release(&c);
  ready = false;
  settled.arrive_and_wait();
  for (auto &t : loops) t.join();
  EXPECT_GT(whole_hits.load(), 0);
  EXPECT_GT(foreign_hits.load(), 0);
}

}  // namespace
