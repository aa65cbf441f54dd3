// The request body chain: read from the client -> the chunk framing view
// (where a chunked body ends) -> the form check -> write to the backend.
// A piece is forwarded only after the form check has passed it; reads are
// bounded to a Content-Length body, so bytes of a pipelined request stay in
// the socket. A chunked body reaches the backend in framing of our own
// (plain hex sizes, CRLF, no extensions, no trailers): no byte of the
// client's framing is passed on for a backend to read another way.

#include "core/reqbody.h"

#include <cstdint>
#include <cstdio>

#include "base/assert.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/dispatch.h"
#include "core/upstream.h"
#include "http/chunked.h"

namespace {

constexpr char LAST_CHUNK[] = "0\r\n\r\n";
constexpr int LAST_CHUNK_LEN = sizeof LAST_CHUNK - 1;
constexpr char CRLF[] = "\r\n";
constexpr int CRLF_LEN = 2;
// Our framing of a piece is never longer than the client's, but for the
// size line of a chunk continued from the last piece.
constexpr int REFRAME_SLACK = 16;
constexpr int SIZE_LINE_MAX = 12;  // 8 hex digits, CRLF, NUL

void read_cb(int fd, void *arg, buffer *b, int error, int closed);

// One piece on its way through the framing view and the form check; for a
// chunked body, `out` receives the piece in our own framing.
struct piece_feed {
  client_conn *c;
  filter_context ctx;
  buffer *out;
};

void reframe(buffer *out, const char *data, int len) {
  char line[SIZE_LINE_MAX];
  const int n = std::snprintf(line, sizeof line, "%x\r\n", static_cast<unsigned>(len));
  buffer_add(out, line, n);
  buffer_add(out, data, len);
  buffer_add(out, CRLF, CRLF_LEN);
}

void take_data(void *arg, const char *data, int len) {
  piece_feed *f = static_cast<piece_feed *>(arg);
  filter_formpost_add(&f->c->ex.body.form, &f->c->ex.request, data, len, f->ctx);
  reframe(f->out, data, len);
}

// What one piece of a body brings: how much of it belongs to the body, and
// whether the body ends in it or its framing broke.
struct piece_view {
  int used;
  bool ends;
  bool malformed;
};

// Sees one piece through the chunk framing and hands its data to the form
// check; a chunked piece is re-framed into out, a Content-Length piece goes
// on as it came.
piece_view view_piece(client_conn *c, const char *p, int n, buffer *out) {
  exchange *ex = &c->ex;
  request_body *body = &ex->body;
  piece_feed f{c, conn_filter_context(c), out};
  if (!ex->request.chunked) {
    const int64_t left = ex->request.content_length - body->sent;
    const int used = n < left ? n : static_cast<int>(left);
    filter_formpost_add(&body->form, &ex->request, p, used, f.ctx);
    return {used, used == left, false};
  }
  const chunked_step step = chunked_decode(&body->framing, p, n, take_data, &f);
  switch (step.result) {
    case chunked_result::complete:
      body->done = true;
      buffer_add(out, LAST_CHUNK, LAST_CHUNK_LEN);
      return {step.used, true, false};
    case chunked_result::malformed:
      return {step.used, true, true};
    case chunked_result::more:
      break;
  }
  return {n, false, false};
}

// The form check's verdict on the piece just viewed: false when the request
// is refused (the exchange has then ended with the block redirect).
bool piece_passes(client_conn *c, const piece_view &v) {
  exchange *ex = &c->ex;
  const filter_result verdict =
      filter_formpost_piece_end(&ex->body.form, &ex->request, v.ends, conn_filter_context(c));
  if (verdict == filter_result::attack || v.malformed) {
    dispatch_request(c, conn_status::bad_request);
    return false;
  }
  return true;
}

// A body that trickles in holds a client slot and a backend connection for
// as long as it likes: too slow a window ends the connection.
bool too_slow(const request_body *body, int now) {
  return now - body->window_start >= Config.timeout_body && body->window_bytes < REQBODY_RATE_MIN;
}

void cut(client_conn *c, buffer *b, int error) {
  buffer_unref(b);
  c->ex.error = error;
  conn_debug(c, "Closing connection");
  conn_close(c);
}

void read_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  request_body *body = &ex->body;
  const int now = c->lp->sockets.now;
  upstream_read_unbound(c, b);
  if (error == SOCKETS_ETIMEDOUT && b->size == 0 && !too_slow(body, now)) {
    // The window ended with enough behind it: a new one begins.
    body->window_start = 0;
    reqbody_read(c, b);
    return;
  }
  if (error) {
    cut(c, b, error);
    return;
  }
  body->window_bytes += b->size;
  if (now - body->window_start >= Config.timeout_body) {
    if (too_slow(body, now)) {
      cut(c, b, SOCKETS_ETIMEDOUT);
      return;
    }
    body->window_start = 0;
  }

