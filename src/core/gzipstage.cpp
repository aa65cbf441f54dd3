// The compress stage of the reply chain: body data goes to a compression
// worker, the stream's output goes to the client. Compression runs on the
// workers only; the event loop moves buffers and writes. The steps:
//   a piece from the backend -> gzip_add -> (worker) -> collected here ->
//   what the stream produced is written (chunk-encoded where the relay
//   chunk-encodes) -> a fresh output buffer -> leftover input continued on a
//   worker, or the next read from the backend, or the end of the stream
//   (flushed on a worker until the trailer is out), then the last chunk.

#include "base/assert.h"
#include "cache/cache.h"
#include "core/conn.h"
#include "gzip/gzipencoder.h"

namespace {

void next_step(client_conn *c);

// Bytes of output buffer in front of what the stream produced: the gap of an
// open chunk.
int output_start(const reply_relay *r) { return chunk_stage_gap(&r->chunking); }

void attach_output(client_conn *c) {
  reply_relay *r = &c->ex.relay;
  chunk_stage_prepare(&r->chunking, r->gzipout);
  gzip_set_output(r->gzip, r->gzipout);
}

void hand_to_worker(client_conn *c, buffer *input) {
  reply_relay *r = &c->ex.relay;
  r->compressing = true;
  if (input)
    gzip_add(r->gzip, input, c);
  else
    gzip_continue(r->gzip, c);
}

void write_output_cb(int fd, void *arg, buffer *b, int error) {
  client_conn *c = static_cast<client_conn *>(arg);
  reply_relay *r = &c->ex.relay;
  BR_ASSERT_TEXT(r->gzipout == b, "relay->gzipout == buffer");
  r->write_busy = false;
  if (error) {
    c->ex.error = error;
    relay_finish(c, conn_status::client_write_error);
    return;
  }
  if (r->chunking.last_written) {
    relay_finish(c, conn_status::success);
    return;
  }
  if (r->cache_entry) {
    // The entry holds this output now: the next goes into a fresh buffer.
    buffer_unref(b);
    r->gzipout = buffer_alloc(&c->lp->bodypool);
  } else {
    buffer_reset(b);
  }
  attach_output(c);
  next_step(c);
}

void write_output(client_conn *c, bool last) {
  reply_relay *r = &c->ex.relay;
  chunk_stage_take(&r->chunking, r->gzipout, last);
  r->bytes_written += r->gzipout->size;
  if (r->cache_entry) cacheditem_write(c->lp->cache, r->cache_entry, r->gzipout);
  r->write_busy = true;
  sockets_write(&c->lp->sockets, c->fd, r->gzipout, write_output_cb, c);
}

// After a job came back, or its output went out: decide what comes next.
void next_step(client_conn *c) {
  exchange *ex = &c->ex;
  reply_relay *r = &ex->relay;
  gzipencoder *gz = r->gzip;
  // A stream that failed must not reach the client as a complete reply: the
  // relay ends as cut short, without the last chunk.
  if (gzip_failed(gz)) {
    relay_finish(c, conn_status::server_read_error);
    return;
  }
  if (r->gzipout->size > output_start(r)) {
    write_output(c, false);
    return;
  }
  if (gzip_input_pending(gz)) {
    hand_to_worker(c, nullptr);
    return;
  }
  if (!relay_body_complete(ex)) {
    buffer_reset(r->filling);
    if (r->dechunked) buffer_reset(r->dechunked);
    relay_read_body(c);
    return;
  }
  // A body the backend cut short must not look whole to the client: no
  // trailer, no last chunk.
  if (relay_body_incomplete(ex)) {
    relay_finish(c, conn_status::server_closed);
    return;
  }
  if (!gz->finished) {
    gzip_flush(gz);
    hand_to_worker(c, nullptr);
    return;
  }
  if (r->chunking.on && !r->chunking.last_written) {
    write_output(c, true);
    return;
  }
  relay_finish(c, conn_status::success);
}

}  // namespace

bool gzip_stage_start(client_conn *c) {
  loop *lp = c->lp;
  reply_relay *r = &c->ex.relay;
  if (!lp->gzip) return false;
  r->gzip = gzip_alloc(lp->gzip, lp->gzipc);
  if (!r->gzip) return false;
  r->gzipout = buffer_alloc(&lp->bodypool);
  // The data of a relay piece, without its framing, fits a relay buffer.
  if (c->ex.reply.chunked) r->dechunked = buffer_alloc(&lp->relaypool);
  return true;
}

// The output buffer is attached once the relay knows whether it
// chunk-encodes, which is decided after the stream was taken.
void gzip_stage_take(client_conn *c, buffer *data) {
  reply_relay *r = &c->ex.relay;
  if (!r->gzip->header_written) attach_output(c);
  if (data->size == 0) {
    next_step(c);
    return;
  }
  // The last piece ends the stream in the same job: one hand-off less.
  if (relay_body_complete(&c->ex) && !relay_body_incomplete(&c->ex)) gzip_flush(r->gzip);
  hand_to_worker(c, data);
}

void gzip_stage_release(reply_relay *r) {
  if (r->gzip) gzip_free(r->gzip->owner, r->gzip);
  r->gzip = nullptr;
  // Only the stream's output holds an open chunk while compressing.
  if (r->gzipout) chunk_stage_abort(&r->chunking, r->gzipout);
  buffer_unref(r->gzipout);
  buffer_unref(r->dechunked);
  r->gzipout = r->dechunked = nullptr;
}

void gzip_stage_collect(void *arg) {
  loop *lp = static_cast<loop *>(arg);
  gzipencoder *done[GZIP_FINISHED_BATCH];
  const int n = gzip_get_finished(lp->gzipc, done, GZIP_FINISHED_BATCH);
  for (int i = 0; i < n; i++) {
    client_conn *c = static_cast<client_conn *>(done[i]->conn);
    c->ex.relay.compressing = false;
    next_step(c);
  }
  // More may be waiting than one pass takes: come back at once.
  if (n == GZIP_FINISHED_BATCH) sockets_wake(&lp->sockets);
}
