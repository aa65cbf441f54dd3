// Upstream exchange: the DNS answer, connecting (or reusing the kept backend
// connection), writing the rewritten request head with the body bytes that
// came with it, "100-continue", and reading the backend's reply head. Every
// outcome goes to relay_upstream_done with one status.

#include "core/upstream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/assert.h"
#include "conf/conf.h"
#include "core/addresses.h"
#include "core/backendpool.h"
#include "core/conn.h"
#include "core/errorreply.h"
#include "core/framing.h"
#include "core/relay.h"
#include "core/replywriter.h"
#include "core/reqbody.h"
#include "net/dns.h"

namespace {

constexpr int CONTINUE_WAIT = 5;       // seconds the backend has to say "100 Continue"
constexpr int REPLY_HEAD_MAX = 4096;   // longest reply head; one begun in a smaller buffer moves once into a body buffer
constexpr int CONTINUE_MIN_HEAD = 11;  // more than "HTTP/1.x 1xx"
constexpr int NOT_A_STATUS = -1;

void connect_cb(int fd, void *arg, int error);
void write_request_cb(int fd, void *arg, buffer *b, int error);
void read_100continue_cb(int fd, void *arg, buffer *b, int error, int closed);
void read_reply_cb(int fd, void *arg, buffer *b, int error, int closed);

bool is_any_address(const sockaddr_28 *a) {
  if (a->sin6_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
  return a->sin6_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
}

// Binds a new backend socket to backendip. The any-address only lets the
// system choose, which it does anyway at connect without reserving a port
// early, so it is not bound.
int bind_backendip(int fd) {
  if (is_any_address(&Config.backendip)) return 0;
  sockaddr_28 local = Config.backendip;
  local.sin6_port = 0;
  socklen_t len = local.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return bind(fd, reinterpret_cast<const sockaddr *>(&local), len) == 0 ? 0 : errno;
}

bool is_interim(int status) {
  return status >= 100 && status < 200 && status != HTTP_STATUS_SWITCHING_PROTOCOLS;
}

bool request_has_body(const http_request *r) { return r->content_length != 0 || r->chunked; }

// The three status digits at p, or NOT_A_STATUS.
int status_digits(const char *p) {
  int status = 0;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return NOT_A_STATUS;
    status = status * 10 + (p[i] - '0');
  }
  return status;
}

// Offset just past the blank line that ends the first head in p[0, n), or 0
// when no head ends there.
int first_head_end(const char *p, int n) {
  for (int at = 0; at + 1 < n; at++) {
    if (p[at] != '\n') continue;
    if (p[at + 1] == '\n') return at + 2;
    if (at + 2 < n && p[at + 1] == '\r' && p[at + 2] == '\n') return at + 3;
  }
  return 0;
}

// Offset just past the head that starts p[0, n), or 0 while none is complete.
int continue_head_end(const char *p, int n) {
  return n > CONTINUE_MIN_HEAD && std::memcmp(p, "HTTP/1.", 7) == 0 ? first_head_end(p, n) : 0;
}

// A kept backend connection can close just as a request goes out on it,
// before the probe could see it. A request that is safe to repeat (GET or
// HEAD without a body) is then sent once more on a new connection instead
// of failing; a backend that answers nothing on a fresh connection fails as
// usual.
bool repeatable(const http_request *r) {
  return !request_has_body(r) && (conn_method_is(r, "GET") || conn_method_is(r, "HEAD"));
}

bool retry_on_fresh_connection(client_conn *c) {
  exchange *ex = &c->ex;
  if (!ex->upstream.backend_reused || !repeatable(&ex->request)) return false;
  ex->upstream.backend_reused = false;
  http_free_reply(&ex->reply);
  ex->upstream.backend_closed = false;
  ex->upstream.fresh_only = true;
  backendpool_close(c->lp, &c->backend);
  conn_debug(c, "Persistent server connection closed, connecting anew");
  upstream_connect(c);
  return true;
}

// One read of the wait for "100 Continue"; it appends to b. Every read of
// the wait shares its deadline, so a backend that sends its answer a few
// bytes at a time gets no more time than one that sends nothing.
void wait_for_continue(client_conn *c, buffer *b) {
  const int left = c->ex.upstream.continue_deadline - c->lp->sockets.now;
  if (left < 0 && b->size == 0) {
    reqbody_read(c, b);
    return;
  }
  sockets_read_timeout(&c->lp->sockets, c->backend.fd, b, left < 0 ? 0 : left, read_100continue_cb, c);
}

// An interim head that could not reach the client ends the exchange.
bool interim_failed(client_conn *c, buffer *b, int error) {
  if (!error) return false;
  buffer_unref(b);
  c->ex.error = error;
  relay_upstream_done(c, conn_status::client_write_error);
  return true;
}

// Interim heads are on their way to the client: wait on for the go-ahead.
void interims_written(client_conn *c, buffer *b, int error) {
  if (interim_failed(c, b, error)) return;
  buffer_reset(b);
  wait_for_continue(c, b);
}

// The interim heads before the backend's final head have reached the
// client; that head, in reply.buffer, is the reply.
void interims_then_reply_written(client_conn *c, buffer *b, int error) {
  if (interim_failed(c, b, error)) return;
  buffer_unref(b);
  read_reply_cb(c->backend.fd, c, c->ex.reply.buffer, 0, c->ex.upstream.backend_closed);
}

// "100 Continue" has reached the client: its body follows.
void continue_written(client_conn *c, buffer *b, int error) {
  if (interim_failed(c, b, error)) return;
  buffer_reset(b);
  reqbody_read(c, b);
}

void connect_cb(int fd, void *arg, int error) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  http_request *r = &ex->request;
  if (error) {
    ex->error = error;
    if (Config.num_webservers == 0 && Config.enable_dns_caching && c->lp->sockets.dns)
      dns_remove(c->lp->sockets.dns, r->host, r->host_len);
    backendpool_close(c->lp, &c->backend);
    relay_upstream_done(c, conn_status::connect_failed);
    return;
  }
  // A head with a body goes out with the body's first bytes, and with room
  // for more of them.
  buffer *out = buffer_alloc(request_has_body(r) ? &c->lp->bodypool : &c->lp->requestpool);
  http_write_request(r, out, &c->addr, requestid_view(ex->request_id));
  if (reqbody_start(c, out) != reqbody_step::write) return;
  sockets_write(&c->lp->sockets, c->backend.fd, out, write_request_cb, c);
}

