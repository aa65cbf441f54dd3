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

// The relay ends once the writer has sent what it holds.
void end_when_written(client_conn *c, conn_status status) {
  reply_relay *r = &c->ex.relay;
  if (c->ex.writer.busy) {
    r->ending = true;
    r->end_status = status;
    return;
  }
  relay_finish(c, status);
}

// A piece of output reached the client. While a job or a read is under way
// its completion goes on; otherwise this write's completion does: with the
// output that waited for room, or with the end once the last piece is out.
void output_written(client_conn *c, buffer *b, int error) {
  exchange *ex = &c->ex;
  reply_relay *r = &ex->relay;
  if (error) ex->error = error;
  buffer *again = replywriter_reuse(b);
  buffer_unref(again);
  if (r->compressing || r->reading) return;
  if (ex->error) {
    if (!ex->writer.busy) relay_finish(c, conn_status::client_write_error);
    return;
  }
  if (r->gzip_stalled) {
    r->gzip_stalled = false;
    next_step(c);
    return;
  }
  if (r->ending && !ex->writer.busy) relay_finish(c, r->end_status);
}

// The stream's output goes to the writer; the stream gets a fresh buffer
// unless this was the last.
void write_output(client_conn *c, bool last) {
  reply_relay *r = &c->ex.relay;
  replywriter_put(c, r->gzipout, 0, last, output_written);
  r->gzipout = nullptr;
  if (last) return;
  r->gzipout = buffer_alloc(&c->lp->bodypool);
  attach_output(c);
}

// After a job came back, or its output went out: decide what comes next.
void next_step(client_conn *c) {
  exchange *ex = &c->ex;
  reply_relay *r = &ex->relay;
  gzipencoder *gz = r->gzip;
  if (ex->error) {
    end_when_written(c, conn_status::client_write_error);
    return;
  }
  // A stream that failed must not reach the client as a complete reply: the
  // relay ends as cut short, without the last chunk.
  if (gzip_failed(gz)) {
    end_when_written(c, conn_status::server_read_error);
    return;
  }
  if (r->gzipout->size > output_start(ex)) {
    // A slower client: the output waits behind the write in flight while
    // the read-ahead budget allows, so that compressing and reading go on.
    if (ex->writer.busy && !replywriter_can_queue(c, r->gzipout->capacity)) {
      r->gzip_stalled = true;
      return;
    }
    write_output(c, false);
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
    end_when_written(c, conn_status::server_closed);
    return;
  }
  if (!gz->finished) {
    gzip_flush(gz);
    hand_to_worker(c, nullptr);
    return;
  }
  const chunk_stage &chunking = ex->writer.chunking;
  if (chunking.on && !chunking.last_written) write_output(c, true);
  end_when_written(c, conn_status::success);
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
