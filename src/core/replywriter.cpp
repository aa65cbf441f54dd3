#include "core/replywriter.h"

#include <sys/socket.h>

#include <array>
#include <atomic>

#include "base/assert.h"
#include "base/buffer.h"
#include "cache/cache.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/intake.h"
#include "core/reqbody.h"

namespace {

// The debug line that ends each kind of answer, by metrics_outcome.
constexpr std::array<const char *, 5> ENDED_TEXTS = {
    "Wrote server reply", "Wrote error reply",      "Wrote error reply",
    "Wrote cached reply", "Wrote _viewcache_ page",
};
static_assert(static_cast<size_t>(metrics_outcome::own) + 1 == ENDED_TEXTS.size());

// A reply that ends the connection while the client may still be sending
// its body (a refusal, a 413) is followed by a lingering close: our side is
// shut, and what the client sends on is read and dropped for a while. A close
// with the client's bytes unread would reset the connection, and the reset
// can destroy our reply before the client has read it.
constexpr int LINGER_SECONDS = 5;
constexpr int64_t LINGER_BYTES_MAX = int64_t{4} << 20;

bool body_unread(const client_conn *c) {
  const http_request *r = &c->ex.request;
  return r->body_start > 0 && (r->content_length > 0 || r->chunked) && !reqbody_complete(c);
}

void linger_read_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  if (b) c->lingered += b->size;
  const int left = c->linger_deadline - c->lp->sockets.now;
  if (error || closed || !b || left <= 0 || c->lingered > LINGER_BYTES_MAX) {
    buffer_unref(b);
    conn_close(c);
    return;
  }
  buffer_reset(b);
  sockets_read_timeout(&c->lp->sockets, c->fd, b, left, linger_read_cb, c);
}

// Everything of the exchange goes back at once; only the client's
// descriptor stays, reading, until the client closes or the time is up.
void close_lingering(client_conn *c) {
  loop *lp = c->lp;
  backendpool_close(lp, &c->backend);
  conn_release_exchange(c);
  conn_clear_exchange(&c->ex);
  shutdown(c->fd, SHUT_WR);
  c->linger_deadline = lp->sockets.now + LINGER_SECONDS;
  sockets_read_new(&lp->sockets, c->fd, &lp->bodypool, LINGER_SECONDS, linger_read_cb, c);
}

// Read-ahead of every reply of the process, in bytes of the pieces waiting.
std::atomic<int64_t> queued_total{0};

void written_cb(int fd, void *arg, buffer *piece, int error);

void start_write(client_conn *c, buffer *piece, replywriter_next_fn next) {
  reply_writer *w = &c->ex.writer;
  BR_ASSERT_TEXT(!w->busy, "writer->busy == 0");
  w->busy = true;
  w->next = next;
  sockets_write(&c->lp->sockets, c->fd, piece, written_cb, c);
}

replywriter_queued *dequeue(client_conn *c) {
  reply_writer *w = &c->ex.writer;
  replywriter_queued *q = w->queue_first;
  w->queue_first = q->later;
  if (!w->queue_first) w->queue_last = nullptr;
  w->queued_bytes -= q->charge;
  queued_total.fetch_sub(q->charge, std::memory_order_relaxed);
  return q;
}

void drop_queue(client_conn *c) {
  while (c->ex.writer.queue_first) {
    replywriter_queued *q = dequeue(c);
    buffer_unref(q->piece);
    pool_free(&c->lp->writerqueue, q);
  }
}

// The next waiting piece goes out before the step of the one written runs,
// so that whatever that step puts waits behind it.
void written_cb(int fd, void *arg, buffer *piece, int error) {
  client_conn *c = static_cast<client_conn *>(arg);
  reply_writer *w = &c->ex.writer;
  BR_ASSERT_TEXT(w->busy, "writer->busy");
  w->busy = false;
  buffer_unref(w->lead);
  w->lead = nullptr;
  const replywriter_next_fn next = w->next;
  if (error) {
    drop_queue(c);
  } else if (w->queue_first) {
    replywriter_queued *q = dequeue(c);
    start_write(c, q->piece, q->next);
    pool_free(&c->lp->writerqueue, q);
  }
  next(c, piece, error);
}

}  // namespace

