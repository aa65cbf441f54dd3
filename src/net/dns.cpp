#include "net/dns.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/assert.h"
#include "http/currenttime.h"

namespace {

// Scratch space for one system lookup. A host with many addresses or
// aliases needs more than the first size; the area then grows up to the
// limit instead of reporting a resolvable name as unknown.
constexpr size_t SCRATCH_SIZE = 2048;
constexpr size_t SCRATCH_LIMIT = 65536;

int at_least(int value, int minimum) { return value < minimum ? minimum : value; }

// Smallest number not below n that is odd and divisible neither by 3 nor by
// 5: a table size without small factors spreads the hash values evenly.
int bucket_count(int n) {
  if (n < 1) n = 1;
  while (n % 2 == 0 || n % 3 == 0 || n % 5 == 0) n++;
  return n;
}

// The bucket depends on the exact bytes: the same name in another letter
// case normally lands elsewhere. Bytes count as signed, arithmetic is
// unsigned 32-bit.
uint32_t dns_hash(const dns_resolver *d, const char *name, int len) {
  const uint32_t buckets = static_cast<uint32_t>(d->num_buckets);
  uint32_t h = 53;
  for (int i = 0; i < len; i++) {
    const uint32_t c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(name[i])));
    h = (h * 31 + c) % buckets;
  }
  return h % buckets;
}