void write_request_cb(int fd, void *arg, buffer *b, int error) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  if (error) {
    buffer_unref(b);
    if ((error == ECONNRESET || error == EPIPE) && retry_on_fresh_connection(c)) return;
    ex->error = error;
    relay_upstream_done(c, conn_status::server_write_error);
    return;
  }
  if (request_has_body(&ex->request) && !reqbody_complete(c)) {
    buffer_reset(b);
    if (ex->body.sent == 0 && ex->request.expect_continue) {
      conn_debug(c, "Waiting for 100-continue from server");
      ex->upstream.continue_deadline = c->lp->sockets.now + CONTINUE_WAIT;
      wait_for_continue(c, b);
      return;
    }
    if (ex->body.sent == 0) conn_debug(c, "Reading request body from client");
    reqbody_read(c, b);
    return;
  }
  buffer_unref(b);
  upstream_read_reply_head(c);
}

void read_100continue_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  loop *lp = c->lp;
  const char *p = b->buf;
  const int n = b->size;
  // Interim heads other than "100 Continue" (a "103 Early Hints") are passed
  // on in order and are no go-ahead: the wait goes on behind them.
  int at = 0;
  int head_end = 0;
  while ((head_end = continue_head_end(p + at, n - at)) > 0) {
    const int status = status_digits(p + at + 9);
    if (!is_interim(status)) break;
    at += head_end;
    if (status != HTTP_STATUS_CONTINUE) continue;
    if (at < n) {
      // The reply began in the same read: only the interim heads go to the
      // client now; the rest starts the reply head, read once the body has
      // been sent.
      buffer *rest = buffer_alloc(&lp->bodypool);
      buffer_add(rest, p + at, n - at);
      http_init_reply(&ex->reply, rest, &ex->parse);
      b->size = at;
      b->buf[at] = 0;
    }
    conn_debug(c, "Writing 100-continue reply to client");
    replywriter_head(c, b, continue_written);
    return;
  }
  if (head_end > 0) {
    // The backend answered without waiting for the body: that is its
    // reply. The body the client may still send is never read, so the
    // client connection ends with this reply.
    ex->request.keepalive = 0;
    if (at == 0) {
      http_init_reply(&ex->reply, b, &ex->parse);
      read_reply_cb(c->backend.fd, c, b, 0, closed);
      return;
    }
    buffer *reply = buffer_alloc(&lp->bodypool);
    buffer_add(reply, p + at, n - at);
    http_init_reply(&ex->reply, reply, &ex->parse);
    ex->upstream.backend_closed = closed;
    b->size = at;
    b->buf[at] = 0;
    replywriter_head(c, b, interims_then_reply_written);
    return;
  }
  const bool timed_out = error == SOCKETS_ETIMEDOUT;
  const bool not_http = n - at >= 7 && std::memcmp(p + at, "HTTP/1.", 7) != 0;
  if (closed || (error && !timed_out) || not_http) {
    if (!timed_out) ex->error = error;
    buffer_unref(b);
    relay_upstream_done(c, conn_status::server_read_error);
    return;
  }
  if (at == n) {
    // Nothing or only whole interim heads: pass those on and wait again;
    // a wait that ran out without an answer lets the body go.
    if (n > 0) {
      replywriter_head(c, b, interims_written);
      return;
    }
    reqbody_read(c, b);
    return;
  }
  // A head the backend has begun: read on into the same buffer, within the
  // same deadline, while it has room.
  if (timed_out || b->size == b->capacity) {
    buffer_unref(b);
    relay_upstream_done(c, conn_status::server_read_error);
    return;
  }
  wait_for_continue(c, b);
}