void replywriter_head(client_conn *c, buffer *head, replywriter_next_fn next) { start_write(c, head, next); }

void replywriter_lead(client_conn *c, buffer *head, int skip) {
  reply_writer *w = &c->ex.writer;
  BR_ASSERT_TEXT(w->lead == nullptr, "writer->lead == ((void *)0)");
  w->lead = head;
  w->lead_skip = skip;
}

void replywriter_put(client_conn *c, buffer *piece, int head_len, bool last, replywriter_next_fn next) {
  exchange *ex = &c->ex;
  reply_writer *w = &ex->writer;
  chunk_stage_take(&w->chunking, piece, last);
  ex->answer.bytes += piece->size - head_len;
  if (w->cache_entry) {
    BR_ASSERT_TEXT(head_len == 0 && !w->lead, "a stored piece is body alone");
    cacheditem_write(c->lp->cache, w->cache_entry, piece);
  }
  if (w->busy) {
    // Only the first piece carries a head, and it is never kept waiting.
    BR_ASSERT_TEXT(head_len == 0, "a waiting piece is body alone");
    auto *q = static_cast<replywriter_queued *>(pool_alloc(&c->lp->writerqueue));
    *q = replywriter_queued{piece, next, piece->capacity, nullptr};
    if (w->queue_last)
      w->queue_last->later = q;
    else
      w->queue_first = q;
    w->queue_last = q;
    w->queued_bytes += q->charge;
    queued_total.fetch_add(q->charge, std::memory_order_relaxed);
    return;
  }
  if (!w->lead) {
    start_write(c, piece, next);
    return;
  }
  BR_ASSERT_TEXT(!w->busy, "writer->busy == 0");
  BR_ASSERT(w->lead_skip == head_len);
  w->busy = true;
  w->next = next;
  sockets_write_after(&c->lp->sockets, c->fd, w->lead, piece, w->lead_skip, written_cb, c);
}

bool replywriter_can_queue(const client_conn *c, int bytes) {
  constexpr int64_t MEGABYTE = int64_t{1} << 20;
  const reply_writer *w = &c->ex.writer;
  return w->queued_bytes + bytes <= Config.reply_buffer &&
         queued_total.load(std::memory_order_relaxed) + bytes <= int64_t{Config.reply_buffer_total} * MEGABYTE;
}

int64_t replywriter_queued_total() { return queued_total.load(std::memory_order_relaxed); }

buffer *replywriter_reuse(buffer *piece) {
  if (!buffer_sole(piece)) {
    buffer_unref(piece);
    return nullptr;
  }
  buffer_reset(piece);
  return piece;
}

void replywriter_release(client_conn *c) {
  reply_writer *w = &c->ex.writer;
  drop_queue(c);
  buffer_unref(w->lead);
  w->lead = nullptr;
  if (w->cache_entry) cache_create_aborted(c->lp->cache, w->cache_entry);
  w->cache_entry = nullptr;
}

void replywriter_end(client_conn *c, conn_status status) {
  // The metrics listener's clients are neither logged nor kept.
  if (c->metrics) {
    conn_close(c);
    return;
  }
  const reply_answer &a = c->ex.answer;
  conn_debug(c, "%s: status=%s", ENDED_TEXTS[static_cast<size_t>(a.outcome)], conn_status_string(status));
  conn_log_request(c, a.status, a.bytes, a.outcome);
  conn_lb_done(c, 0);
  if (status == conn_status::success && a.keepalive) {
    conn_debug(c, "Keeping client connection alive");
    intake_keepalive_read(c);
  } else {
    conn_debug(c, "Closing connection");
    // A busy table needs the slot more than the client needs our reply read.
    if (status == conn_status::success && body_unread(c) && !conn_under_pressure(c->lp))
      close_lingering(c);
    else
      conn_close(c);
  }
}
