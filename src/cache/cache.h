#pragma once
// The reply cache: complete backend replies kept in memory by host and URL,
// so that later requests for the same resource need no backend. An entry
// holds a copy of the parsed reply head and, as its body, the very buffers
// that went to the first client, shared by reference: no body byte is copied
// in or out. A memory budget bounds it; entries go least recently used
// first, and never while anybody uses them. Expiry is checked lazily, when an
// entry is looked up or released, so no timer is needed.
//
// One cache serves every event loop. Each entry point below takes the
// cache's lock, so entries, the lru and the budget change under it; readers
// see only complete entries, which nobody changes any more, so the body and
// head are read without it. The buffers an entry holds come from the pools
// of the loop that stored it, and go back there from whichever thread lets
// go of them last.

#include <cstdint>
#include <mutex>

#include "base/pool.h"
#include "http/http.h"

struct buffer;

// Bytes of budget per entry: the entry limit and the hash table size follow
// from it, so the table is sized once and never resized.
inline constexpr int CACHE_ITEM_BUDGET = 9216;
// What an entry costs beyond its buffers: record, reply copy and slot array.
inline constexpr int CACHE_ITEM_OVERHEAD = 728;

struct cacheditem {
  // Ownership: the entry holds one reference on key, on reply.buffer and on
  // every buffer in body[0..num_buffers); cache_delete releases them all.
  buffer *key;       // the request's cache key, host[:port] followed by the URL
  http_reply reply;  // the head, fixed once complete; content_length is what is stored
  // Absolute; reply.expires until cache_age moves it. Kept apart from the
  // head that readers copy without the lock, and used under the lock only.
  int expires;
  int received_length;  // Content-Length as the backend sent it
  int num_slots;        // capacity of body
  int num_buffers;      // body buffers stored
  buffer **body;        // the body, in order
  int lastaccess;       // seconds; when it last moved to the recent end of the lru
  cacheditem *hashnext;
  cacheditem *lru_prev, *lru_next;
  // Its creator until finished, plus every reader from cache_get to
  // cache_close. Only an entry at 0 may be evicted or deleted.
  int lockcount;
  uint8_t complete;  // only complete entries are found and are in the lru
  // Accounting: the part of used_memory this entry is charged for. Body
  // bytes are charged as the capacities of the buffers held; while it is
  // filled, at least `reserved` body bytes (the expected length in whole body
  // blocks), so that room is made once at creation.
  int64_t reserved;
  int64_t body_capacity;  // sum of the capacities of the body buffers held
  int64_t charge;         // head, key and body capacities plus the overhead
};

struct cache_hashtable {
  int size;
  cacheditem **chains;  // size chain heads, linked through hashnext
};

// Sentinels: the complete entries lie between them, least recently used
// first, so that neither end needs a null check.
struct cache_lru {
  cacheditem head;
  cacheditem tail;
};

struct cache {
  // Held by every entry point while it touches entries, the lru or the
  // budget; the key's hash is computed before. One lock rather than shards:
  // one lru and one budget keep the eviction order exact, and a hit holds it
  // for a short chain walk and a few links.
  mutable std::mutex lock;
  int64_t used_memory;      // the sum of every entry's charge
  int max_memory;           // bytes
  int num_items;            // entries in the hash table, complete or being filled
  int max_items;            // max_memory / CACHE_ITEM_BUDGET
  int max_cacheditem_size;  // largest expected body stored
  pool itempool;            // cacheditem records
  cache_hashtable hashtable;
  cache_lru lru;
  int body_block;  // a reservation is a whole number of these bytes
};
// The record must not move once initialised: the lru links point into it.

// The keys of the valid entries, for the status page.
struct cacheurls {
  buffer **urls;  // one reference on each key
  int num_urls;
  void *conn;  // the connection the page goes to: null here, set by its writer
};

// body_block: the relay's buffer size, the unit in which bodies are reserved.
void cache_init(cache *c, int memory, int maxitemsize, int body_block);
// Deletes every entry (all must be unlocked: fatal otherwise) and gives the
// table and records back. Caches live for the whole run; this exists for
// tests and leak checks.
void cache_release(cache *c);

// A complete, unexpired entry for key, locked for reading until cache_close;
// null otherwise. Without accept_gzip, an entry with a content coding (ours
// or the backend's) is not served but stays for the next client.
cacheditem *cache_get(cache *c, const buffer *key, int accept_gzip);
void cache_close(cache *c, cacheditem *item);

// Starts storing the reply (reply->buffer holds its head); the entry is
// locked by its creator and invisible to cache_get until cache_create_done.
// Null, and the reply is not stored, when the expected body is too large,
// the key is present already (complete or being filled), room cannot be
// made because every candidate for eviction is locked, or its Vary names a
// request header other than Accept-Encoding.
cacheditem *cache_create(cache *c, buffer *key, const http_reply *reply);
// Appends a body buffer, taking a reference on it. The creator alone writes.
void cacheditem_write(cache *c, cacheditem *item, buffer *b);
// The body is complete: length body bytes are stored (the compressed length
// for a reply we gzip). The creator's lock is given up, and the entry may be
// evicted at once when the cache is over budget and nothing else can go.
void cache_create_done(cache *c, cacheditem *item, int64_t length);
// The body was not completed: the entry is deleted.
void cache_create_aborted(cache *c, cacheditem *item);

// Ages a stale copy: expires is the entry's new absolute expiry. Lookups and
// the last reader's close then remove it.
void cache_age(cache *c, cacheditem *item, int expires);

// The body buffer at *cursor, advancing it; null, cursor unchanged, at the
// end or out of range. No reference is taken: the reader's lock keeps it.
// Takes no lock: a complete entry's body does not change.
buffer *cacheditem_read(const cacheditem *item, int *cursor);
// Overwrites *reply with the cached head, taking a reference on its buffer.
void cacheditem_httpreply(const cacheditem *item, http_reply *reply);

// Keys of the complete, unexpired entries in key order, as they stood at one
// moment; an empty list when c is null (no reply cache).
cacheurls *cacheurls_get(const cache *c);
// The number of entries and the bytes charged, read together under the lock.
void cache_usage(const cache *c, int64_t *entries, int64_t *bytes);
void cacheurls_free(cacheurls *list);