  buffer *out = b;
  if (ex->request.chunked) {
    out = body->framed;
    body->framed = b;
  }
  const piece_view v = view_piece(c, b->buf, b->size, out);
  // A pipelined request may follow a chunked body in the same read; its
  // bytes are not the backend's, and the client will send it again after
  // this connection closes.
  if (v.used < b->size) ex->request.keepalive = 0;
  if (ex->request.chunked) buffer_reset(b);
  if (!piece_passes(c, v)) {
    buffer_unref(out);
    return;
  }
  if (closed && !v.ends) {
    cut(c, out, 0);
    return;
  }
  body->sent += v.used;
  upstream_write_request_piece(c, out);
}

void top_up_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  request_body *body = &ex->body;
  upstream_read_unbound(c, b);
  if (error) {
    cut(c, b, error);
    return;
  }
  // The end of the piece that began with the head's bytes, these included.
  const int n = b->size - body->top_up_from;
  piece_view v{0, false, false};
  if (n > 0) {
    body->window_bytes += n;
    v = view_piece(c, b->buf + body->top_up_from, n, b);
    body->sent += v.used;
  }
  if (!piece_passes(c, v)) {
    buffer_unref(b);
    return;
  }
  if (closed && !reqbody_complete(c)) {
    cut(c, b, 0);
    return;
  }
  upstream_write_request_piece(c, b);
}

}  // namespace

namespace {

// When the head's read filled its buffer and a Content-Length body goes on,
// more of it is most likely waiting: one attempt reads it behind the first
// bytes, and the head goes out with all of it in one write.
bool start_top_up(client_conn *c, buffer *out) {
  exchange *ex = &c->ex;
  const http_request *r = &ex->request;
  request_body *body = &ex->body;
  const int64_t left = r->content_length - body->sent;
  // A client that asked for "100 Continue" waits for it before the rest.
  if (r->chunked || r->expect_continue || left <= 0 || r->buffer->size < r->buffer->capacity ||
      out->size >= out->capacity)
    return false;
  body->window_start = c->lp->sockets.now;
  body->window_bytes = 0;
  body->top_up_from = out->size;
  upstream_read_bounded_once(c, c->fd, out, left, top_up_cb);
  return true;
}

}  // namespace

reqbody_step reqbody_start(client_conn *c, buffer *out) {
  exchange *ex = &c->ex;
  http_request *r = &ex->request;
  if (r->chunked) ex->body.framed = buffer_alloc(&c->lp->bodypool);
  const buffer *in = r->buffer;
  const int avail = in->size - r->body_start;
  if (avail <= 0 || (!r->chunked && r->content_length <= 0)) return reqbody_step::write;
  const char *p = in->buf + r->body_start;
  const piece_view v = view_piece(c, p, avail, out);
  if (!r->chunked) buffer_add(out, p, v.used);
  if (r->chunked && ex->body.done) ex->body.end = r->body_start + v.used;
  ex->body.sent = v.used;
  // With a top-up, the bytes it brings belong to the same piece: its end is
  // judged once, with them (nothing has gone out yet).
  if (!v.malformed && start_top_up(c, out)) return reqbody_step::reading;
  if (!piece_passes(c, v)) {
    buffer_unref(out);
    return reqbody_step::refused;
  }
  return reqbody_step::write;
}

bool reqbody_complete(const client_conn *c) {
  const exchange *ex = &c->ex;
  if (ex->request.chunked) return ex->body.done;
  return ex->body.sent >= ex->request.content_length;
}

void reqbody_read(client_conn *c, buffer *b) {
  exchange *ex = &c->ex;
  request_body *body = &ex->body;
  BR_ASSERT(b->size == 0);
  const int now = c->lp->sockets.now;
  if (body->window_start == 0) {
    body->window_start = now;
    body->window_bytes = 0;
  }
  // A chunked piece is re-framed into the other buffer, which it must fit.
  const int64_t limit =
      ex->request.chunked ? body->framed->capacity - REFRAME_SLACK : ex->request.content_length - body->sent;
  const int timeout = body->window_start + Config.timeout_body - now;
  upstream_read_bounded(c, c->fd, b, limit, timeout > 0 ? timeout : 0, read_cb);
}
