#pragma once
// One event loop's world: its socket engine, its buffer pools, its table of
// client connections and the shared services it uses. Every connection
// reaches its loop through client_conn::lp, never through a global, so a
// second loop on a second thread touches nothing of the first.

#include <atomic>
#include <csignal>

#include "base/buffer.h"
#include "core/addresses.h"
#include "core/backendpool.h"
#include "core/metrics.h"
#include "core/requestid.h"
#include "net/sockets.h"

struct client_conn;
struct accesslog;
struct errorlog;
struct loadbalancer;
struct gzipmodule;
struct gzip_client;
struct cache;
struct clientlimit;
struct tls_server;

// Bytes of the loop's relay pieces, which the reply cache stores as they are.
constexpr int LOOP_RELAY_BUFFER = 32768;

struct loop {
  client_conn *conns;  // max_total_fd + 1 records, indexed by client descriptor
  int num_conns;
  struct sockets sockets;
  bufferpool requestpool;   // 1024: rewritten request heads
  bufferpool filterpool;    // 1024: decoded copies for the attack filters
  bufferpool replypool;     // 512: reply heads, cut chunk lines
  bufferpool smallurlpool;  // 64: cache keys up to 63 bytes
  bufferpool urlpool;       // 128: longer cache keys
  bufferpool bodypool;      // 4096: request heads as read, error replies, large heads, compression,
                            // request bodies, small replies
  // 32768: the two pieces of a relayed reply body (and the head that goes
  // out with its first bytes). Large enough that a 16 KiB reply and its head
  // reach the client in one write; a reply known to fit a bodypool buffer
  // with its head uses one of those instead.
  bufferpool relaypool;
  // Records of the reply pieces waiting behind the one being written.
  pool writerqueue;
  // Shared with other threads or loops; not owned by the loop.
  struct accesslog *accesslog;        // null without an attacklog path
  struct errorlog *errorlog;          // null without an attacklog path
  struct accesslog *requestlog;       // the access log's writer; null without an accesslog path
  struct loadbalancer *loadbalancer;  // null without backends
  struct gzipmodule *gzip;            // null while compression is off
  struct gzip_client *gzipc;          // this loop's side of gzip; null while compression is off
  struct cache *cache;                // null without a reply cache
  struct clientlimit *clientlimit;    // the process's per-address count; null while client_maxconn is 0
  struct tls_server *tls;             // the configuration's TLS contexts; null without tls_listen
  own_addresses own;
  backend_pool backends;  // idle backend connections and the backends' queues
  requestid_gen requestids;
  // Metrics: kept only while a metrics listener is configured. The
  // listener's own clients are counted apart so that the client gauge
  // leaves them out.
  bool metrics_on;
  int metrics_clients;
  metrics_counters metrics;
  // Every loop of the process, this one included, for the metrics scrape;
  // set before any loop runs and never changed.
  loop *const *peers;
  int num_peers;
  // The drain (loop_drain_begin): the loop accepts nobody, and its clients
  // go as their exchanges end, until none is left or the deadline
  // (monotonic milliseconds) passes.
  bool draining;
  int64_t drain_deadline_ms;
  // Set by a reload on the loops it replaces: they drain, and at the
  // deadline close what is left, so that the loop can be given back.
  std::atomic<bool> retire;
  // The health checks this loop runs for the process (the first loop of
  // its configuration, with health checks on), or null.
  struct healthcheck *health;
};

// Block budgets of the six buffer pools, in the order of the members above.
// h is half the descriptor budget, c the cache's worth of 9216-byte items;
// each count is taken from the already-rounded h and c.
struct loop_pool_counts {
  int request, filter, reply, smallurl, url, body;
};

constexpr loop_pool_counts loop_pool_sizing(int max_total_fd, int cache_memory) {
  const int h = max_total_fd / 2;
  const int c = cache_memory / 9216;
  return {2 * h / 3, 2 * h / 3, 2 * (h + c) / 3, (h + c) / 4, 2 * (h + c) / 3, (2 * h + 4 * c) / 3};
}

// The engine's settings as Config implies them: direct mode (no backend)
// has a resolver; with two or more backends a connect gives up sooner, since
// another backend can take the request.
sockets_settings loop_engine_settings();
// Builds the engine, the connection table and the pools from Config; the
// services (logs, balancer) are set by the caller. False when the table
// cannot be had.
bool loop_init(loop *lp);
// The same for one of `loops` loops of the process: they share `resolver`
// (direct mode), and with more than one the caller splits the client budget
// once all exist.
bool loop_init_shared(loop *lp, struct dns_resolver *resolver, int loops);
// For tests and leak checks: the engine, the table and the pools go back.
// Every connection must have ended.
void loop_release(loop *lp);
// Registers a bound, listening descriptor whose clients this loop serves;
// with TLS, each client's bytes go through a session of lp->tls.
void loop_listen(loop *lp, int fd);
void loop_listen_tls(loop *lp, int fd);
// A loop's thread makes its pools its own before it takes a buffer.
void loop_adopt_pools(loop *lp);
// Buffers that other threads let go of rejoin the free lists.
void loop_collect_pools(loop *lp);

// The drain, entered by the loop on its own thread, so that one loop may
// drain while others go on serving: its listeners close, the pool keeps no
// idle backend connection, clients that wait for a request are closed at
// once (their reads end with SOCKETS_ERECLAIMED), and every exchange in
// flight is finished with "Connection: close" on replies whose head is
// still to be written, its connection closed after it. A loop that drains
// runs until loop_drain_left_ms says 0, then ends; what is still open then
// is left to the caller.
void loop_drain_begin(loop *lp, int seconds);
// Milliseconds until the drain's deadline: 0 once it passed or no client is
// left. The loop sleeps no longer than this.
int loop_drain_left_ms(const loop *lp);
// A retiring loop whose drain ran out: every socket it still has is shut
// down, which ends each pending operation through its callback as a failed
// read or write would, so that the connections close the usual way.
void loop_cut_all(loop *lp);
// Nothing of the loop is left open: no client, no backend connection.
bool loop_settled(const loop *lp);
// A settled loop whose thread has ended: its engine, table and pooled
// connections go back. Its pools stay, for buffers others still hold.
void loop_release_engine(loop *lp);
// The calling thread takes the pools over; true when every buffer has come
// back and the pools were given back with it (the loop may then go).
bool loop_release_pools(loop *lp);

// Set by the first SIGTERM: every loop begins its drain in the pass that
// sees it. Set by SIGINT or a second SIGTERM: every loop ends after the pass
// that sees it. Lock-free, so the handlers may set them.
extern std::atomic<bool> drain_brondell;
extern std::atomic<bool> stop_brondell;
static_assert(std::atomic<bool>::is_always_lock_free);

int brondell_start(int argc, char **argv);
void brondell_stop(int signal);
void brondell_drain(int signal);
void change_enable_debug(int signal);
