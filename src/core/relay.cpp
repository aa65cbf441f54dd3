// Reply relay: turns the upstream outcome into a relay, an error reply or a
// failover, and moves the body through the reply chain:
//   read from the backend (bounded by the announced length)
//   -> the framing view (where a chunked body ends)
//   -> the compress stage, when the reply is compressed
//   -> the reply writer (chunk-encodes where needed, tees to the cache,
//      writes; one write overlapping one read).

#include "core/relay.h"

#include <cstring>
#include <string_view>

#include "balancer/loadbalancer.h"
#include "base/assert.h"
#include "cache/cache.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/errorreply.h"
#include "core/framing.h"
#include "core/gzipstage.h"
#include "core/replywriter.h"
#include "core/reqbody.h"
#include "core/tunnel.h"
#include "core/upstream.h"
#include "gzip/gzipencoder.h"
#include "http/chunked.h"
#include "http/currenttime.h"

namespace {

// A stored copy that a fresh reply shows to be stale expires this many
// seconds in the past, so that the next lookup drops it.
constexpr int STALE_AGE = 10;

void read_body(client_conn *c);
void read_body_cb(int fd, void *arg, buffer *b, int error, int closed);
void hand_on(client_conn *c, buffer *piece);
void finish(client_conn *c, conn_status status);

conn_status finish_status(const exchange *ex) {
  return framing_cut_short(ex) ? conn_status::server_closed : conn_status::success;
}

// The backend's connection is of no more use once it closed its side.
void drop_closed_backend(client_conn *c) {
  if (c->ex.upstream.backend_closed) backendpool_close(c->lp, &c->backend);
}

void failover(client_conn *c) {
  upstream_state *u = &c->ex.upstream;
  conn_lb_done(c, 1);
  if (Config.num_webservers >= 2 && ++u->retries == 1) {
    loadbalancer *lb = c->lp->loadbalancer;
    const http_request *r = &c->ex.request;
    // A kept connection that could not be re-opened has no balancer id:
    // the balancer chooses afresh.
    const int id = u->webserver_id ? loadbalancer_get_another_id(lb, u->webserver_id, r->host, r->host_len)
                                    : loadbalancer_get_id(lb, r->host, r->host_len);
    u->webserver_id = id;
    std::memcpy(&u->target, loadbalancer_getaddr(lb, id), sizeof u->target);
    loadbalancer_connect_started(lb, id);
    u->lb_started = true;
    upstream_connect(c);
    return;
  }
  conn_debug(c, "Writing error reply to client");
  errorreply_error_page(c, HTTP_STATUS_SERVICE_UNAVAILABLE);
}

// Our head went out alone: the body follows.
void head_written(client_conn *c, buffer *b, int error) {
  exchange *ex = &c->ex;
  buffer_unref(b);
  if (error) {
    ex->error = error;
    finish(c, conn_status::client_write_error);
    return;
  }
  if (ex->relay.nobody) {
    finish(c, conn_status::success);
    return;
  }
  // A compressed body always goes through the stream, an empty one too:
  // the client must get a whole gzip file.
  if (ex->relay.filling->size > 0 || ex->relay.gzip) {
    read_body_cb(c->backend.fd, c, ex->relay.filling, 0, ex->upstream.backend_closed);
    return;
  }
  if (ex->reply.has_content_length && ex->reply.content_length == 0) {
    finish(c, conn_status::success);
    return;
  }
  if (ex->upstream.backend_closed) {
    finish(c, ex->reply.has_content_length ? conn_status::server_closed : conn_status::success);
    return;
  }
  read_body(c);
}

// Whether the reply is stored: the writer then hands the cache entry every
// piece the client is sent. A fresh copy of a cached URL that the client asked
// for anew (no-cache and the like) is not stored, but ages a stored copy
// that it shows to be stale. A plain copy of a compressible reply is never
// stored while compression is on: the clients that accept gzip get the
// compressed one.
void start_cache_copy(client_conn *c) {
  exchange *ex = &c->ex;
  const http_request *rq = &ex->request;
  const http_reply *rp = &ex->reply;
  cache *store = c->lp->cache;
  if (!store || !rp->cacheable || ex->relay.nobody) return;
  if (!rq->cacheable) {
    if (cacheditem *old = cache_get(store, rq->cache_key, 1)) {
      if (old->reply.last_modified != rp->last_modified)
        cache_age(store, old, get_current_time() - STALE_AGE);
      cache_close(store, old);
    }
    return;
  }
  if (rq->accept_gzip || !rp->compressible || !Config.enable_compression)
    ex->writer.cache_entry = cache_create(store, rq->cache_key, rp);
}

// The entry is complete only when the body was, as announced.
void settle_cache_copy(client_conn *c, conn_status status) {
  const reply_relay *r = &c->ex.relay;
  cacheditem *item = c->ex.writer.cache_entry;
  if (!item) return;
  c->ex.writer.cache_entry = nullptr;
  const http_reply *rp = &c->ex.reply;
  const bool complete = status == conn_status::success && rp->has_content_length &&
                        r->bytes_read == int64_t{rp->content_length} && !(r->gzip && gzip_failed(r->gzip));
  if (complete)
    cache_create_done(c->lp->cache, item, r->gzip ? c->ex.answer.bytes : int64_t{rp->content_length});
  else
    cache_create_aborted(c->lp->cache, item);
}

buffer *relay_buffer(client_conn *c) {
  bufferpool *p = c->ex.relay.pool;
  return buffer_alloc(p ? p : &c->lp->relaypool);
}

// Room kept for our rewritten head beside a small body: the backend's head
// plus the lines we may add.
constexpr int RELAY_HEAD_ROOM = 1024;

void start_relay(client_conn *c) {
  exchange *ex = &c->ex;
  http_request *rq = &ex->request;
  http_reply *rp = &ex->reply;
  reply_relay *r = &ex->relay;
  reply_writer *w = &ex->writer;
  if (rp->status == HTTP_STATUS_SWITCHING_PROTOCOLS) {
    // Only a switch the client asked for, and we let through, is carried;
    // any other leaves the backend speaking what nobody expects. A body not
    // yet sent whole would go on in the tunnel, past the checks.
    const bool body_sent = (rq->content_length == 0 && !rq->chunked) || reqbody_complete(c);
    if (rq->upgrade && body_sent) {
      tunnel_start(c);
      return;
    }
    ex->upstream.backend_dirty = true;
    conn_debug(c, "Switching protocols unasked, writing error reply to client");
    errorreply_error_page(c, HTTP_STATUS_BAD_GATEWAY);
    return;
  }
  r->nobody = framing_has_no_body(ex);
  // A reply without a body is delimited by definition: the writer may
  // promise keep-alive for it, and the backend connection stays usable.
  if (r->nobody && !rp->has_content_length && !rp->chunked) rp->has_content_length = 1;
  // A part of a resource (a relayed 206) is never compressed: its bytes are
  // not the resource's.
  const bool compress = !r->nobody && rq->accept_gzip && rp->compressible && Config.enable_compression &&
                        !http_hasheader(rp->headers, rp->num_headers, HEADER_CONTENT_RANGE);
  if (compress && gzip_stage_start(c)) rp->gzipped = 1;
  start_cache_copy(c);
  w->chunking.on = framing_chunks_for_client(ex);
  if (rp->chunked) chunked_init(&r->framing);
  if (rp->has_content_length && !r->gzip && !w->chunking.on &&
      int64_t{rp->content_length} + rp->body_start + RELAY_HEAD_ROOM <= c->lp->bodypool.blocksize)
    r->pool = &c->lp->bodypool;

  if (conn_debug_on(c))
    conn_debug(c, "Writing%s%s%s server reply", w->cache_entry ? ", caching" : "",
               r->gzip ? ", compressing" : "", w->chunking.on ? ", chunk-encoding" : "");

  BR_ASSERT_TEXT(r->filling == nullptr, "relay->filling == ((void *)0)");
  BR_ASSERT_TEXT(r->spare == nullptr, "relay->spare == ((void *)0)");

  // Body bytes that came with the head; anything beyond the announced body
  // is not the client's and leaves the backend connection unusable.
  buffer *head = rp->buffer;
  int extra = head->size - rp->body_start;
  if (r->nobody) {
    if (extra > 0) ex->upstream.backend_dirty = true;
    extra = 0;
  } else if (rp->has_content_length && extra > static_cast<int64_t>(rp->content_length)) {
    extra = static_cast<int>(rp->content_length);
    ex->upstream.backend_dirty = true;
  }

  loop *lp = c->lp;
  // Whether the connection persists is decided before the head is written,
  // so that the head says what will happen.
  if (conn_under_pressure(lp) || lp->draining) rq->keepalive = 0;
  // Our head goes out on its own or in front of a piece: a small buffer.
  buffer *out = buffer_alloc(&lp->bodypool);
  const int id = ex->upstream.webserver_id;
  const int session = Config.enable_sessions && id != rq->session_id ? id : 0;
  ex->answer.outcome = metrics_outcome::forwarded;
  ex->answer.keepalive = http_write_reply(rp, rq, out, false, w->chunking.on, session);

  if (extra > 0 && !w->chunking.on && !r->gzip && !w->cache_entry) {
    // The body bytes that came with the backend's head go out from where
    // they were read, behind our head, in one send: no body byte is copied.
    // The buffer stays the reply's too (its head is still read), so the
    // relay takes a reference of its own and never reuses it.
    head->size = rp->body_start + extra;
    if (head->size < head->capacity) head->buf[head->size] = 0;
    replywriter_lead(c, out, rp->body_start);
    r->head_len = rp->body_start;
    r->filling = buffer_ref(head);
    read_body_cb(c->backend.fd, c, head, 0, ex->upstream.backend_closed);
    return;
  }
  const char *first = head->buf + rp->body_start;
  head->size = rp->body_start;
  r->filling = relay_buffer(c);
  if (!r->gzip) chunk_stage_prepare(&w->chunking, r->filling);
  buffer_add(r->filling, first, extra);
  if (head->size < head->capacity) head->buf[head->size] = 0;
  replywriter_head(c, out, head_written);
}

// A reply head the parser could not take is relayed as it came, until the
// backend closes.
void direct_relay(client_conn *c) {
  conn_debug(c, "Writing direct reply to client");
  exchange *ex = &c->ex;
  http_reply *rp = &ex->reply;
  reply_relay *r = &ex->relay;
  BR_ASSERT_TEXT(!ex->writer.chunking.on, "relay->chunking.on == 0");
  const buffer *head = rp->buffer;
  ex->answer.outcome = metrics_outcome::forwarded;
  ex->answer.keepalive = false;
  // Whatever framing the parser read of such a head, the connection is not
  // trusted with another request.
  ex->upstream.backend_dirty = true;
  // A head whose end was found (the parser gave up on it afterwards) goes
  // out first but is no body: the framing it announced counts, and decodes,
  // only what follows it. Otherwise the head would be cut from the end of a
  // Content-Length body, and a chunked body, decoded from the status line
  // on, would look malformed and be relayed until the backend closes.
  if (!r->filling) r->filling = relay_buffer(c);
  const bool head_first = r->filling->size == 0 && rp->body_start > 0 && rp->body_start <= head->size;
  r->head_len = head_first ? rp->body_start : 0;
  if (head_first && framing_has_no_body(ex)) {
    // The answer to HEAD (or a 1xx, 204, 304) ends with its head, whatever
    // length it announces.
    rp->has_content_length = 1;
    rp->content_length = 0;
    rp->chunked = 0;
  }
  if (rp->chunked) chunked_init(&r->framing);
  buffer_add(r->filling, head->buf, head->size);
  read_body_cb(c->backend.fd, c, r->filling, 0, ex->upstream.backend_closed);
}

void read_body(client_conn *c) {
  reply_relay *r = &c->ex.relay;
  r->reading = true;
  // A compressed body is chunk-encoded in the stream's output instead.
  if (!r->gzip) chunk_stage_prepare(&c->ex.writer.chunking, r->filling);
  upstream_read_bounded(c, c->backend.fd, r->filling, framing_read_limit(&c->ex), Config.timeout_backend,
                        read_body_cb);
}

void add_data(void *out, const char *data, int len) { buffer_add(static_cast<buffer *>(out), data, len); }

// The framing view: where the backend's chunked body ends in this piece.
// Bytes behind that end are not the client's. Framing that cannot be read
// is relayed as it comes until the backend closes. When the output must
// change (compression), the body data goes to `dechunked` without its
// framing. False when the relay cannot go on: a compressed reply whose
// framing broke would otherwise end as a whole gzip file.
bool view_framing(exchange *ex, buffer *b) {
  reply_relay *r = &ex->relay;
  if (!ex->reply.chunked || r->framing_done) return true;
  const int body = b->size - r->head_len;
  const chunked_step step = chunked_decode(&r->framing, b->buf + r->head_len, body,
                                           r->dechunked ? add_data : nullptr, r->dechunked);
  if (step.result == chunked_result::malformed) {
    ex->reply.chunked = 0;
    if (r->gzip) return false;
  } else if (step.result == chunked_result::complete) {
    r->framing_done = true;
    if (step.used < body) {
      b->size = r->head_len + step.used;
      b->buf[b->size] = 0;
      ex->upstream.backend_dirty = true;
    }
  }
  return true;
}

void read_body_cb(int fd, void *arg, buffer *b, int error, int closed) {
  client_conn *c = static_cast<client_conn *>(arg);
  exchange *ex = &c->ex;
  reply_relay *r = &ex->relay;
  BR_ASSERT_TEXT(r->filling == b, "relay->filling == buffer");
  upstream_read_unbound(c, b);
  r->reading = false;
  if (error) ex->error = error;
  if (closed) ex->upstream.backend_closed = true;

  if (ex->error) {
    if (ex->writer.busy) return;
    finish(c, error ? conn_status::server_read_error : conn_status::client_write_error);
    return;
  }
  drop_closed_backend(c);

  const int gap = r->gzip ? 0 : chunk_stage_gap(&ex->writer.chunking);
  // Whatever arrived goes on at once: holding bytes back for more that may
  // be slow to come would stall streamed replies. While a client write is in
  // flight the bytes wait here and that write's completion sends them, so
  // pieces still coalesce when the client is the slower side.
  // A head waiting in front (a direct relay's) goes out without waiting for
  // body bytes; a full buffer has no room to read into in any case.
  if (b->size - gap - r->head_len == 0 && !ex->upstream.backend_closed && r->head_len == 0 &&
      b->size < b->capacity) {
    r->reading = true;
    upstream_read_bounded(c, c->backend.fd, b, framing_read_limit(ex), Config.timeout_backend, read_body_cb);
    return;
  }

  if (!view_framing(ex, b)) {
    finish(c, conn_status::bad_reply);
    return;
  }
  r->bytes_read += b->size - gap - r->head_len;
  // The whole reply is here: its backend connection is free for the next
  // exchange while the client still takes what was read.
  if (framing_read_whole(ex)) upstream_release(c);
  if (r->gzip) {
    gzip_stage_take(c, r->dechunked ? r->dechunked : b);
    return;
  }
  // Nothing came but the backend's close: the body ended with what was sent.
  if (b->size == 0) {
    if (!ex->writer.busy) finish(c, finish_status(ex));
    return;
  }
  // A slower client: the piece waits behind the write in flight while the
  // read-ahead budget allows, and otherwise for that write's completion.
  if (!ex->writer.busy || replywriter_can_queue(c, b->capacity)) hand_on(c, b);
}

// A relay buffer back from the writer is kept for the next read, or let go
// when one is kept already or someone else (the cache) holds it too.
void keep_spare(reply_relay *r, buffer *piece) {
  buffer *again = replywriter_reuse(piece);
  if (!again) return;
  if (r->spare)
    buffer_unref(again);
  else
    r->spare = again;
}

buffer *take_spare(client_conn *c) {
  reply_relay *r = &c->ex.relay;
  buffer *b = r->spare ? r->spare : relay_buffer(c);
  r->spare = nullptr;
  return b;
}

// The writer is done with a piece: the next one waits at the writer, or in
// `filling`, or is being read, or the body has ended.
void body_written(client_conn *c, buffer *piece, int error) {
  exchange *ex = &c->ex;
  reply_relay *r = &ex->relay;
  keep_spare(r, piece);
  if (error) {
    ex->error = error;
    if (r->reading) return;
    finish(c, conn_status::client_write_error);
    return;
  }
  if (ex->error) {
    if (r->reading || ex->writer.busy) return;
    finish(c, conn_status::server_read_error);
    return;
  }
  if (r->reading) return;
  if (r->filling && r->filling->size > 0) {
    hand_on(c, r->filling);
    return;
  }
  if (ex->writer.busy) return;
  finish(c, finish_status(ex));
}

// The piece goes to the writer, and the next read starts into another relay
// buffer unless the body is whole. A piece that came as the backend closed
// ends a body delimited by the close: the last chunk follows it.
void hand_on(client_conn *c, buffer *piece) {
  exchange *ex = &c->ex;
  reply_relay *r = &ex->relay;
  BR_ASSERT_TEXT(!r->reading, "relay->reading == 0");
  const int head_len = r->head_len;
  r->head_len = 0;
  r->filling = nullptr;
  replywriter_put(c, piece, head_len, ex->upstream.backend_closed, body_written);
  if (framing_read_whole(ex)) return;
  r->filling = take_spare(c);
  read_body(c);
}

void finish(client_conn *c, conn_status status) {
  exchange *ex = &c->ex;
  upstream_release(c);
  settle_cache_copy(c, status);
  gzip_stage_release(c);
  ex->answer.status = ex->reply.status;
  // The head we wrote decided it; a client told Keep-Alive keeps its
  // connection even if the table filled up since.
  ex->answer.keepalive = ex->answer.keepalive && framing_client_saw_end(ex);
  replywriter_end(c, status);
}

}  // namespace