void read_reply_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  const bool dropped = closed || error == ECONNRESET || error == EPIPE;
  if (dropped && (b == nullptr || b->size == 0) && retry_on_fresh_connection(c)) return;
  if (error) {
    ex->error = error;
    relay_upstream_done(c, conn_status::server_read_error);
    return;
  }
  ex->upstream.backend_closed = closed;
  BR_ASSERT_TEXT(b == ex->reply.buffer, "buffer == exchange->reply.buffer");

  const http_parse_result parsed = http_parse_reply(&ex->reply, &ex->parse, c->lp->cache != nullptr);
  // The head's bound is the same whatever buffer it was read into: one that
  // does not end within REPLY_HEAD_MAX bytes is refused, and relayed as
  // bytes whose head was never found.
  if ((parsed == http_parse_result::ok && ex->reply.body_start > REPLY_HEAD_MAX) ||
      (parsed == http_parse_result::more && b->size >= REPLY_HEAD_MAX)) {
    http_clear_reply(&ex->reply);
    ex->reply.buffer = b;
    relay_upstream_done(c, conn_status::bad_reply);
    return;
  }
  // A backend's own error page is not shown to clients: a head that says
  // 500 is answered with our 503, whatever follows its status line.
  if (parsed != http_parse_result::more && Config.enable_sec_error &&
      ex->reply.status == HTTP_STATUS_INTERNAL_SERVER_ERROR) {
    relay_upstream_done(c, conn_status::server_error_hidden);
    return;
  }
  switch (parsed) {
    case http_parse_result::bad:
      relay_upstream_done(c, conn_status::bad_reply);
      return;
    case http_parse_result::bad_framing:
      relay_upstream_done(c, conn_status::bad_reply_framing);
      return;
    case http_parse_result::ok:
      if (is_interim(ex->reply.status)) {
        // An interim head (a late "100 Continue", "103 Early Hints") is not
        // the reply: drop it and read the head that follows.
        const int rest = b->size - ex->reply.body_start;
        std::memmove(b->buf, b->buf + ex->reply.body_start, rest);
        b->size = rest;
        if (rest < b->capacity) b->buf[rest] = 0;
        http_init_reply(&ex->reply, b, &ex->parse);
        read_reply_cb(fd, c, b, 0, closed);
        return;
      }
      relay_upstream_done(c, conn_status::success);
      return;
    case http_parse_result::more:
      break;
  }

  if (closed) {
    relay_upstream_done(c, b->size > 0 ? conn_status::bad_reply : conn_status::server_closed);
    return;
  }
  if (b->size == b->capacity) {
    // Heads are read into a body buffer from the start, so a head and a
    // small body arrive in one read; a smaller buffer (the one that waited
    // for "100 Continue") moves into one once.
    if (b->capacity >= REPLY_HEAD_MAX) {
      relay_upstream_done(c, conn_status::bad_reply);
      return;
    }
    buffer *bigger = buffer_alloc(&c->lp->bodypool);
    buffer_add(bigger, b->buf, b->size);
    ex->reply.buffer = bigger;
    buffer_unref(b);
    b = bigger;
  }
  sockets_read_timeout(&c->lp->sockets, c->backend.fd, b, Config.timeout_backend, read_reply_cb, c);
}

