// The request body chain: read from the client -> the chunk framing view
// (where a chunked body ends) -> the form check -> write to the backend.
// A piece is forwarded only after the form check has passed it; reads are
// bounded to a Content-Length body, so bytes of a pipelined request stay in
// the socket.

#include <cstdint>

#include "base/assert.h"
#include "core/conn.h"
#include "http/chunked.h"

namespace {

void read_cb(int fd, void *arg, buffer *b, int error, int closed);

// The form check's share of a piece: the body data in it.
struct form_feed {
  client_conn *c;
  filter_context ctx;
};

void feed_form(void *arg, const char *data, int len) {
  form_feed *f = static_cast<form_feed *>(arg);
  filter_formpost_add(&f->c->ex.body.form, &f->c->ex.request, data, len, f->ctx);
}

// What one piece of a body brings: how much of it belongs to the body, and
// whether the body ends in it or its framing broke.
struct piece_view {
  int used;
  bool ends;
  bool malformed;
};

// Sees one piece through the chunk framing (for a chunked body) and hands
// its data to the form check. Returns where the body part of the piece ends.
piece_view view_piece(client_conn *c, const char *p, int n) {
  exchange *ex = &c->ex;
  request_body *body = &ex->body;
  form_feed f{c, conn_filter_context(c)};
  if (!ex->request.chunked) {
    const int64_t left = ex->request.content_length - body->sent;
    const int used = n < left ? n : static_cast<int>(left);
    filter_formpost_add(&body->form, &ex->request, p, used, f.ctx);
    return {used, used == left, false};
  }
  const chunked_step step = chunked_decode(&body->framing, p, n, feed_form, &f);
  switch (step.result) {
    case chunked_result::complete:
      body->done = true;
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
    conn_read_request_done(c, conn_status::bad_request);
    return false;
  }
  return true;
}

void read_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  conn_read_unbound(c, b);
  if (error) {
    buffer_unref(b);
    ex->error = error;
    conn_debug(c, "Closing connection");
    conn_close(c);
    return;
  }
  const piece_view v = view_piece(c, b->buf, b->size);
  if (!piece_passes(c, v)) {
    buffer_unref(b);
    return;
  }
  if (ex->request.chunked && v.used < b->size) {
    // A pipelined request follows in the same read; its bytes are not the
    // backend's, and the client will send it again after this connection
    // closes.
    b->size = v.used;
    b->buf[v.used] = 0;
    ex->request.keepalive = 0;
  }
  if (closed && !v.ends) {
    buffer_unref(b);
    ex->error = 0;
    conn_debug(c, "Closing connection");
    conn_close(c);
    return;
  }
  ex->body.sent += b->size;
  conn_write_request_piece(c, b);
}

}  // namespace

bool reqbody_start(client_conn *c, buffer *out) {
  exchange *ex = &c->ex;
  http_request *r = &ex->request;
  ex->body.end = r->chunked ? INT64_MAX : int64_t{r->body_start} + r->content_length;
  const buffer *in = r->buffer;
  const int avail = in->size - r->body_start;
  if (avail <= 0 || (!r->chunked && r->content_length <= 0)) return true;
  const char *p = in->buf + r->body_start;
  const piece_view v = view_piece(c, p, avail);
  if (!piece_passes(c, v)) {
    buffer_unref(out);
    return false;
  }
  if (r->chunked && ex->body.done) ex->body.end = r->body_start + v.used;
  ex->body.sent = v.used;
  buffer_add(out, p, v.used);
  return true;
}

bool reqbody_complete(const client_conn *c) {
  const exchange *ex = &c->ex;
  if (ex->request.chunked) return ex->body.done;
  return ex->body.sent >= ex->request.content_length;
}

void reqbody_read(client_conn *c, buffer *b) {
  const exchange *ex = &c->ex;
  BR_ASSERT(b->size == 0);
  const int64_t limit = ex->request.chunked ? INT64_MAX : ex->request.content_length - ex->body.sent;
  conn_read_bounded(c, c->fd, b, limit, read_cb);
}
