// Cached replies: a request whose reply is in the reply cache is answered
// from the stored buffers, whole or as the byte range it asked for, without
// a backend. The stored buffers are written as they are (a range through
// the exchange's window record pointing into them): nothing is copied or
// allocated per piece, and the entry stays locked until the reply ends.

#include "core/cachedreply.h"

#include <cinttypes>
#include <cstdio>

#include "base/assert.h"
#include "cache/cache.h"
#include "core/conn.h"
#include "core/relay.h"
#include "core/replywriter.h"

namespace {

constexpr int CACHE_ERR_SHORT = 22;  // the entry holds fewer bytes than the range needs
constexpr int RANGE_HEAD_MAX = 256;
constexpr int STATUS_RANGE_NOT_SATISFIABLE = 416;

void body_written(client_conn *c, buffer *b, int error);

void finish(client_conn *c, conn_status status) {
  exchange *ex = &c->ex;
  ex->answer.status = ex->cached.range_unsatisfiable ? STATUS_RANGE_NOT_SATISFIABLE
                      : ex->cached.serve_range      ? HTTP_STATUS_PARTIAL_CONTENT
                                                    : ex->reply.status;
  replywriter_end(c, status);
}

void send_whole(client_conn *c) {
  exchange *ex = &c->ex;
  buffer *b = cacheditem_read(ex->cached.item, &ex->cached.position);
  if (!b) {
    finish(c, conn_status::success);
    return;
  }
  replywriter_put(c, b, 0, false, body_written);
}

// The window: the `len` bytes at `from` of a stored buffer.
void send_window(client_conn *c, const buffer *stored, int from, int len) {
  cached_answer *ca = &c->ex.cached;
  ca->window = buffer{stored->buf + from, len, len, 1, nullptr};
  replywriter_put(c, &ca->window, 0, false, body_written);
}

void send_range(client_conn *c) {
  exchange *ex = &c->ex;
  const http_request *r = &ex->request;
  const int64_t last = ex->reply.content_length > 0 && r->range_end >= int64_t{ex->reply.content_length}
                           ? int64_t{ex->reply.content_length} - 1
                           : r->range_end;
  const int64_t total = last - r->range_start + 1;
  const int64_t done = ex->answer.bytes;
  if (done >= total) {
    finish(c, conn_status::success);
    return;
  }
  const buffer *b = cacheditem_read(ex->cached.item, &ex->cached.position);
  if (done == 0) {
    // The first piece: the buffer that holds the range's first byte.
    int64_t offset = 0;
    while (b && offset + b->size <= r->range_start) {
      offset += b->size;
      b = cacheditem_read(ex->cached.item, &ex->cached.position);
    }
    if (b) {
      const int from = static_cast<int>(r->range_start - offset);
      const int64_t left = b->size - from;
      send_window(c, b, from, static_cast<int>(left < total ? left : total));
      return;
    }
  } else if (b) {
    const int64_t left = total - done;
    send_window(c, b, 0, static_cast<int>(left < b->size ? left : b->size));
    return;
  }
  ex->error = CACHE_ERR_SHORT;
  finish(c, conn_status::client_write_error);
}

void send_next(client_conn *c) {
  if (c->ex.request.range && c->ex.cached.serve_range)
    send_range(c);
  else
    send_whole(c);
}

// A stored piece holds no reference of ours: nothing to give back.
void body_written(client_conn *c, buffer *b, int error) {
  if (error) {
    c->ex.error = error;
    finish(c, conn_status::client_write_error);
    return;
  }
  send_next(c);
}

void head_written(client_conn *c, buffer *b, int error) {
  buffer_unref(b);
  if (error) {
    c->ex.error = error;
    finish(c, conn_status::client_write_error);
    return;
  }
  if (c->ex.cached.range_unsatisfiable || conn_method_is(&c->ex.request, "HEAD")) {
    finish(c, conn_status::success);
    return;
  }
  send_next(c);
}

// A range that starts at or past the end of the stored body: there is
// nothing of it to send. The client is told so, with the length it may ask
// for instead.
void write_unsatisfiable(client_conn *c, buffer *out) {
  exchange *ex = &c->ex;
  char text[RANGE_HEAD_MAX];
  const bool keep = ex->request.keepalive != 0;
  const int n = std::snprintf(
      text, sizeof text,
      "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%" PRIu32
      "\r\nContent-Length: 0\r\n%s%s\r\nX-Cache: HIT\r\n\r\n",
      ex->reply.content_length,
      ex->request.proxy_connection ? "Proxy-Connection: " : "Connection: ", keep ? "Keep-Alive" : "Close");
  buffer_add(out, text, n);
  ex->cached.range_unsatisfiable = true;
}

}  // namespace

void cachedreply_serve(client_conn *c, cacheditem *item) {
  exchange *ex = &c->ex;
  loop *lp = c->lp;
  http_request *rq = &ex->request;
  conn_debug(c, "Writing cached reply to client");
  ex->cached.item = item;
  ex->answer.outcome = metrics_outcome::cache_hit;
  http_free_reply(&ex->reply);
  cacheditem_httpreply(item, &ex->reply);
  // Whether the connection persists is decided before the head is written.
  if (conn_under_pressure(lp) || lp->draining) rq->keepalive = 0;
  // A range without an end runs to the last stored byte.
  if (rq->range && rq->range_end == 0 && ex->reply.content_length > 0)
    rq->range_end = static_cast<int>(ex->reply.content_length - 1);
  buffer *out = buffer_alloc(&lp->relaypool);
  if (rq->range && !http_cached_range_applies(&ex->reply, rq)) {
    write_unsatisfiable(c, out);
    ex->answer.keepalive = relay_head_keeps_alive(out);
  } else {
    ex->cached.serve_range = rq->range != 0;
    ex->answer.keepalive = http_write_reply(&ex->reply, rq, out, true, false, 0);
  }
  replywriter_head(c, out, head_written);
}