bool same_name_ignoring_case(const char *a, const char *b, int len) {
  for (int i = 0; i < len; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

dns_entry *dns_find(const dns_resolver *d, const char *name, int len) {
  if (len >= DNS_CACHED_NAME_MAX) return nullptr;
  for (dns_entry *e = d->buckets[dns_hash(d, name, len)]; e != nullptr; e = e->next)
    if (e->namelen == len && same_name_ignoring_case(e->name, name, len)) return e;
  return nullptr;
}

void lru_unlink(dns_entry *e) {
  e->lru_prev->lru_next = e->lru_next;
  e->lru_next->lru_prev = e->lru_prev;
  e->lru_prev = e->lru_next = nullptr;
}

// Links the entry as the most recently used one.
void lru_append(dns_resolver *d, dns_entry *e) {
  e->lru_prev = d->lru_tail->lru_prev;
  e->lru_next = d->lru_tail;
  d->lru_tail->lru_prev->lru_next = e;
  d->lru_tail->lru_prev = e;
}

// Takes the entry out of its chain and the list; the caller decides whether
// it goes back to the pool or is reused.
void dns_unlink_entry(dns_resolver *d, dns_entry *e) {
  dns_entry **link = &d->buckets[dns_hash(d, e->name, e->namelen)];
  while (*link != e) {
    BR_ASSERT(*link != nullptr);
    link = &(*link)->next;
  }
  *link = e->next;
  e->next = nullptr;
  lru_unlink(e);
  d->num_entries -= 1;
}

void dns_remove_entry(dns_resolver *d, dns_entry *e) {
  dns_unlink_entry(d, e);
  pool_free(&d->entry_pool, e);
}

// Caches one answer; at the limit the least recently used entry is reused.
void dns_add(dns_resolver *d, const dns_request *req) {
  dns_entry *entry;
  if (d->num_entries == d->max_entries) {
    entry = d->lru_head->lru_next;
    BR_ASSERT_TEXT(entry != d->lru_tail, "entry != ((void *)0)");
    dns_unlink_entry(d, entry);
  } else {
    entry = static_cast<dns_entry *>(pool_alloc(&d->entry_pool));
  }
  std::memset(entry, 0, sizeof(*entry));
  std::memcpy(entry->name, req->name, req->namelen);
  entry->namelen = req->namelen;
  std::memcpy(entry->addr, req->addr, sizeof(entry->addr));
  entry->expires = static_cast<int>(get_current_time()) + d->expires;
  entry->next = nullptr;

  dns_entry **link = &d->buckets[dns_hash(d, entry->name, entry->namelen)];
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  lru_append(d, entry);
  d->num_entries += 1;
}

// Fills the answer of one request with the blocking system lookup. Only
// IPv4 answers are usable, and an address in 0.0.0.0/8 counts as none.
void resolve(dns_request *req, char **scratch, size_t *scratch_size) {
  hostent result;
  hostent *found;
  int rc;
  int herr;
  for (;;) {
    std::memset(*scratch, 0, *scratch_size);
    std::memset(&result, 0, sizeof(result));
    found = nullptr;
    herr = 0;
    rc = gethostbyname_r(req->name, &result, *scratch, *scratch_size, &found, &herr);
    if (rc != ERANGE || *scratch_size >= SCRATCH_LIMIT) break;
    char *bigger = static_cast<char *>(std::realloc(*scratch, *scratch_size * 2));
    if (bigger == nullptr) break;
    *scratch = bigger;
    *scratch_size *= 2;
  }
  std::memset(req->addr, 0, sizeof(req->addr));
  if (rc == 0 && found != nullptr && found->h_addrtype == AF_INET && found->h_length == 4 &&
      found->h_addr_list != nullptr && found->h_addr_list[0] != nullptr) {
    std::memcpy(req->addr, found->h_addr_list[0], sizeof(req->addr));
  } else {
    req->failed = 1;
  }
  if (req->addr[0] == 0) req->failed = 1;
}

void *dns_thread(void *arg) {
  dns_resolver *r = static_cast<dns_resolver *>(arg);
  // A lookup may talk to a name server over a socket the peer has closed;
  // that must come back as an error, not stop the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  size_t scratch_size = SCRATCH_SIZE;
  char *scratch = static_cast<char *>(std::malloc(scratch_size));
  BR_ASSERT(scratch != nullptr);
  for (;;) {
    dns_request *req = static_cast<dns_request *>(queue_remove_wait(&r->requests));
    resolve(req, &scratch, &scratch_size);
    // The record is read before the hand-over: once queued, the request is
    // its loop's again.
    dns *client = req->client;
    queue_add(&client->results, req);
    if (client->notify != nullptr) client->notify(client->notify_arg);
  }
  return nullptr;
}

// The queued answer is the loop's from here on.
void deliver(dns *d, dns_request *req) {
  queue_add(&d->results, req);
  if (d->notify != nullptr) d->notify(d->notify_arg);
}

}  // namespace

void dns_resolver_init(dns_resolver *r, const dns_settings &settings) {
  pthread_mutex_init(&r->lock, nullptr);
  r->num_entries = 0;
  r->max_entries = settings.max_entries;
  r->expires = settings.expires;
  r->max_total_fd = settings.max_total_fd;
  // A queue needs at least one slot whatever the descriptor probe found.
  queue_init(&r->requests, at_least(r->max_total_fd / 2, 1));

  if (r->max_entries > 0) {
    pool_init(&r->entry_pool, sizeof(dns_entry), 2 * r->max_entries / 3);
    r->num_buckets = bucket_count(r->max_entries);
    r->buckets = static_cast<dns_entry **>(std::calloc(r->num_buckets, sizeof(dns_entry *)));
    BR_ASSERT(r->buckets != nullptr);
    r->lru_head = static_cast<dns_entry *>(pool_alloc(&r->entry_pool));
    r->lru_tail = static_cast<dns_entry *>(pool_alloc(&r->entry_pool));
    std::memset(r->lru_head, 0, sizeof(dns_entry));
    std::memset(r->lru_tail, 0, sizeof(dns_entry));
    r->lru_head->lru_next = r->lru_tail;
    r->lru_tail->lru_prev = r->lru_head;
  }

  for (int i = 0; i < DNS_NUM_THREADS; i++) {
    pthread_t thread;
    int ret = pthread_create(&thread, nullptr, dns_thread, r);
    BR_ASSERT(ret == 0);
    pthread_detach(thread);
  }
}

void dns_attach(dns *d, dns_resolver *r, dns_notify_fn notify, void *notify_arg) {
  d->resolver = r;
  // Before the first request: the workers read these without a lock, and
  // queueing the request orders the writes before their reads.
  d->notify = notify;
  d->notify_arg = notify_arg;
  queue_init(&d->results, at_least(r->max_total_fd / 2, 1));
  pool_init(&d->request_pool, sizeof(dns_request), r->max_total_fd / 3);
}

void dns_init(dns *d, const dns_settings &settings, dns_notify_fn notify, void *notify_arg) {
  // The workers hold the resolver until the process ends.
  dns_resolver *r = new dns_resolver();
  dns_resolver_init(r, settings);
  dns_attach(d, r, notify, notify_arg);
}

dns_request *dns_alloc_request(dns *d) { return static_cast<dns_request *>(pool_alloc(&d->request_pool)); }

void dns_free_request(dns *d, dns_request *req) { pool_free(&d->request_pool, req); }

void dns_lookup(dns *d, dns_request *req) {
  dns_resolver *r = d->resolver;
  req->failed = 0;
  req->cached = 0;
  req->client = d;
  if (r->max_entries > 0) {
    pthread_mutex_lock(&r->lock);
    dns_entry *e = dns_find(r, req->name, req->namelen);
    if (e != nullptr) {
      if (e->expires >= get_current_time()) {
        lru_unlink(e);
        lru_append(r, e);
        std::memcpy(req->addr, e->addr, sizeof(req->addr));
        req->cached = 1;
        pthread_mutex_unlock(&r->lock);
        // Through the results queue, so that the callback runs in the next
        // pass like every other answer, never inside this call.
        deliver(d, req);
        return;
      }
      dns_remove_entry(r, e);
    }
    pthread_mutex_unlock(&r->lock);
  }
  queue_add(&r->requests, req);
}

int dns_getresults(dns *d, dns_request **out, int max) {
  if (max < 1) return 0;
  dns_resolver *r = d->resolver;
  int n = queue_remove_many(&d->results, reinterpret_cast<void **>(out), max);
  if (r->max_entries > 0 && n > 0) {
    pthread_mutex_lock(&r->lock);
    for (int i = 0; i < n; i++) {
      const dns_request *req = out[i];
      if (req->failed || req->cached || req->namelen >= DNS_CACHED_NAME_MAX) continue;
      if (dns_find(r, req->name, req->namelen) != nullptr) continue;
      dns_add(r, req);
    }
    pthread_mutex_unlock(&r->lock);
  }
  return n;
}

void dns_remove(dns *d, const char *name, int len) {
  dns_resolver *r = d->resolver;
  if (r->max_entries <= 0 || name == nullptr || len < 0) return;
  pthread_mutex_lock(&r->lock);
  dns_entry *e = dns_find(r, name, len);
  if (e != nullptr) dns_remove_entry(r, e);
  pthread_mutex_unlock(&r->lock);
}
