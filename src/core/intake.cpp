// Client intake: accepting a client, reading and parsing its request head,
// running the head's checks, waiting for the next request on a kept-alive
// connection, and closing.

#include "core/intake.h"

#include <cstring>

#include "base/assert.h"
#include "conf/conf.h"
#include "core/clientlimit.h"
#include "core/conn.h"
#include "core/tunnel.h"
#include "tls/tls.h"
#include "core/dispatch.h"
#include "core/proxyheader.h"
#include "core/upstream.h"
#include "filter/filter.h"
#include "log/log.h"

namespace {

// A head is read into a 4096-byte pooled buffer, taken once the client has
// sent something, and may grow once: a head with a few KiB of cookies, or a
// small form post with its body, arrives in one read.
constexpr int REQUEST_HEAD_MID = 4096;
constexpr int REQUEST_HEAD_MAX = 8192;

// Idle wait for the next request on a kept-alive client (`timeout
// keepalive`); a fifth of it once the proxy is busy so that idle clients
// give way.
constexpr int KEEPALIVE_BUSY_SHARE = 5;
constexpr int KEEPALIVE_BUSY_CLIENTS = 99;

// A cache key that fits goes into the 64-byte pool.
constexpr int SMALL_KEY_MAX = 63;
constexpr int PORT_TEXT_ROOM = 7;  // ":" and up to 5 digits, rounded up

// The checks of a complete head, in order: the head's own refusals, the
// host direct mode needs, then the URL and Cookie patterns.
conn_status check_head(client_conn *c) {
  http_request *r = &c->ex.request;
  const filter_context ctx = conn_filter_context(c);
  if (filter_check_head(r, ctx) != filter_head_verdict::pass) return conn_status::bad_request;
  // Direct mode forwards to the host the request names; only the status
  // page needs none.
  if (r->host_len == 0 && Config.num_webservers == 0 && !dispatch_is_status_page(r))
    return conn_status::bad_request;
  if (filter_check_request(r, ctx) == filter_result::attack) return conn_status::bad_request;
  return conn_status::success;
}

// A wait shortened under pressure: its share of the configured one, never
// below a second.
int busy_wait(int seconds, int share) { return seconds / share > 0 ? seconds / share : 1; }

// The deadline of a head, from its first byte.
int head_timeout(loop *lp) {
  return conn_under_pressure(lp) ? busy_wait(Config.timeout_head, INTAKE_HEAD_BUSY_SHARE)
                                 : Config.timeout_head;
}

// The first read of a head, into the buffer the engine took once the client
// had sent something (null when it never did): the request owns it.
void first_read_cb(int fd, void *arg, buffer *b, int error, int closed) {
  static_cast<client_conn *>(arg)->ex.request.buffer = b;
  intake_read_request_cb(fd, arg, b, error, closed);
}

}  // namespace

buffer *intake_make_cache_key(loop *lp, const http_request *r) {
  const int len = r->host_len + r->url_len + (r->port != HTTP_DEFAULT_PORT ? PORT_TEXT_ROOM : 0);
  bufferpool *pool =
      len <= SMALL_KEY_MAX && !bufferpool_is_empty(&lp->smallurlpool) ? &lp->smallurlpool : &lp->urlpool;
  buffer *key = buffer_alloc(pool);
  buffer_add(key, r->host, r->host_len);
  if (r->port != HTTP_DEFAULT_PORT) {
    buffer_add(key, ":", 1);
    buffer_add_int(key, r->port);
  }
  buffer_add(key, r->url, r->url_len);
  return key;
}

void intake_accept_cb(int clientfd, sockaddr_28 clientaddr, void *arg) {
  loop *lp = static_cast<loop *>(arg);
  // A balancer's client is counted once its PROXY header names it.
  if (lp->clientlimit && !proxyheader_expected(&clientaddr) && !clientlimit_accept(lp, clientfd, &clientaddr))
    return;
  intake_start_client(lp, clientfd, clientaddr, false);
}

void intake_tls_accept_cb(int clientfd, sockaddr_28 clientaddr, void *arg) {
  loop *lp = static_cast<loop *>(arg);
  SSL *ssl = tls_server_new_ssl(lp->tls);
  if (ssl == nullptr) {
    sockets_close(&lp->sockets, clientfd);
    return;
  }
  sockets_start_tls(&lp->sockets, clientfd, ssl);
  intake_accept_cb(clientfd, clientaddr, arg);
  client_conn *c = &lp->conns[clientfd];
  if (c->fd == clientfd) c->tls = true;
}

void intake_start_client(loop *lp, int clientfd, sockaddr_28 clientaddr, bool metrics) {
  BR_ASSERT(clientfd < lp->num_conns);
  client_conn *c = &lp->conns[clientfd];
  *c = client_conn{};
  c->lp = lp;
  c->fd = clientfd;
  c->addr = clientaddr;
  c->metrics = metrics;
  c->proxy_header_due = !metrics && proxyheader_expected(&clientaddr);
  if (!metrics) conn_debug(c, "New client accepted.");
  http_init_request(&c->ex.request, nullptr, &c->ex.parse);
  sockets_read_new(&lp->sockets, clientfd, &lp->bodypool, head_timeout(lp), first_read_cb, c);
}

