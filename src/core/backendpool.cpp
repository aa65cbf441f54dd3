#include "core/backendpool.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/assert.h"
#include "base/relaxed.h"
#include "core/conn.h"
#include "core/upstream.h"

namespace {

constexpr int NONE = -1;
// An idle connection unused this long is closed: backends drop idle
// connections after a while of their own, and one dropped under a request
// costs that request a retry.
constexpr int IDLE_SECONDS_MAX = 60;
constexpr int SWEEP_INTERVAL = 1;  // seconds between looks at the idle connections
constexpr int MS_PER_SECOND = 1000;
constexpr int PROBE_BYTES = 8;  // one peek at an idle connection

bool would_block(int e) { return e == EAGAIN || e == EINTR || e == EALREADY || e == EINPROGRESS; }

int list_index(int id) { return id >= 1 && id <= CONFIG_MAX_WEBSERVERS ? id : 0; }

// The metrics' view of the pool's gauges; direct mode has none.
void gauge(loop *lp, uint64_t (&series)[CONFIG_MAX_WEBSERVERS], int id, int delta) {
  if (lp->metrics_on && list_index(id) > 0) relaxed_add<uint64_t>(series[id - 1], static_cast<uint64_t>(delta));
}

backendpool_list *list_of(loop *lp, int id) { return &lp->backends.lists[list_index(id)]; }
const backendpool_list *list_of(const loop *lp, int id) { return &lp->backends.lists[list_index(id)]; }

void unlink_slot(loop *lp, backendpool_list *l, int i) {
  backend_pool *p = &lp->backends;
  backendpool_slot *s = &p->slots[i];
  if (s->newer != NONE)
    p->slots[s->newer].older = s->older;
  else
    l->newest = s->older;
  if (s->older != NONE)
    p->slots[s->older].newer = s->newer;
  else
    l->oldest = s->newer;
  l->idle--;
  p->idle_total--;
  gauge(lp, lp->metrics.backend_idle, s->conn.id, -1);
  s->older = p->free_slot;
  p->free_slot = i;
}

// The slot's connection leaves the pool: moved to *out, or closed.
void take_slot(loop *lp, backendpool_list *l, int i, backend_conn *out) {
  backend_pool *p = &lp->backends;
  backend_conn conn = p->slots[i].conn;
  unlink_slot(lp, l, i);
  if (out) {
    *out = conn;
    return;
  }
  backendpool_close(lp, &conn);
}

// Whether an idle connection has neither been closed by its backend nor
// been sent anything since it came back. The engine's view may be unsure
// (the last read filled its buffer to the byte): the socket then decides.
bool still_idle(sockets *s, int fd, bool trust_quiet) {
  if (trust_quiet && sockets_quiet(s, fd)) return true;
  char probe[PROBE_BYTES];
  const ssize_t n = recv(fd, probe, sizeof probe, MSG_DONTWAIT | MSG_PEEK);
  return n < 0 && would_block(errno);
}

// The first exchange waiting for backend `id` gets its turn.
void give_turn(loop *lp, int id) {
  backend_pool *p = &lp->backends;
  backendpool_list *l = list_of(lp, id);
  if (l->queued == 0) return;
  client_conn *c = &lp->conns[l->queue_head];
  upstream_state *u = &c->ex.upstream;
  l->queue_head = u->queue_next;
  if (l->queue_head == 0) l->queue_tail = 0;
  l->queued--;
  gauge(lp, lp->metrics.backend_queued, id, -1);
  l->ready++;
  u->queue_next = 0;
  u->queue_state = upstream_queue::ready;
  if (p->ready_tail)
    lp->conns[p->ready_tail].ex.upstream.queue_next = c->fd;
  else
    p->ready_head = c->fd;
  p->ready_tail = c->fd;
  // The turn is taken after the batch, and the loop must not sleep first.
  sockets_wake(&lp->sockets);
}

void sweep_idle(loop *lp) {
  backend_pool *p = &lp->backends;
  const int now = lp->sockets.now;
  for (backendpool_list &l : p->lists) {
    // Beyond backend_keepalive, those the last second left unused go.
    while (l.idle > p->keepalive && now - p->slots[l.oldest].since >= SWEEP_INTERVAL)
      take_slot(lp, &l, l.oldest, nullptr);
    int i = l.oldest;
    while (i != NONE) {
      const backendpool_slot *s = &p->slots[i];
      const int next = s->newer;
      if (now - s->since > IDLE_SECONDS_MAX || !still_idle(&lp->sockets, s->conn.fd, true))
        take_slot(lp, &l, i, nullptr);
      i = next;
    }
  }
}

}  // namespace

