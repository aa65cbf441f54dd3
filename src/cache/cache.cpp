#include "cache/cache.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>

#include "base/assert.h"
#include "base/buffer.h"
#include "http/currenttime.h"

namespace {

// Keys with and without this prefix (any letter case) share one entry.
constexpr std::string_view WWW_PREFIX = "www.";
constexpr uint32_t HASH_SEED = 53;
constexpr uint32_t HASH_FACTOR = 31;
// Slots made for the body at creation: one per buffer of the smallest size a
// body comes in (compression output), so the array rarely grows.
constexpr int SLOT_BYTES = 4096;
// A gzipped body is expected at this fraction of the plain one.
constexpr uint32_t GZIP_RATIO = 4;
// Records kept on the pool's free list, relative to max_items.
constexpr int FREE_ITEMS_NUM = 2;
constexpr int FREE_ITEMS_DEN = 3;

// The one request header a stored reply may vary on: we answer it per
// client anyway, by storing the gzipped copy only for clients that take it.
constexpr std::string_view VARY_ALLOWED = "Accept-Encoding";

std::string_view key_view(const buffer *key) {
  std::string_view k(key->buf, static_cast<size_t>(key->size));
  if (k.size() >= WWW_PREFIX.size() && strncasecmp(k.data(), WWW_PREFIX.data(), WWW_PREFIX.size()) == 0)
    k.remove_prefix(WWW_PREFIX.size());
  return k;
}

bool expired(const cacheditem *item) { return item->expires < get_current_time(); }

int hash_item(const cache *c, std::string_view k) {
  uint32_t h = HASH_SEED;
  const uint32_t size = static_cast<uint32_t>(c->hashtable.size);
  for (char ch : k) h = (HASH_FACTOR * h + static_cast<uint32_t>(static_cast<int8_t>(ch))) % size;
  return static_cast<int>(h);
}

// Bytes compared unsigned up to the shorter length: a key and a longer one
// that begins with it compare equal.
int url_compare(const buffer *a, const buffer *b) {
  const int n = std::min(a->size, b->size);
  for (int i = 0; i < n; i++) {
    const auto x = static_cast<unsigned char>(a->buf[i]), y = static_cast<unsigned char>(b->buf[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The chain is chosen by the caller: the hash costs more than the walk, and
// the table never changes size, so it is computed before taking the lock.
cacheditem *hashtable_lookup(const cache *c, std::string_view k, int chain) {
  for (cacheditem *item = c->hashtable.chains[chain]; item; item = item->hashnext)
    if (key_view(item->key) == k) return item;
  return nullptr;
}

// The charge as the entry stands: what it holds, and while it is being filled
// no less than its reservation.
int64_t get_memory_size(const cacheditem *item) {
  return int64_t{item->reply.buffer->capacity} + item->key->capacity + CACHE_ITEM_OVERHEAD +
         std::max(item->reserved, item->body_capacity);
}

void recharge(cache *c, cacheditem *item) {
  const int64_t charge = get_memory_size(item);
  c->used_memory += charge - item->charge;
  item->charge = charge;
}

void lru_addItem(cache *c, cacheditem *item) {
  cacheditem *tail = &c->lru.tail;
  item->lru_prev = tail->lru_prev;
  item->lru_next = tail;
  tail->lru_prev->lru_next = item;
  tail->lru_prev = item;
  item->lastaccess = get_current_time();
}

void lru_removeItem(cacheditem *item) {
  item->lru_prev->lru_next = item->lru_next;
  item->lru_next->lru_prev = item->lru_prev;
  item->lru_prev = item->lru_next = nullptr;
}

// The least recently used entry nobody holds, taken out of the lru.
cacheditem *lru_getOldestReplacement(cache *c) {
  for (cacheditem *item = c->lru.head.lru_next; item != &c->lru.tail; item = item->lru_next) {
    if (item->lockcount <= 0) {
      lru_removeItem(item);
      return item;
    }
  }
  return nullptr;
}

void cache_delete_item(cache *c, cacheditem *item) {
  BR_ASSERT_TEXT(item->lockcount == 0, "item->lockcount == 0");
  c->used_memory -= item->charge;
  c->num_items--;
  if (item->complete && item->lru_next) lru_removeItem(item);
  cacheditem **link = &c->hashtable.chains[hash_item(c, key_view(item->key))];
  while (*link != item) link = &(*link)->hashnext;
  *link = item->hashnext;
  buffer_unref(item->key);
  buffer_unref(item->reply.buffer);
  for (int i = 0; i < item->num_buffers; i++) buffer_unref(item->body[i]);
  delete[] item->body;
  pool_free(&c->itempool, item);
}

// Evicts unlocked entries, oldest first, until their charges cover amount.
// False when none is left first; what went stays gone.
bool cache_delete_amount(cache *c, int64_t amount) {
  while (amount > 0) {
    cacheditem *victim = lru_getOldestReplacement(c);
    if (!victim) return false;
    amount -= victim->charge;
    cache_delete_item(c, victim);
  }
  return true;
}

// A reply that varies on anything but the coding would differ from client
// to client: one client's copy could leak to another.
bool vary_allows(const http_reply *reply) {
  for (int i = 0; i < reply->num_headers; i++) {
    const http_header &h = reply->headers[i];
    if (h.id != HEADER_VARY) continue;
    std::string_view list(h.value, static_cast<size_t>(h.value_len));
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view name = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      const size_t first = name.find_first_not_of(" \t");
      if (first == std::string_view::npos) continue;
      name = name.substr(first, name.find_last_not_of(" \t") - first + 1);
      if (name.size() != VARY_ALLOWED.size() ||
          strncasecmp(name.data(), VARY_ALLOWED.data(), VARY_ALLOWED.size()) != 0)
        return false;
    }
  }
  return true;
}

void lru_init(cache_lru *lru) {
  lru->head = cacheditem{};
  lru->tail = cacheditem{};
  lru->head.lru_next = &lru->tail;
  lru->tail.lru_prev = &lru->head;
}

}  // namespace

void cache_init(cache *c, int memory, int maxitemsize, int body_block) {
  BR_ASSERT(body_block > 0);
  c->used_memory = 0;
  c->max_memory = memory;
  c->num_items = 0;
  c->max_items = memory / CACHE_ITEM_BUDGET;
  c->max_cacheditem_size = maxitemsize;
  pool_init(&c->itempool, sizeof(cacheditem), FREE_ITEMS_NUM * c->max_items / FREE_ITEMS_DEN);
  // Odd and free of the factors 3 and 5, so that keys spread over the chains.
  int size = std::max(c->max_items, 1);
  while (size % 2 == 0 || size % 3 == 0 || size % 5 == 0) size++;
  c->hashtable.size = size;
  c->hashtable.chains = new cacheditem *[size]();
  lru_init(&c->lru);
  c->body_block = body_block;
}

void cache_release(cache *c) {
  std::lock_guard hold(c->lock);
  for (int i = 0; i < c->hashtable.size; i++)
    while (cacheditem *item = c->hashtable.chains[i]) cache_delete_item(c, item);
  delete[] c->hashtable.chains;
  c->hashtable.chains = nullptr;
  c->hashtable.size = 0;
  pool_release(&c->itempool);
}

cacheditem *cache_get(cache *c, const buffer *key, int accept_gzip) {
  if (c->max_items == 0) return nullptr;
  const std::string_view k = key_view(key);
  const int chain = hash_item(c, k);
  std::lock_guard hold(c->lock);
  cacheditem *item = hashtable_lookup(c, k, chain);
  if (!item || !item->complete) return nullptr;
  if (expired(item)) {
    if (item->lockcount == 0) cache_delete_item(c, item);
    return nullptr;
  }
  if (!accept_gzip && (item->reply.gzipped || item->reply.content_encoded)) return nullptr;
  lru_removeItem(item);
  lru_addItem(c, item);
  item->lockcount++;
  return item;
}

void cache_close(cache *c, cacheditem *item) {
  std::lock_guard hold(c->lock);
  item->lockcount--;
  if (item->lockcount == 0 && expired(item)) cache_delete_item(c, item);
}

cacheditem *cache_create(cache *c, buffer *key, const http_reply *reply) {
  const int64_t expected = reply->gzipped ? reply->content_length / GZIP_RATIO : reply->content_length;
  if (expected > c->max_cacheditem_size) return nullptr;
  if (!vary_allows(reply)) return nullptr;
  const std::string_view k = key_view(key);
  const int chain = hash_item(c, k);
  std::lock_guard hold(c->lock);
  if (hashtable_lookup(c, k, chain)) return nullptr;

  const int64_t reserved = (expected + c->body_block - 1) / c->body_block * c->body_block;
  const int64_t charge = int64_t{reply->buffer->capacity} + key->capacity + CACHE_ITEM_OVERHEAD + reserved;
  if (c->used_memory + charge > c->max_memory && !cache_delete_amount(c, charge)) return nullptr;
  if (c->num_items >= c->max_items) {
    cacheditem *victim = lru_getOldestReplacement(c);
    if (!victim) return nullptr;
    cache_delete_item(c, victim);
  }

  auto *item = new (pool_alloc(&c->itempool)) cacheditem{};
  item->key = buffer_ref(key);
  item->reply = *reply;
  buffer_ref(item->reply.buffer);
  item->expires = reply->expires;
  item->received_length = static_cast<int>(reply->content_length);
  item->num_slots = static_cast<int>((expected + SLOT_BYTES - 1) / SLOT_BYTES);
  item->num_buffers = 0;
  item->body = item->num_slots > 0 ? new buffer *[item->num_slots]() : nullptr;
  item->lastaccess = get_current_time();
  item->lockcount = 1;
  item->complete = 0;
  item->reserved = reserved;
  item->body_capacity = 0;
  item->charge = charge;
  c->used_memory += charge;
  c->num_items++;
  cacheditem **link = &c->hashtable.chains[chain];
  while (*link) link = &(*link)->hashnext;
  *link = item;
  return item;
}

void cacheditem_write(cache *c, cacheditem *item, buffer *b) {
  std::lock_guard hold(c->lock);
  if (item->num_buffers == item->num_slots) {
    const int slots = std::max(2 * item->num_slots, 1);
    auto **body = new buffer *[slots]();
    std::copy(item->body, item->body + item->num_buffers, body);
    delete[] item->body;
    item->body = body;
    item->num_slots = slots;
  }
  item->body[item->num_buffers++] = buffer_ref(b);
  item->body_capacity += b->capacity;
  recharge(c, item);
}

void cache_create_done(cache *c, cacheditem *item, int64_t length) {
  std::lock_guard hold(c->lock);
  item->complete = 1;
  item->lockcount--;
  lru_addItem(c, item);
  if (item->reply.gzipped) item->reply.content_length = static_cast<uint32_t>(length);
  // From now on the entry is charged exactly what it holds; a buffer grown
  // after it was written counts at its present size.
  item->reserved = 0;
  item->body_capacity = 0;
  for (int i = 0; i < item->num_buffers; i++) item->body_capacity += item->body[i]->capacity;
  recharge(c, item);
  if (c->used_memory > c->max_memory) cache_delete_amount(c, c->used_memory - c->max_memory);
}

void cache_create_aborted(cache *c, cacheditem *item) {
  std::lock_guard hold(c->lock);
  item->lockcount--;
  BR_ASSERT_TEXT(item->lockcount == 0, "item->lockcount == 0");
  cache_delete_item(c, item);
}

void cache_age(cache *c, cacheditem *item, int expires) {
  std::lock_guard hold(c->lock);
  item->expires = expires;
}

buffer *cacheditem_read(const cacheditem *item, int *cursor) {
  if (*cursor < 0 || *cursor >= item->num_buffers) return nullptr;
  return item->body[(*cursor)++];
}

void cacheditem_httpreply(const cacheditem *item, http_reply *reply) {
  *reply = item->reply;
  buffer_ref(reply->buffer);
}

void cache_usage(const cache *c, int64_t *entries, int64_t *bytes) {
  std::lock_guard hold(c->lock);
  *entries = c->num_items;
  *bytes = c->used_memory;
}

cacheurls *cacheurls_get(const cache *c) {
  auto *list = new cacheurls{};
  if (!c) return list;
  {
    std::lock_guard hold(c->lock);
    if (c->num_items == 0) return list;
    list->urls = new buffer *[c->num_items]();
    const int now = get_current_time();
    for (int i = 0; i < c->hashtable.size; i++)
      for (const cacheditem *item = c->hashtable.chains[i]; item; item = item->hashnext)
        if (item->complete && item->expires > now) list->urls[list->num_urls++] = buffer_ref(item->key);
  }
  // The sort needs a strict weak order; keys that url_compare finds equal
  // may come in any order, so the shorter goes first.
  std::sort(list->urls, list->urls + list->num_urls, [](const buffer *a, const buffer *b) {
    const int r = url_compare(a, b);
    return r != 0 ? r < 0 : a->size < b->size;
  });
  return list;
}

void cacheurls_free(cacheurls *list) {
  for (int i = 0; i < list->num_urls; i++) buffer_unref(list->urls[i]);
  delete[] list->urls;
  delete list;
}