void relay_read_next(client_conn *c) {
  reply_relay *r = &c->ex.relay;
  buffer_reset(r->filling);
  if (r->dechunked) buffer_reset(r->dechunked);
  read_body(c);
}

void relay_finish(client_conn *c, conn_status status) { finish(c, status); }

// The head we wrote is the promise to the client: the connection persists
// only when it said so. Backend Connection lines are never copied, so a line
// of that name can only be ours.
bool relay_head_keeps_alive(const buffer *head) {
  static constexpr std::string_view LINES[] = {"\nConnection: Keep-Alive\r\n",
                                               "\nProxy-Connection: Keep-Alive\r\n"};
  for (std::string_view line : LINES)
    if (memmem(head->buf, head->size, line.data(), line.size())) return true;
  return false;
}

void relay_upstream_done(client_conn *c, conn_status status) {
  exchange *ex = &c->ex;
  if (conn_debug_on(c)) {
    conn_debug(c, "Read http reply from server: status=%s", conn_status_string(status));
    if (const buffer *b = ex->reply.buffer)
      conn_debug_bytes(c, b->buf, ex->reply.body_start > 0 ? ex->reply.body_start : b->size);
  }
  switch (status) {
    case conn_status::success:
      start_relay(c);
      return;
    case conn_status::bad_reply:
      direct_relay(c);
      return;
    case conn_status::server_closed:
    case conn_status::server_read_error:
    case conn_status::server_write_error:
      conn_debug(c, "Writing error reply to client");
      errorreply_error_page(c, HTTP_STATUS_SERVICE_UNAVAILABLE);
      return;
    case conn_status::server_error_hidden:
      errorreply_error_page(c, HTTP_STATUS_SERVICE_UNAVAILABLE);
      return;
    case conn_status::bad_reply_framing:
      // The error page closes the backend connection: where this reply
      // ends on it, nobody can tell.
      metrics_count_backend_error(c->lp, metrics_backend_error::framing);
      errorreply_error_page(c, HTTP_STATUS_BAD_GATEWAY);
      return;
    case conn_status::connect_failed:
      failover(c);
      return;
    case conn_status::dns_failed:
      conn_debug(c, "Writing error reply to client");
      errorreply_error_page(c, HTTP_STATUS_NOT_FOUND);
      return;
    default:
      conn_debug(c, "Closing connection");
      conn_close(c);
      return;
  }
}