void backendpool_init(backend_pool *p, int loops, int max_clients) {
  *p = backend_pool{};
  p->free_slot = NONE;
  p->ready_head = p->ready_tail = 0;
  for (backendpool_list &l : p->lists) {
    l = backendpool_list{};
    l.newest = l.oldest = NONE;
  }
  p->keepalive = Config.backend_keepalive;
  if (Config.backend_maxconn > 0) p->maxconn = std::max(1, Config.backend_maxconn / std::max(1, loops));
  // A burst may bring back more than backend_keepalive at once (see
  // backendpool_put): room for as many as the budget allows. calloc: the
  // pages stay untouched until a burst needs them.
  p->capacity = p->keepalive > 0 ? std::max(0, max_clients) : 0;
  if (p->capacity == 0) return;
  p->slots = static_cast<backendpool_slot *>(std::calloc(static_cast<size_t>(p->capacity), sizeof *p->slots));
  BR_ASSERT_TEXT(p->slots != nullptr, "backend pool slots");
}

void backendpool_keep_none(loop *lp) {
  backend_pool *p = &lp->backends;
  p->keepalive = 0;
  for (backendpool_list &l : p->lists)
    while (l.oldest != NONE) take_slot(lp, &l, l.oldest, nullptr);
}

void backendpool_release(loop *lp) {
  backend_pool *p = &lp->backends;
  backendpool_keep_none(lp);
  BR_ASSERT_TEXT(p->idle_total == 0 && p->open_total == 0, "backend pool empty");
  std::free(p->slots);
  p->slots = nullptr;
}

bool backendpool_take(loop *lp, int id, const sockaddr_28 *target, bool trust_quiet, backend_conn *out) {
  backend_pool *p = &lp->backends;
  backendpool_list *l = list_of(lp, id);
  int i = l->newest;
  while (i != NONE) {
    backendpool_slot *s = &p->slots[i];
    const int next = s->older;
    if (std::memcmp(&s->conn.addr, target, sizeof *target) == 0) {
      if (still_idle(&lp->sockets, s->conn.fd, trust_quiet)) {
        take_slot(lp, l, i, out);
        return true;
      }
      take_slot(lp, l, i, nullptr);
    }
    i = next;
  }
  return false;
}

bool backendpool_may_open(const loop *lp, int id, bool has_turn) {
  const backend_pool *p = &lp->backends;
  if (p->maxconn == 0 || list_index(id) == 0) return true;
  const backendpool_list *l = list_of(lp, id);
  if (!has_turn && l->queued + l->ready > 0) return false;
  return l->open < p->maxconn;
}

void backendpool_make_room(loop *lp) {
  backend_pool *p = &lp->backends;
  if (p->idle_total == 0 || p->open_total < lp->sockets.max_clients) return;
  backendpool_list *oldest = nullptr;
  for (backendpool_list &l : p->lists)
    if (l.oldest != NONE && (!oldest || p->slots[l.oldest].since < p->slots[oldest->oldest].since)) oldest = &l;
  take_slot(lp, oldest, oldest->oldest, nullptr);
}

void backendpool_opened(loop *lp, const backend_conn *conn) {
  list_of(lp, conn->id)->open++;
  lp->backends.open_total++;
}

void backendpool_put(loop *lp, backend_conn *conn) {
  backend_pool *p = &lp->backends;
  backendpool_list *l = list_of(lp, conn->id);
  // An exchange waiting for this backend takes the connection as it is.
  if (l->queued > 0) {
    client_conn *c = &lp->conns[l->queue_head];
    give_turn(lp, conn->id);
    c->ex.upstream.handed = *conn;
    *conn = backend_conn{};
    return;
  }
  // Beyond the descriptor budget a connection closes at once. Beyond
  // backend_keepalive it may wait until the next look at the pool, within a
  // second: a burst of replies that all end in one pass brings back more
  // connections than the pool keeps, and the burst of requests that follows
  // takes them again. Closing them at once would only open as many anew.
  if (p->keepalive == 0 || p->open_total > lp->sockets.max_clients) {
    backendpool_close(lp, conn);
    return;
  }
  if (p->free_slot == NONE && p->untouched == p->capacity) {
    if (l->oldest == NONE) {
      backendpool_close(lp, conn);
      return;
    }
    take_slot(lp, l, l->oldest, nullptr);
  }
  // A slot given back before, or the first never used.
  int i = p->free_slot;
  if (i != NONE)
    p->free_slot = p->slots[i].older;
  else
    i = p->untouched++;
  backendpool_slot *s = &p->slots[i];
  s->conn = *conn;
  s->since = lp->sockets.now;
  s->newer = NONE;
  s->older = l->newest;
  if (l->newest != NONE) p->slots[l->newest].newer = i;
  l->newest = i;
  if (l->oldest == NONE) l->oldest = i;
  l->idle++;
  p->idle_total++;
  gauge(lp, lp->metrics.backend_idle, conn->id, 1);
  *conn = backend_conn{};
}

