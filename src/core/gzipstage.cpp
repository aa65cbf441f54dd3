// The compress stage of the reply chain: body data goes to a compression
// worker, the stream's output goes to the reply writer. Compression runs on
// the workers only; the event loop moves buffers. The steps:
//   a piece from the relay -> gzip_add -> (worker) -> collected here ->
//   what the stream produced goes to the writer (which chunk-encodes it
//   where the reply is chunk-encoded) -> the output buffer back, or a fresh
//   one -> leftover input continued on a worker, or the next piece from the
//   relay, or the end of the stream (flushed on a worker until the trailer
//   is out), then the last chunk.

#include "core/gzipstage.h"

#include "base/assert.h"
#include "cache/cache.h"
#include "core/conn.h"
#include "core/framing.h"
#include "core/relay.h"
#include "core/replywriter.h"
#include "gzip/gzipencoder.h"

namespace {

void next_step(client_conn *c);

// Bytes of output buffer in front of what the stream produced: the gap of an
// open chunk.
int output_start(const exchange *ex) { return chunk_stage_gap(&ex->writer.chunking); }

void attach_output(client_conn *c) {
  reply_relay *r = &c->ex.relay;
  chunk_stage_prepare(&c->ex.writer.chunking, r->gzipout);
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

void output_written(client_conn *c, buffer *b, int error) {
  reply_relay *r = &c->ex.relay;
  BR_ASSERT_TEXT(r->gzipout == b, "relay->gzipout == buffer");
  if (error) {
    c->ex.error = error;
    relay_finish(c, conn_status::client_write_error);
    return;
  }
  if (c->ex.writer.chunking.last_written) {
    relay_finish(c, conn_status::success);
    return;
  }
  r->gzipout = replywriter_reuse(b);
  if (!r->gzipout) r->gzipout = buffer_alloc(&c->lp->bodypool);
  attach_output(c);
  next_step(c);
}

void write_output(client_conn *c, bool last) {
  replywriter_put(c, c->ex.relay.gzipout, 0, last, output_written);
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
  if (r->gzipout->size > output_start(ex)) {
    write_output(c, false);
    return;
  }
  if (gzip_input_pending(gz)) {
    hand_to_worker(c, nullptr);
    return;
  }
  if (!framing_read_whole(ex)) {
    relay_read_next(c);
    return;
  }
  // A body the backend cut short must not look whole to the client: no
  // trailer, no last chunk.
  if (framing_cut_short(ex)) {
    relay_finish(c, conn_status::server_closed);
    return;
  }
  if (!gz->finished) {
    gzip_flush(gz);
    hand_to_worker(c, nullptr);
    return;
  }
  const chunk_stage &chunking = ex->writer.chunking;
  if (chunking.on && !chunking.last_written) {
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
  if (framing_read_whole(&c->ex) && !framing_cut_short(&c->ex)) gzip_flush(r->gzip);
  hand_to_worker(c, data);
}

void gzip_stage_release(client_conn *c) {
  reply_relay *r = &c->ex.relay;
  if (r->gzip) gzip_free(r->gzip->owner, r->gzip);
  r->gzip = nullptr;
  // Only the stream's output holds an open chunk while compressing.
  if (r->gzipout) chunk_stage_abort(&c->ex.writer.chunking, r->gzipout);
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
