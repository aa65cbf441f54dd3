// One event loop's world: its engine, its connection table and its buffer
// pools, built from the configuration.

#include "core/loop.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "conf/conf.h"
#include "core/conn.h"
#include "core/intake.h"
#include "net/dns.h"

namespace {

constexpr int REQUEST_BUFFER = 1024;
constexpr int FILTER_BUFFER = 1024;
constexpr int REPLY_BUFFER = 512;
constexpr int SMALLURL_BUFFER = 64;
constexpr int URL_BUFFER = 128;
constexpr int BODY_BUFFER = 4096;
// A connect's wait while `timeout connect` is not set.
constexpr int CONNECT_TIMEOUT_SINGLE = 80;  // at most one backend: nowhere else to go
constexpr int CONNECT_TIMEOUT_MULTI = 10;   // two or more: fail fast and retry elsewhere
constexpr int64_t MS_PER_SECOND = 1000;
// TLS handshake steps one pass takes (see sockets_settings): new TLS
// clients cannot keep the loop from the others for longer than this many
// private-key operations (8: an RSA 2048 signature takes about a millisecond,
// and a pass that signs for 32 of them held the others back ~30 ms at the
// 99th percentile).
constexpr int TLS_HANDSHAKE_STEPS = 8;

// The loop's pools, in the order of loop_pool_counts and the sizes below.
constexpr bufferpool loop::*POOLS[] = {&loop::requestpool,  &loop::filterpool, &loop::replypool,
                                       &loop::smallurlpool, &loop::urlpool,    &loop::bodypool,
                                       &loop::relaypool};
constexpr int NUM_POOLS = sizeof POOLS / sizeof POOLS[0];

}  // namespace

sockets_settings loop_engine_settings() {
  sockets_settings s{};
  s.max_total_fd = Config.max_total_fd;
  s.num_listen = Config.num_listen;
  s.num_backends = Config.num_webservers;
  s.with_resolver = Config.num_webservers == 0;
  s.dns = {Config.enable_dns_caching ? DNS_CACHE_ENTRIES : 0, Config.dns_expires, Config.max_total_fd};
  s.connect_timeout = Config.timeout_connect       ? Config.timeout_connect
                      : Config.num_webservers <= 1 ? CONNECT_TIMEOUT_SINGLE
                                                   : CONNECT_TIMEOUT_MULTI;
  s.client_min_rate = Config.send_min_rate;
  s.client_write_window = Config.timeout_send;
  s.tls_handshake_steps = TLS_HANDSHAKE_STEPS;
  return s;
}

bool loop_init(loop *lp) { return loop_init_shared(lp, nullptr, 1); }

bool loop_init_shared(loop *lp, dns_resolver *resolver, int loops) {
  lp->num_conns = Config.max_total_fd + 1;
  sockets_init_shared(&lp->sockets, loop_engine_settings(), resolver, loops);
  // The engine hands over client descriptors up to and including
  // max_total_fd, so the table has one record more.
  // calloc: the table is large and its pages stay untouched until a client
  // takes the record.
  static_assert(std::is_trivially_copyable_v<client_conn>);
  lp->conns =
      static_cast<client_conn *>(std::calloc(static_cast<size_t>(lp->num_conns), sizeof(client_conn)));
  if (lp->conns == nullptr) return false;
  const loop_pool_counts n = loop_pool_sizing(Config.max_total_fd, Config.cache_memory);
  // Two relay pieces per connection that is relaying, as many as request heads.
  const int counts[NUM_POOLS] = {n.request, n.filter, n.reply, n.smallurl, n.url, n.body, n.request};
  const int sizes[NUM_POOLS] = {REQUEST_BUFFER, FILTER_BUFFER, REPLY_BUFFER, SMALLURL_BUFFER,
                                URL_BUFFER,     BODY_BUFFER,   LOOP_RELAY_BUFFER};
  for (int i = 0; i < NUM_POOLS; i++) bufferpool_init(&(lp->*POOLS[i]), sizes[i], counts[i]);
  pool_init(&lp->writerqueue, sizeof(replywriter_queued), n.request);
  own_addresses_init(&lp->own);
  // The engine's share of the clients is settled only once every loop
  // exists; the pool checks it whenever a connection comes back.
  backendpool_init(&lp->backends, loops, Config.max_total_fd / 2);
  requestid_init(&lp->requestids);
  lp->draining = false;
  lp->retire.store(false, std::memory_order_relaxed);
  lp->health = nullptr;
  return true;
}

