// Upgraded connections: the 101 head, then both flows until the tunnel ends.

#include "core/tunnel.h"

#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "base/assert.h"
#include "base/buffer.h"
#include "base/relaxed.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/errorreply.h"
#include "core/replywriter.h"
#include "http/http.h"

namespace {

void finish(client_conn *c);
void teardown(client_conn *c, conn_status status);
void flow_read(client_conn *c, bool up);
void up_read_cb(int fd, void *arg, buffer *b, int error, int closed);
void down_read_cb(int fd, void *arg, buffer *b, int error, int closed);
void up_written_cb(int fd, void *arg, buffer *b, int error);
void down_written_cb(int fd, void *arg, buffer *b, int error);

tunnel_flow *flow_of(client_conn *c, bool up) { return up ? &c->ex.tunnel.up : &c->ex.tunnel.down; }
int source_fd(const client_conn *c, bool up) { return up ? c->fd : c->backend.fd; }

// Seconds left before the tunnel counts as idle; 0 or less: it is.
int idle_left(const client_conn *c) {
  return c->ex.tunnel.last_active + Config.timeout_tunnel - c->lp->sockets.now;
}

// The last operation has ended: nothing of the engine refers to the tunnel.
void settle(client_conn *c) {
  const tunnel_state *t = &c->ex.tunnel;
  if (t->up.busy || t->down.busy) return;
  finish(c);
}

void finish(client_conn *c) {
  tunnel_state *t = &c->ex.tunnel;
  loop *lp = c->lp;
  conn_debug(c, "Tunnel closed: %lld bytes to the backend, %lld to the client", static_cast<long long>(t->bytes_up),
             static_cast<long long>(t->bytes_down));
  conn_log_request(c, HTTP_STATUS_SWITCHING_PROTOCOLS, t->bytes_down, metrics_outcome::forwarded);
  if (t->open) relaxed_add<int64_t>(lp->metrics.tunnels_open, -1);
  for (int fd : {t->up.out_fd, t->down.out_fd})
    if (fd > 0) sockets_close(&lp->sockets, fd);
  t->up.out_fd = t->down.out_fd = 0;
  conn_close(c);
}

// Ends the tunnel early: every pending operation ends once both sockets are
// shut down, and the last completion closes everything.
void teardown(client_conn *c, conn_status status) {
  tunnel_state *t = &c->ex.tunnel;
  if (!t->closing) conn_debug(c, "Ending tunnel: status=%s", conn_status_string(status));
  t->closing = true;
  shutdown(c->fd, SHUT_RDWR);
  shutdown(c->backend.fd, SHUT_RDWR);
  settle(c);
}

// The source closed and everything it sent went out: the sink is told, and
// the tunnel ends once the other way has ended too.
void flow_drained(client_conn *c, bool up) {
  tunnel_flow *f = flow_of(c, up);
  f->ended = true;
  shutdown(f->out_fd, SHUT_WR);
  if (flow_of(c, !up)->ended) teardown(c, conn_status::success);
}

void flow_write(client_conn *c, bool up, buffer *b) {
  tunnel_flow *f = flow_of(c, up);
  f->busy = true;
  sockets_write(&c->lp->sockets, f->out_fd, b, up ? up_written_cb : down_written_cb, c);
}

void flow_read(client_conn *c, bool up) {
  tunnel_flow *f = flow_of(c, up);
  f->busy = true;
  loop *lp = c->lp;
  sockets_read_new(&lp->sockets, source_fd(c, up), &lp->relaypool, std::max(idle_left(c), 1),
                   up ? up_read_cb : down_read_cb, c);
}

void flow_got(client_conn *c, bool up, buffer *b, int error, int closed) {
  tunnel_state *t = &c->ex.tunnel;
  tunnel_flow *f = flow_of(c, up);
  f->busy = false;
  const int n = b ? b->size : 0;
  if (t->closing) {
    buffer_unref(b);
    settle(c);
    return;
  }
  if (n == 0 && error == SOCKETS_ETIMEDOUT) {
    buffer_unref(b);
    // The other way may have carried bytes meanwhile.
    if (idle_left(c) > 0) {
      flow_read(c, up);
      return;
    }
    teardown(c, up ? conn_status::client_read_error : conn_status::server_read_error);
    return;
  }
  if (n == 0 && error) {
    buffer_unref(b);
    teardown(c, up ? conn_status::client_read_error : conn_status::server_read_error);
    return;
  }
  if (closed || error) f->eof = true;
  if (n == 0) {
    buffer_unref(b);
    flow_drained(c, up);
    return;
  }
  t->last_active = c->lp->sockets.now;
  if (up)
    t->bytes_up += n;
  else
    t->bytes_down += n;
  flow_write(c, up, b);
}

void flow_written(client_conn *c, bool up, buffer *b, int error) {
  tunnel_state *t = &c->ex.tunnel;
  tunnel_flow *f = flow_of(c, up);
  f->busy = false;
  buffer_unref(b);
  if (t->closing) {
    settle(c);
    return;
  }
  if (error) {
    teardown(c, up ? conn_status::server_write_error : conn_status::client_write_error);
    return;
  }
  t->last_active = c->lp->sockets.now;
  if (f->eof) {
    flow_drained(c, up);
    return;
  }
  flow_read(c, up);
}

void up_read_cb(int, void *arg, buffer *b, int error, int closed) {
  flow_got(static_cast<client_conn *>(arg), true, b, error, closed);
}
void down_read_cb(int, void *arg, buffer *b, int error, int closed) {
  flow_got(static_cast<client_conn *>(arg), false, b, error, closed);
}
void up_written_cb(int, void *arg, buffer *b, int error) {
  flow_written(static_cast<client_conn *>(arg), true, b, error);
}
void down_written_cb(int, void *arg, buffer *b, int error) {
  flow_written(static_cast<client_conn *>(arg), false, b, error);
}

// Bytes that came behind a head (the client's first frames behind its
// request, the backend's behind its 101) are the flow's first piece.
void flow_begin(client_conn *c, bool up, const buffer *head, int64_t from) {
  if (from < 0 || from >= head->size) {
    flow_read(c, up);
    return;
  }
  buffer *b = buffer_alloc(&c->lp->relaypool);
  buffer_add(b, head->buf + from, head->size - static_cast<int>(from));
  flow_got(c, up, b, 0, 0);
}

void head_written(client_conn *c, buffer *head, int error) {
  buffer_unref(head);
  exchange *ex = &c->ex;
  tunnel_state *t = &ex->tunnel;
  if (error) {
    t->closing = true;
    finish(c);
    return;
  }
  conn_debug(c, "Tunnel open");
  t->open = true;
  relaxed_add<int64_t>(c->lp->metrics.tunnels_open, 1);
  t->last_active = c->lp->sockets.now;
  // Neither start completes at once: both flows are under way before either
  // can end the tunnel.
  flow_begin(c, false, ex->reply.buffer, ex->reply.body_start);
  flow_begin(c, true, ex->request.buffer, ex->body.end);
}

}  // namespace