// The first read of the answer, into the relay piece the engine took once
// the answer had begun (null when none came in time): the head and as much
// of the body as came with it arrive in one read, and the relay sends that
// body from where it was read.
void first_reply_read_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  http_init_reply(&c->ex.reply, b, &c->ex.parse);
  read_reply_cb(fd, c, b, error, closed);
}

void dnslookup_cb(const unsigned char *addr, void *arg, int failed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  if (failed) {
    ex->error = UPSTREAM_ERR_DNS;
    relay_upstream_done(c, conn_status::dns_failed);
    return;
  }
  std::memset(&ex->upstream.target, 0, sizeof ex->upstream.target);
  auto *v4 = reinterpret_cast<sockaddr_in *>(&ex->upstream.target);
  v4->sin_family = AF_INET;
  std::memcpy(&v4->sin_addr, addr, sizeof v4->sin_addr);
  v4->sin_port = htons(static_cast<uint16_t>(ex->request.port));
  upstream_connect_direct(c);
}

}  // namespace

void upstream_lookup_and_connect(client_conn *c) {
  const http_request *r = &c->ex.request;
  if (conn_debug_on(c)) {
    conn_debug(c, "Looking up IP address for hostname ");
    conn_debug_bytes(c, r->host, r->host_len);
  }
  sockets_dnslookup(&c->lp->sockets, r->host, r->host_len, dnslookup_cb, c);
}

void upstream_connect_direct(client_conn *c) {
  exchange *ex = &c->ex;
  if (is_loopback_target(&ex->upstream.target) || is_own_listener(&c->lp->own, &ex->upstream.target)) {
    ex->error = UPSTREAM_ERR_REFUSED;
    relay_upstream_done(c, conn_status::connect_failed);
    return;
  }
  upstream_connect(c);
}

namespace {

void bound_read(client_conn *c, buffer *b, int64_t limit) {
  BR_ASSERT(c->ex.upstream.saved_capacity == 0 && limit > 0);
  if (limit < b->capacity - b->size) {
    c->ex.upstream.saved_capacity = b->capacity;
    b->capacity = b->size + static_cast<int>(limit);
  }
}

}  // namespace

void upstream_read_bounded(client_conn *c, int fd, buffer *b, int64_t limit, int timeout,
                       sockets_read_fn callback) {
  bound_read(c, b, limit);
  sockets_read_timeout(&c->lp->sockets, fd, b, timeout, callback, c);
}

void upstream_read_bounded_once(client_conn *c, int fd, buffer *b, int64_t limit, sockets_read_fn callback) {
  bound_read(c, b, limit);
  sockets_read_once(&c->lp->sockets, fd, b, callback, c);
}

void upstream_read_unbound(client_conn *c, buffer *b) {
  if (!c->ex.upstream.saved_capacity) return;
  b->capacity = c->ex.upstream.saved_capacity;
  c->ex.upstream.saved_capacity = 0;
  if (b->size < b->capacity) b->buf[b->size] = 0;
}