void loop_release(loop *lp) {
  if (lp->sockets.descs) backendpool_release(lp);
  if (lp->sockets.descs) sockets_release(&lp->sockets);
  for (bufferpool loop::*pool : POOLS)
    if ((lp->*pool).blocksize) bufferpool_release(&(lp->*pool));
  if (lp->writerqueue.objectsize) pool_release(&lp->writerqueue);
  std::free(lp->conns);
  lp->conns = nullptr;
}

void loop_listen(loop *lp, int fd) { sockets_listen(&lp->sockets, fd, intake_accept_cb, lp); }

void loop_listen_tls(loop *lp, int fd) { sockets_listen(&lp->sockets, fd, intake_tls_accept_cb, lp); }

void loop_adopt_pools(loop *lp) {
  for (bufferpool loop::*pool : POOLS) bufferpool_adopt(&(lp->*pool));
}

void loop_collect_pools(loop *lp) {
  for (bufferpool loop::*pool : POOLS) bufferpool_collect(&(lp->*pool));
}

// A client waits for a request while its record holds no request head: a
// new client, or a kept-alive one between requests. A lingering close holds
// none either, but it ends by itself and must not be cut short, or the reset
// could destroy the reply it protects.
void loop_drain_begin(loop *lp, int seconds) {
  lp->draining = true;
  lp->drain_deadline_ms = conn_clock_ms() + seconds * MS_PER_SECOND;
  sockets_stop_listening(&lp->sockets);
  backendpool_keep_none(lp);
  for (int fd = 0; fd <= lp->sockets.max_fd && fd < lp->num_conns; fd++) {
    const client_conn *c = &lp->conns[fd];
    if (c->fd != 0 && c->linger_deadline == 0 && c->ex.request.buffer == nullptr)
      sockets_cut_read(&lp->sockets, fd);
  }
}

int loop_drain_left_ms(const loop *lp) {
  if (lp->sockets.num_clients == 0) return 0;
  const int64_t left = lp->drain_deadline_ms - conn_clock_ms();
  return left > 0 ? static_cast<int>(std::min<int64_t>(left, INT32_MAX)) : 0;
}

void loop_cut_all(loop *lp) {
  const sockets *s = &lp->sockets;
  for (int fd = 0; fd <= s->max_fd; fd++)
    if (s->descs[fd].opened) shutdown(fd, SHUT_RDWR);
}

bool loop_settled(const loop *lp) { return lp->sockets.num_clients == 0 && lp->backends.open_total == 0; }

void loop_release_engine(loop *lp) {
  if (lp->sockets.descs) backendpool_release(lp);
  if (lp->sockets.descs) sockets_release(&lp->sockets);
  std::free(lp->conns);
  lp->conns = nullptr;
}

bool loop_release_pools(loop *lp) {
  for (bufferpool loop::*pool : POOLS) {
    bufferpool *bp = &(lp->*pool);
    bufferpool_adopt(bp);
    bufferpool_collect(bp);
    if (bp->buffers.allocated != bp->buffers.numfree) return false;
  }
  if (lp->writerqueue.allocated != lp->writerqueue.numfree) return false;
  for (bufferpool loop::*pool : POOLS) bufferpool_release(&(lp->*pool));
  pool_release(&lp->writerqueue);
  return true;
}
