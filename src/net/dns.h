#pragma once
// Asynchronous host-name resolver for direct mode (no backends configured).
// Three detached worker threads run the blocking system lookup; an event
// loop submits requests, is told through a notifier when answers are queued,
// collects them, and caches the answers.
//
// One resolver (dns_resolver: the workers, their request queue and the
// answer cache) serves every loop. Each loop holds a dns record of its own,
// attached to the resolver: its request pool, its results queue and its
// notifier. A request remembers the record it came from and its answer goes
// back there, so every callback runs on the loop that asked. The cache is
// shared under the resolver's lock: a name one loop resolved is a hit for
// all, and it is touched only from dns_lookup, dns_getresults and
// dns_remove, never by a worker.

#include <pthread.h>

#include <cstdint>

#include "base/pool.h"
#include "base/queue.h"

// Called on the event-loop thread with the 4-byte IPv4 address in network
// byte order (valid only during the call), the requester's data, and 1 in
// `failed` when no address was found (the address is then 0).
using dns_callback = void (*)(const unsigned char *addr, void *data, int failed);
// Called after an answer was queued on a loop's `results`: from a worker
// thread, or from dns_lookup on the loop's thread for a cached answer. Must
// be thread-safe and must not block.
using dns_notify_fn = void (*)(void *arg);

constexpr int DNS_NAME_MAX = 63;          // longer names are cut
constexpr int DNS_CACHED_NAME_MAX = 40;   // names of this length or more are never cached
constexpr int DNS_CACHE_ENTRIES = 10000;  // cache size when caching is on
constexpr int DNS_NUM_THREADS = 3;
constexpr int DNS_MAX_RESULTS = 8192;  // answers the event loop takes per pass

struct dns;

// What a resolver takes from the configuration.
struct dns_settings {
  int max_entries;   // answers cached; 0 = no cache
  int expires;       // lifetime of a cached answer, seconds
  int max_total_fd;  // the descriptor budget that the queues and request pools are sized from
};

struct dns_request {
  char name[DNS_NAME_MAX + 1];  // NUL-terminated
  uint8_t namelen;              // 0..63
  unsigned char addr[4];        // answer, network byte order; 0 when none
  dns_callback callback;
  uint8_t failed;  // 1 when no address was found
  uint8_t cached;  // 1 when the answer came from the cache
  void *data;      // requester's argument
  dns *client;     // the loop's record it was submitted through; set by dns_lookup
};

struct dns_entry {
  char name[DNS_CACHED_NAME_MAX];  // first namelen bytes used, no terminator
  uint8_t namelen;                 // 0..39
  unsigned char addr[4];
  int expires;          // cached clock value up to which the entry is used
  dns_entry *next;      // next entry of the same bucket
  dns_entry *lru_prev;  // older neighbour
  dns_entry *lru_next;  // newer neighbour
};

// Fields entry_pool to lru_tail exist only when max_entries > 0; every cached
// entry is in exactly one bucket chain and in the list between the two
// sentinels, least recently used first. `lock` guards the cache (num_entries
// to lru_tail); the workers touch only `requests`.
struct dns_resolver {
  pthread_mutex_t lock;
  int num_entries;
  int max_entries;  // 0 = no cache
  pool entry_pool;
  int num_buckets;
  dns_entry **buckets;
  dns_entry *lru_head;  // sentinel before the least recently used entry
  dns_entry *lru_tail;  // sentinel after the most recently used entry
  queue requests;       // waiting for a worker, from every loop
  int expires;          // lifetime of a cached answer, seconds
  int max_total_fd;     // sizes every attached loop's results queue and request pool
};

// One loop's side of the resolver; used only on that loop's thread, except
// `results`, a locked queue the workers add to.
struct dns {
  dns_resolver *resolver;
  queue results;         // this loop's answers, waiting for it
  pool request_pool;     // this loop's requests
  dns_notify_fn notify;  // null: the owner polls dns_getresults
  void *notify_arg;
};

// Sets up the shared queue and cache and starts the worker threads, which
// live until the process ends: the resolver must too.
void dns_resolver_init(dns_resolver *r, const dns_settings &settings);
// Attaches a loop's record to a resolver: the workers call
// notify(notify_arg) after every answer they queue for this record.
void dns_attach(dns *d, dns_resolver *r, dns_notify_fn notify, void *notify_arg);
// A resolver of its own for one loop: dns_resolver_init on a resolver that
// lives until the process ends, then dns_attach.
void dns_init(dns *d, const dns_settings &settings, dns_notify_fn notify, void *notify_arg);
dns_request *dns_alloc_request(dns *d);
// Submits a filled request; its answer is collected by dns_getresults on the
// same record in a later pass, a cached one included, never inside this call.
void dns_lookup(dns *d, dns_request *req);
// Moves up to max answered requests of this record into out (never blocks)
// and caches the new answers; returns their number.
int dns_getresults(dns *d, dns_request **out, int max);
void dns_free_request(dns *d, dns_request *req);
// Forgets the cached answer for the name, if any, for every loop.
void dns_remove(dns *d, const char *name, int len);