void upstream_connect(client_conn *c) {
  exchange *ex = &c->ex;
  loop *lp = c->lp;
  sockets *s = &lp->sockets;
  upstream_state *u = &ex->upstream;
  ex->error = 0;
  const int id = Config.num_webservers > 0 ? u->webserver_id : 0;
  const bool has_turn = u->queue_state == upstream_queue::ready;
  u->queue_state = upstream_queue::none;
  backendpool_close(lp, &c->backend);
  // A request that may be sent again on a fresh connection trusts the
  // engine's view of an idle one; one with a body, which cannot be
  // repeated, asks the socket itself, to narrow the window in which the
  // backend may have closed it unseen. Bytes a backend sent on an idle
  // connection answer no request of ours: such a connection is closed.
  if (!u->fresh_only && backendpool_take(lp, id, &u->target, repeatable(&ex->request), &c->backend)) {
    // Naming the address is printf work: only when someone reads it.
    if (conn_debug_on(c)) conn_debug(c, "Re-using persistent server connection to %s", sockets_to_string(&u->target));
    u->backend_reused = true;
    connect_cb(c->backend.fd, c, 0);
    return;
  }
  if (!backendpool_may_open(lp, id, has_turn)) {
    backendpool_wait(lp, c);
    return;
  }
  u->backend_reused = false;

  backendpool_make_room(lp);
  const int fd = sockets_new(s, u->target.sin6_family);
  if (fd < 0) {
    ex->error = UPSTREAM_ERR_NO_SOCKET;
    relay_upstream_done(c, conn_status::connect_failed);
    return;
  }
  if (int e = bind_backendip(fd)) {
    sockets_close(s, fd);
    ex->error = e;
    relay_upstream_done(c, conn_status::connect_failed);
    return;
  }
  c->backend = backend_conn{fd, u->target, id};
  backendpool_opened(lp, &c->backend);
  if (conn_debug_on(c)) conn_debug(c, "Connecting to server %s", sockets_to_string(&u->target));
  sockets_connect(s, fd, &u->target, connect_cb, c);
}

void upstream_queue_turn(client_conn *c) {
  upstream_state *u = &c->ex.upstream;
  if (u->handed.fd) {
    c->backend = u->handed;
    u->handed = backend_conn{};
    u->queue_state = upstream_queue::none;
    u->backend_reused = true;
    conn_debug(c, "Re-using persistent server connection handed over");
    connect_cb(c->backend.fd, c, 0);
    return;
  }
  upstream_connect(c);
}

void upstream_queue_timed_out(client_conn *c) {
  conn_debug(c, "Writing error reply to client");
  errorreply_error_page(c, HTTP_STATUS_SERVICE_UNAVAILABLE);
}

void upstream_release(client_conn *c) {
  exchange *ex = &c->ex;
  if (c->backend.fd) {
    const bool sent_whole = !request_has_body(&ex->request) || reqbody_complete(c);
    if (sent_whole && framing_read_whole(ex) && framing_backend_reusable(ex))
      backendpool_put(c->lp, &c->backend);
    else
      backendpool_close(c->lp, &c->backend);
  }
  conn_lb_done(c, 0);
}

void upstream_write_request_piece(client_conn *c, buffer *b) {
  sockets_write(&c->lp->sockets, c->backend.fd, b, write_request_cb, c);
}

void upstream_read_reply_head(client_conn *c) {
  exchange *ex = &c->ex;
  // The reply may have begun behind the backend's "100 Continue".
  if (ex->reply.buffer) {
    read_reply_cb(c->backend.fd, c, ex->reply.buffer, 0, 0);
    return;
  }
  // The request has just gone out: its answer cannot be there yet, and a
  // backend that thinks long holds no buffer of ours meanwhile.
  sockets_read_new(&c->lp->sockets, c->backend.fd, &c->lp->relaypool, Config.timeout_backend,
                   first_reply_read_cb, c);
}