void tunnel_admit(client_conn *c) {
  http_request *r = &c->ex.request;
  if (!r->upgrade) return;
  const std::string_view offer = http_getheader(r->headers, r->num_headers, HEADER_UPGRADE);
  // HTTP/2 by upgrade would carry requests past every check.
  const bool h2c = http_lists_token(offer, "h2c");
  if (!r->upgrade_websocket && (!Config.enable_upgrade_any || h2c)) r->upgrade = 0;
  // A loop that drains ends soon: a tunnel would only be cut.
  if (c->lp->draining) r->upgrade = 0;
}

void tunnel_start(client_conn *c) {
  exchange *ex = &c->ex;
  tunnel_state *t = &ex->tunnel;
  loop *lp = c->lp;
  // The reply writer's head goes out on the client's descriptor; every
  // later write to either side on a duplicate.
  t->down.out_fd = sockets_dup(&lp->sockets, c->fd);
  t->up.out_fd = t->down.out_fd > 0 ? sockets_dup(&lp->sockets, c->backend.fd) : -1;
  if (t->up.out_fd < 0) {
    if (t->down.out_fd > 0) sockets_close(&lp->sockets, t->down.out_fd);
    t->up.out_fd = t->down.out_fd = 0;
    ex->upstream.backend_dirty = true;
    conn_debug(c, "No descriptor for a tunnel");
    errorreply_error_page(c, HTTP_STATUS_SERVICE_UNAVAILABLE);
    return;
  }
  // What comes after the 101 is the new protocol's: the head ends the
  // reply, and neither connection goes back to a pool.
  ex->upstream.backend_dirty = true;
  buffer *out = buffer_alloc(&lp->bodypool);
  ex->answer.outcome = metrics_outcome::forwarded;
  ex->answer.status = HTTP_STATUS_SWITCHING_PROTOCOLS;
  http_write_reply(&ex->reply, &ex->request, out, false, false, 0);
  replywriter_head(c, out, head_written);
}