void intake_read_request_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  if (error) {
    ex->error = error;
    dispatch_request(c, conn_status::client_read_error);
    return;
  }
  BR_ASSERT_TEXT(b == ex->request.buffer, "buffer == exchange->request.buffer");
  // The access log's and the metrics' duration starts with the head's first
  // byte; the clock is read only when either is on.
  if ((c->lp->requestlog || c->lp->metrics_on) && ex->head_start_ms == 0 && b->size > 0)
    ex->head_start_ms = conn_clock_ms();

  // A balancer's connection begins with its PROXY header (proxyheader.h).
  const proxyheader_result header = c->proxy_header_due ? proxyheader_take(c, b) : proxyheader_result::done;
  if (header == proxyheader_result::closed) return;
  http_parse_result parsed =
      header == proxyheader_result::bad ? http_parse_result::bad : http_parse_result::more;
  if (header == proxyheader_result::done) parsed = http_parse_request(&ex->request, &ex->parse);
  if (parsed != http_parse_result::more)
    requestid_assign(&ex->request_id, &c->lp->requestids,
                     parsed == http_parse_result::ok ? &ex->request : nullptr, Config.trust_request_id);
  switch (parsed) {
    case http_parse_result::bad:
    case http_parse_result::bad_framing:  // only replies have it
      dispatch_request(c, conn_status::bad_request);
      return;
    case http_parse_result::ok: {
      // The metrics listener's clients skip every check and the cache key.
      if (c->metrics) {
        dispatch_request(c, conn_status::success);
        return;
      }
      const conn_status status = check_head(c);
      if (status == conn_status::success) {
        http_request *r = &ex->request;
        r->via_tls = c->tls;
        // The key serves the cache and the debug lines only.
        if (c->lp->cache || log_debug_on()) r->cache_key = intake_make_cache_key(c->lp, r);
        // Where a pipelined request may begin, whoever answers this one.
        ex->body.end = r->chunked ? INT64_MAX : int64_t{r->body_start} + r->content_length;
        tunnel_admit(c);
      }
      dispatch_request(c, status);
      return;
    }
    case http_parse_result::more:
      break;
  }

  if (closed) {
    dispatch_request(c, conn_status::client_closed);
    return;
  }
  if (b->size == b->capacity) {
    if (b->capacity >= REQUEST_HEAD_MAX) {
      dispatch_request(c, conn_status::bad_request);
      return;
    }
    buffer_grow(b, b->capacity < REQUEST_HEAD_MID ? REQUEST_HEAD_MID : REQUEST_HEAD_MAX);
  }
  // The whole head shares one deadline from its first byte: a client that
  // trickles it a byte at a time gets no more time than one that sends it
  // at once.
  loop *lp = c->lp;
  const int now = lp->sockets.now;
  if (ex->head_deadline == 0 && b->size > 0) ex->head_deadline = now + head_timeout(lp);
  const int left = ex->head_deadline ? ex->head_deadline - now : Config.timeout_head;
  sockets_read_timeout(&lp->sockets, fd, b, left > 0 ? left : 0, intake_read_request_cb, c);
}

void intake_keepalive_read(client_conn *c) {
  loop *lp = c->lp;
  exchange *ex = &c->ex;
  buffer *next = nullptr;
  const buffer *old = ex->request.buffer;
  const int64_t end = ex->body.end;
  if (old && end < old->size) {
    // A pipelined next request; empty lines before it are ignored.
    int from = static_cast<int>(end);
    while (from < old->size && (old->buf[from] == '\r' || old->buf[from] == '\n')) from++;
    if (from < old->size) {
      next = buffer_alloc(&lp->bodypool);
      buffer_add(next, old->buf + from, old->size - from);
    }
  }

  // The relay gave the backend connection back as soon as the reply was
  // read; one still held (an answer of ours) goes back now.
  upstream_release(c);

  conn_release_exchange(c);
  conn_clear_exchange(ex);
  http_init_request(&ex->request, next, &ex->parse);
  if (next) {
    intake_read_request_cb(c->fd, c, next, 0, 0);
    return;
  }
  // A draining loop reads no further request; one already read is answered.
  if (lp->draining) {
    conn_close(c);
    return;
  }
  const bool busy = lp->sockets.num_clients > KEEPALIVE_BUSY_CLIENTS || conn_under_pressure(lp);
  // An idle kept-alive client gives its slot up first when the table is
  // full.
  const int idle = Config.timeout_keepalive;
  sockets_read_idle(&lp->sockets, c->fd, &lp->bodypool, busy ? busy_wait(idle, KEEPALIVE_BUSY_SHARE) : idle,
                    first_read_cb, c);
}