void backendpool_close(loop *lp, backend_conn *conn) {
  if (!conn->fd) return;
  sockets_close(&lp->sockets, conn->fd);
  backendpool_list *l = list_of(lp, conn->id);
  BR_ASSERT(l->open > 0 && lp->backends.open_total > 0);
  l->open--;
  lp->backends.open_total--;
  const int id = conn->id;
  *conn = backend_conn{};
  give_turn(lp, id);
}

void backendpool_wait(loop *lp, client_conn *c) {
  upstream_state *u = &c->ex.upstream;
  backendpool_list *l = list_of(lp, u->webserver_id);
  BR_ASSERT(u->queue_state == upstream_queue::none);
  u->queue_state = upstream_queue::waiting;
  u->queue_next = 0;
  u->queue_deadline = lp->sockets.now + Config.timeout_queue;
  if (l->queue_tail)
    lp->conns[l->queue_tail].ex.upstream.queue_next = c->fd;
  else
    l->queue_head = c->fd;
  l->queue_tail = c->fd;
  l->queued++;
  gauge(lp, lp->metrics.backend_queued, u->webserver_id, 1);
  // The loop's next sleep must end in time for the wait's end.
  sockets_wake(&lp->sockets);
  conn_debug(c, "Waiting for a connection to the server");
}

void backendpool_leave(loop *lp, client_conn *c) {
  upstream_state *u = &c->ex.upstream;
  if (u->queue_state == upstream_queue::none) return;
  backend_pool *p = &lp->backends;
  backendpool_list *l = list_of(lp, u->webserver_id);
  const bool had_turn = u->queue_state == upstream_queue::ready;
  int *head = &l->queue_head, *tail = &l->queue_tail;
  if (had_turn) {
    head = &p->ready_head;
    tail = &p->ready_tail;
    l->ready--;
  } else {
    l->queued--;
    gauge(lp, lp->metrics.backend_queued, u->webserver_id, -1);
  }
  int prev = 0;
  for (int fd = *head; fd; fd = lp->conns[fd].ex.upstream.queue_next) {
    if (fd != c->fd) {
      prev = fd;
      continue;
    }
    if (prev)
      lp->conns[prev].ex.upstream.queue_next = u->queue_next;
    else
      *head = u->queue_next;
    if (*tail == c->fd) *tail = prev;
    break;
  }
  u->queue_next = 0;
  u->queue_state = upstream_queue::none;
  if (!had_turn) return;
  // Its turn passes on, with the connection it may have been handed.
  if (u->handed.fd)
    backendpool_put(lp, &u->handed);
  else
    give_turn(lp, u->webserver_id);
}

void backendpool_run(loop *lp) {
  backend_pool *p = &lp->backends;
  while (p->ready_head) {
    client_conn *c = &lp->conns[p->ready_head];
    upstream_state *u = &c->ex.upstream;
    p->ready_head = u->queue_next;
    if (p->ready_head == 0) p->ready_tail = 0;
    u->queue_next = 0;
    list_of(lp, u->webserver_id)->ready--;
    upstream_queue_turn(c);
  }
  // Waits and idle connections are judged in whole seconds: once a second.
  const int now = lp->sockets.now;
  if (now - p->last_sweep < SWEEP_INTERVAL) return;
  p->last_sweep = now;
  for (backendpool_list &l : p->lists) {
    while (l.queued > 0) {
      client_conn *c = &lp->conns[l.queue_head];
      // Whole seconds: the wait lasts at least `timeout queue`.
      if (now <= c->ex.upstream.queue_deadline) break;
      backendpool_leave(lp, c);
      if (lp->metrics_on)
        relaxed_add<uint64_t>(lp->metrics.refused_connections[static_cast<int>(metrics_limit::backend_queue)], 1);
      conn_debug(c, "No connection to the server came free in time");
      upstream_queue_timed_out(c);
    }
  }
  if (p->idle_total > 0) sweep_idle(lp);
}

int backendpool_due_ms(const loop *lp) {
  const backend_pool *p = &lp->backends;
  if (p->ready_head) return 0;
  // Any open connection, not only an idle one: a connection that comes
  // back during a pass must not wait for the pass after a sleep without
  // end, and a busy connection comes back at the earliest a pass later.
  // An exchange waits in a queue only while its backend has connections
  // open or its turn has come, so the queues need no look of their own.
  return p->open_total > 0 ? SWEEP_INTERVAL * MS_PER_SECOND : -1;
}
