// Reply relay: turns the upstream outcome into a relay, an error reply or a
// failover; moves the body in overlapping pieces (one buffer filling from the
// backend while the other is written to the client), re-framed with chunked
// coding or compressed where needed; and at the end settles the cache entry,
// reports to the balancer and keeps the client or closes it.

#include <strings.h>

#include <cstring>
#include <string_view>

#include "balancer/loadbalancer.h"
#include "base/assert.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/server.h"
#include "http/chunked.h"

namespace {

constexpr int CHUNK_LINE_GROWTH = 32;  // room for the rest of a cut chunk-size line
constexpr char LAST_CHUNK[] = "0\r\n\r\n";
constexpr int LAST_CHUNK_LEN = sizeof LAST_CHUNK - 1;
constexpr int HTTP_SWITCHING_PROTOCOLS = 101;
constexpr int HTTP_NO_CONTENT = 204;
constexpr int HTTP_NOT_MODIFIED = 304;

// --- Compression and reply cache -------------------------------------------
// Neither module is built yet: the relay runs as if enable_compression were
// off and cache_memory were 0. These are the only places the relay touches
// them, so each plugs in here without reshaping the relay.

gzipencoder *relay_gzip_alloc() { return nullptr; }
void relay_gzip_free(gzipencoder *) {}
void relay_gzip_set_output(gzipencoder *, buffer *) {}
void relay_gzip_add(gzipencoder *, buffer *, conn *) {}
void relay_gzip_flush(gzipencoder *) {}
bool relay_gzip_has_output(const gzipencoder *) { return false; }
// Ages a cached copy whose Last-Modified differs from this fresh reply.
void relay_cache_revalidate(conn *) {}
struct cacheditem *relay_cache_create(conn *) { return nullptr; }
void relay_cacheditem_write(struct cacheditem *, buffer *) {}
void relay_cache_finish(struct cacheditem *, bool complete, int64_t size) {}
// ----------------------------------------------------------------------------

bool reply_has_no_body(const conn *c) {
  const http_request *rq = &c->request;
  int status = c->reply.status;
  bool head = rq->method_len == 4 && strncasecmp(rq->method, "HEAD", 4) == 0;
  return head || (status >= 100 && status < 200) || status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED;
}

// The proxy frames the body itself with chunk headers in the relay buffers.
bool plain_chunking(const conn *c) { return c->chunk_encode_reply && !c->gzip; }

bool body_incomplete(const conn *c) {
  if (c->reply_nobody) return false;
  return (c->reply.has_content_length && c->bytes_read < c->reply.content_length) ||
         (c->reply.chunked && !c->chunked_done);
}

bool body_complete(const conn *c) {
  if (c->reply.has_content_length && c->bytes_read >= c->reply.content_length) return true;
  return (c->reply.chunked && c->chunked_done) || c->server_closed;
}

int finish_status(const conn *c) { return body_incomplete(c) ? CONN_SERVER_CLOSED : CONN_SUCCESS; }

// What may still come for the buffer being filled.
int64_t body_limit(const conn *c, int payload) {
  if (!c->reply.has_content_length) return INT64_MAX;
  return int64_t{c->reply.content_length} - c->bytes_read - payload;
}

void open_chunk(buffer *b, bool *open) {
  chunk_encode_start(b);
  *open = true;
}

void close_chunk(buffer *b, bool *open) {
  chunk_encode_end(b);
  *open = false;
}

// A chunk-size line held back from the last piece starts the next read.
void take_carry(conn *c) {
  if (!c->serverread_carry) return;
  buffer_add(c->serverread, c->serverread_carry->buf, c->serverread_carry->size);
  buffer_unref(c->serverread_carry);
  c->serverread_carry = nullptr;
  // A long line may fill the buffer exactly; the read needs room.
  if (c->serverread->size == c->serverread->capacity)
    buffer_grow(c->serverread, c->serverread->capacity + CHUNK_LINE_GROWTH);
}

void read_body(conn *c) {
  c->reading_from_server = true;
  take_carry(c);
  if (c->chunk_encode_reply && !c->gzip && c->serverread->size == 0)
    open_chunk(c->serverread, &c->serverread_chunk_open);
  conn_read_bounded(c, c->serverfd, c->serverread, body_limit(c, 0), conn_read_server_body_cb);
}

void error_reply(conn *c, int code) {
  conn_debug(c, "Writing error reply to client");
  c->reply.status = code;
  conn_write_error_reply(c, code);
}

void conn_failover(conn *c) {
  if (Config.num_webservers >= 2) {
    conn_lb_done(c, 1);
    c->retries++;
    if (c->retries == 1) {
      loadbalancer *lb = brondell->loadbalancer;
      const http_request *r = &c->request;
      // A kept connection that could not be re-opened has no balancer id:
      // the balancer chooses afresh.
      int id = c->webserver_id ? loadbalancer_get_another_id(lb, c->webserver_id, r->host, r->host_len)
                               : loadbalancer_get_id(lb, r->host, r->host_len);
      c->webserver_id = id;
      std::memcpy(&c->serveraddr, loadbalancer_getaddr(lb, id), sizeof c->serveraddr);
      loadbalancer_connect_started(lb, id);
      c->lb_started = true;
      conn_connect_to_server(c);
      return;
    }
  } else {
    conn_lb_done(c, 1);
  }
  error_reply(c, 503);
}

void conn_start_relay(conn *c) {
  http_request *rq = &c->request;
  http_reply *rp = &c->reply;
  c->reply_nobody = reply_has_no_body(c);
  // A reply without a body is delimited by definition: the writer may
  // promise keep-alive for it, and the backend connection stays usable.
  // A 101 switched the backend to another protocol that we do not carry:
  // both connections end with it.
  if (c->reply_nobody && !rp->has_content_length && !rp->chunked && rp->status != HTTP_SWITCHING_PROTOCOLS)
    rp->has_content_length = 1;
  if (rp->status == HTTP_SWITCHING_PROTOCOLS) c->server_dirty = true;

  gzipencoder *gz = nullptr;
  if (!c->reply_nobody && rq->accept_gzip && rp->compressible && Config.enable_compression) {
    gz = relay_gzip_alloc();
    if (gz) rp->gzipped = 1;
  }

  struct cacheditem *item = nullptr;
  if (rp->cacheable && Config.cache_memory > 0 && !c->reply_nobody) {
    if (!rq->cacheable)
      relay_cache_revalidate(c);
    else if (rq->accept_gzip || !rp->compressible || !Config.enable_compression)
      item = relay_cache_create(c);
  }

  c->chunk_encode_reply = false;
  c->chunk_end_written = false;
  if (rq->http11 && !item && !c->reply_nobody)
    c->chunk_encode_reply = rp->gzipped || (!rp->has_content_length && !rp->chunked);

  if (Config.enable_debug)
    conn_debug(c, "Writing%s%s%s server reply", item ? ", caching" : "", gz ? ", compressing" : "",
               c->chunk_encode_reply ? ", chunk-encoding" : "");

  BR_ASSERT_TEXT(c->serverread == nullptr, "conn->serverread == ((void *)0)");
  BR_ASSERT_TEXT(c->clientwrite == nullptr, "conn->clientwrite == ((void *)0)");

  // Body bytes that came with the head; anything beyond the announced body
  // is not the client's and leaves the backend connection unusable.
  buffer *head = rp->buffer;
  int extra = head->size - rp->body_start;
  if (c->reply_nobody) {
    if (extra > 0) c->server_dirty = true;
    extra = 0;
  } else if (rp->has_content_length && extra > static_cast<int64_t>(rp->content_length)) {
    extra = static_cast<int>(rp->content_length);
    c->server_dirty = true;
  }

  c->cacheditem = item;
  c->gzip = gz;
  if (gz) {
    c->gzipout = buffer_alloc(&brondell->bodypool);
    if (c->chunk_encode_reply) open_chunk(c->gzipout, &c->gzipout_chunk_open);
    if (rp->chunked) c->dechunked = buffer_alloc(&brondell->bodypool);
    relay_gzip_set_output(gz, c->gzipout);
  }
  c->bytes_read = 0;
  c->bytes_written = 0;

  buffer *out = buffer_alloc(&brondell->relaypool);
  int session = Config.enable_sessions && c->webserver_id != rq->session_id ? c->webserver_id : 0;
  http_write_reply(rp, rq, out, false, c->chunk_encode_reply, session);
  c->client_keepalive = conn_head_keeps_alive(out);

  // A plain piece that fits behind the head goes out in the same write: one
  // send instead of two for the common small reply.
  if (extra > 0 && !gz && !item && !plain_chunking(c) && out->size + extra <= out->capacity) {
    c->serverread = out;
    c->head_len = out->size;
    buffer_add(out, head->buf + rp->body_start, extra);
    head->size = rp->body_start;
    if (head->size < head->capacity) head->buf[head->size] = 0;
    conn_read_server_body_cb(c->serverfd, c, out, 0, c->server_closed);
    return;
  }

  c->serverread = buffer_alloc(&brondell->relaypool);
  if (plain_chunking(c)) open_chunk(c->serverread, &c->serverread_chunk_open);
  buffer_add(c->serverread, head->buf + rp->body_start, extra);
  head->size = rp->body_start;
  if (head->size < head->capacity) head->buf[head->size] = 0;
  sockets_write(&brondell->sockets, c->clientfd, out, conn_write_reply_cb, c);
}

void conn_direct_relay(conn *c) {
  conn_debug(c, "Writing direct reply to client");
  BR_ASSERT_TEXT(c->chunk_encode_reply == 0, "conn->chunk_encode_reply == 0");
  http_reply *rp = &c->reply;
  const buffer *head = rp->buffer;
  c->client_keepalive = false;
  c->bytes_read = 0;
  c->bytes_written = 0;
  // A head whose end was found (the parser gave up on it afterwards) goes
  // out first but is no body: the framing it announced counts, and decodes,
  // only what follows it. Otherwise the head would be cut from the end of a
  // Content-Length body, and a chunked body, decoded from the status line
  // on, would look malformed and be relayed until the backend closes.
  if (!c->serverread) c->serverread = buffer_alloc(&brondell->relaypool);
  bool head_first = c->serverread->size == 0 && rp->body_start > 0 && rp->body_start <= head->size;
  c->head_len = head_first ? rp->body_start : 0;
  if (head_first && reply_has_no_body(c)) {
    // The answer to HEAD (or a 1xx, 204, 304) ends with its head, whatever
    // length it announces.
    rp->has_content_length = 1;
    rp->content_length = 0;
    rp->chunked = 0;
  }
  if (rp->chunked) {
    chunked_init(&c->chunkstate);
    c->chunked_done = false;
  }
  buffer_add(c->serverread, head->buf, head->size);
  conn_read_server_body_cb(c->serverfd, c, c->serverread, 0, c->server_closed);
}

// Hands a compressed piece to the client, or the next step when there is
// none (the decision shared by the main loop's completion pass and the
// write completion).
void gzip_next_step(conn *c) {
  bool has_output = relay_gzip_has_output(c->gzip) && !(c->chunk_encode_reply && c->gzipout->size == CHUNK_GAP);
  if (has_output) {
    if (c->chunk_encode_reply) close_chunk(c->gzipout, &c->gzipout_chunk_open);
    c->bytes_written += c->gzipout->size;
    if (c->cacheditem) relay_cacheditem_write(c->cacheditem, c->gzipout);
    c->writing_to_client = true;
    sockets_write(&brondell->sockets, c->clientfd, c->gzipout, conn_write_gzippedbody_cb, c);
    return;
  }
  if (!body_complete(c)) {
    c->reading_from_server = true;
    buffer_reset(c->serverread);
    if (c->dechunked) buffer_reset(c->dechunked);
    take_carry(c);
    conn_read_bounded(c, c->serverfd, c->serverread, body_limit(c, 0), conn_read_server_body_cb);
    return;
  }
  if (c->chunk_encode_reply && !c->chunk_end_written) {
    BR_ASSERT(c->cacheditem == nullptr);
    c->chunk_end_written = true;
    close_chunk(c->gzipout, &c->gzipout_chunk_open);
    c->bytes_written += c->gzipout->size;
    c->writing_to_client = true;
    sockets_write(&brondell->sockets, c->clientfd, c->gzipout, conn_write_gzippedbody_cb, c);
    return;
  }
  conn_write_server_reply_done(c, finish_status(c));
}

}  // namespace

// The head we wrote is the promise to the client: the connection persists
// only when it said so. Backend Connection lines are never copied, so a line
// of that name can only be ours.
bool conn_head_keeps_alive(const buffer *head) {
  static constexpr std::string_view LINES[] = {"\nConnection: Keep-Alive\r\n",
                                               "\nProxy-Connection: Keep-Alive\r\n"};
  for (std::string_view line : LINES)
    if (memmem(head->buf, head->size, line.data(), line.size())) return true;
  return false;
}

int conn_cut_line_start(const char *p, int n) {
  const void *lf = memrchr(p, '\n', static_cast<size_t>(n));
  return lf ? static_cast<int>(static_cast<const char *>(lf) - p) + 1 : 0;
}

int conn_chunked_body_end(const chunkdecoder *from, const buffer *in) {
  buffer view = *in;
  int lo = 1, hi = in->size;
  while (lo < hi) {
    view.size = lo + (hi - lo) / 2;
    if (chunked_is_done(from, &view))
      hi = view.size;
    else
      lo = view.size + 1;
  }
  return lo;
}

void conn_close_open_chunks(conn *c) {
  if (c->serverread_chunk_open) c->serverread->capacity += CHUNK_TRAILER;
  if (c->gzipout_chunk_open) c->gzipout->capacity += CHUNK_TRAILER;
  c->serverread_chunk_open = c->gzipout_chunk_open = false;
}

void conn_read_server_reply_done(conn *c, int status) {
  if (Config.enable_debug) {
    conn_debug(c, "Read http reply from server: status=%s", conn_status_string(status));
    if (const buffer *b = c->reply.buffer)
      conn_debug_bytes(c, b->buf, c->reply.body_start > 0 ? c->reply.body_start : b->size);
  }
  switch (status) {
    case CONN_SUCCESS:
      conn_start_relay(c);
      return;
    case CONN_BAD_REPLY:
      conn_direct_relay(c);
      return;
    case CONN_SERVER_CLOSED:
    case CONN_SERVER_READ_ERROR:
    case CONN_SERVER_WRITE_ERROR:
      error_reply(c, 503);
      return;
    case CONN_SERVER_ERROR_HIDDEN:
      c->reply.status = 503;
      conn_write_error_reply(c, 503);
      return;
    case CONN_CONNECT_FAILED:
      conn_failover(c);
      return;
    case CONN_DNS_FAILED:
      error_reply(c, 404);
      return;
    default:
      conn_debug(c, "Closing connection");
      conn_close(c);
      return;
  }
}

void conn_write_reply_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  buffer_unref(b);
  if (error) {
    c->error = error;
    conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  if (c->reply_nobody) {
    conn_write_server_reply_done(c, CONN_SUCCESS);
    return;
  }
  if (c->serverread->size > 0) {
    conn_read_server_body_cb(c->serverfd, c, c->serverread, 0, c->server_closed);
    return;
  }
  if (c->reply.has_content_length && c->reply.content_length == 0) {
    conn_write_server_reply_done(c, CONN_SUCCESS);
    return;
  }
  if (c->server_closed) {
    conn_write_server_reply_done(c, c->reply.has_content_length ? CONN_SERVER_CLOSED : CONN_SUCCESS);
    return;
  }
  read_body(c);
}

void conn_read_server_body_cb(int fd, void *arg, buffer *b, int error, int closed) {
  conn *c = static_cast<conn *>(arg);
  BR_ASSERT_TEXT(c->serverread == b, "conn->serverread == buffer");
  conn_read_unbound(c, b);
  c->reading_from_server = false;
  if (error) c->error = error;
  if (closed) c->server_closed = true;

  if (c->error) {
    if (c->writing_to_client) return;
    conn_write_server_reply_done(c, error ? CONN_SERVER_READ_ERROR : CONN_CLIENT_WRITE_ERROR);
    return;
  }
  if (c->server_closed && c->serverfd) {
    sockets_close(&brondell->sockets, c->serverfd);
    c->serverfd = 0;
  }

  http_reply *rp = &c->reply;
  int gap = plain_chunking(c) ? CHUNK_GAP : 0;
  int payload = b->size - gap - c->head_len;

  // Whatever arrived goes on at once: holding bytes back for more that may
  // be slow to come would stall streamed replies. While a client write is in
  // flight the bytes wait here and that write's completion sends them, so
  // pieces still coalesce when the client is the slower side.
  // A head waiting in front (a direct relay's) goes out without waiting for
  // body bytes; a full buffer has no room to read into in any case.
  if (payload == 0 && !c->server_closed && c->head_len == 0 && b->size < b->capacity) {
    c->reading_from_server = true;
    conn_read_bounded(c, c->serverfd, b, body_limit(c, payload), conn_read_server_body_cb);
    return;
  }

  if (rp->chunked && !c->chunked_done) {
    // The decoder sees the body bytes only, not a head in front of them.
    buffer body = *b;
    body.buf += c->head_len;
    body.size -= c->head_len;
    body.capacity -= c->head_len;
    chunkdecoder before = c->chunkstate;
    switch (chunked_decode(&c->chunkstate, &body, c->dechunked)) {
      case CHUNKED_MALFORMED:
        // Relayed as it comes until the backend closes.
        rp->chunked = 0;
        break;
      case CHUNKED_PARTIAL_LINE: {
        if (c->server_closed) break;
        const int cut = conn_cut_line_start(body.buf, body.size);
        if (cut == 0 && c->head_len == 0) {
          // Nothing but the line so far: read on for its end, up to a
          // bound past which it is as malformed as any bad framing.
          if (b->size == b->capacity) {
            if (b->capacity >= CONN_CHUNK_LINE_MAX) {
              rp->chunked = 0;
              break;
            }
            buffer_grow(b, b->capacity + CHUNK_LINE_GROWTH);
          }
          c->reading_from_server = true;
          sockets_read(&brondell->sockets, c->serverfd, b, conn_read_server_body_cb, c);
          return;
        }
        // The complete chunks (and a head in front) go on now; the cut line
        // starts the next read, so the relay buffers keep their size.
        body.size = cut;
        const int ret = chunked_decode(&c->chunkstate, &body, c->dechunked);
        BR_ASSERT(ret == CHUNKED_CONTINUE);
        BR_ASSERT(c->serverread_carry == nullptr);
        c->serverread_carry = buffer_alloc(&brondell->replypool);
        buffer_add(c->serverread_carry, b->buf + c->head_len + cut, b->size - c->head_len - cut);
        b->size = c->head_len + cut;
        b->buf[b->size] = 0;
        payload = b->size - gap - c->head_len;
        break;
      }
      case CHUNKED_COMPLETE: {
        c->chunked_done = true;
        int end = conn_chunked_body_end(&before, &body);
        if (end < body.size) {
          b->size = c->head_len + end;
          b->buf[b->size] = 0;
          c->server_dirty = true;
        }
        payload = b->size - gap - c->head_len;
        break;
      }
      default:
        break;
    }
  }

  c->bytes_read += payload;

  if (plain_chunking(c)) {
    close_chunk(b, &c->serverread_chunk_open);
    if (c->server_closed) {
      c->chunk_end_written = true;
      // The last chunk goes out in its plain form, not as an empty padded
      // chunk: some clients are strict about the size line.
      if (payload == 0) buffer_reset(b);
      buffer_add(b, LAST_CHUNK, LAST_CHUNK_LEN);
    }
  }

  if (c->gzip) {
    BR_ASSERT_TEXT(c->gzipout != nullptr, "conn->gzipout != ((void *)0)");
    relay_gzip_add(c->gzip, rp->chunked ? c->dechunked : b, c);
    return;
  }
  if (c->writing_to_client) return;
  conn_write_server_body(c, b);
}

void conn_write_server_body(conn *c, buffer *piece) {
  if (piece->size == 0) {
    conn_write_server_reply_done(c, finish_status(c));
    return;
  }
  c->bytes_written += piece->size - c->head_len;
  c->head_len = 0;
  if (c->cacheditem) relay_cacheditem_write(c->cacheditem, piece);
  BR_ASSERT_TEXT(c->writing_to_client == 0, "conn->writing_to_client == 0");
  BR_ASSERT_TEXT(c->reading_from_server == 0, "conn->reading_from_server == 0");

  c->serverread = c->clientwrite ? c->clientwrite : buffer_alloc(&brondell->relaypool);
  c->clientwrite = piece;
  c->writing_to_client = true;
  sockets_write(&brondell->sockets, c->clientfd, c->clientwrite, conn_write_server_body_cb, c);
  if (!body_complete(c)) read_body(c);
}

void conn_write_server_body_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  BR_ASSERT_TEXT(c->clientwrite == b, "conn->clientwrite == buffer");
  c->writing_to_client = false;
  if (error) {
    c->error = error;
    if (c->reading_from_server) return;
    conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  if (c->error) {
    if (c->reading_from_server) return;
    conn_write_server_reply_done(c, CONN_SERVER_READ_ERROR);
    return;
  }
  if (c->cacheditem) {
    buffer_unref(c->clientwrite);
    c->clientwrite = buffer_alloc(&brondell->relaypool);
  } else {
    buffer_reset(c->clientwrite);
  }
  if (c->reading_from_server) return;
  if (c->serverread->size > 0) {
    conn_write_server_body(c, c->serverread);
    return;
  }
  conn_write_server_reply_done(c, finish_status(c));
}

void conn_write_gzippedbody_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  BR_ASSERT_TEXT(c->gzipout == b, "conn->gzipout == buffer");
  c->writing_to_client = false;
  if (error) {
    c->error = error;
    conn_write_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  if (c->cacheditem) {
    buffer_unref(c->gzipout);
    c->gzipout = buffer_alloc(&brondell->bodypool);
  } else {
    buffer_reset(c->gzipout);
  }
  if (c->chunk_encode_reply) open_chunk(c->gzipout, &c->gzipout_chunk_open);
  relay_gzip_set_output(c->gzip, c->gzipout);
  gzip_next_step(c);
}

void conn_check_finished_gzip() {
  // The compression module returns its finished streams here; until it is
  // built no stream is ever handed out, so nothing can be finished.
}

void conn_continue_write_gzippedbody(conn *c) {
  BR_ASSERT(c->gzipout != nullptr);
  BR_ASSERT(!c->writing_to_client && !c->reading_from_server);
  if (body_complete(c)) relay_gzip_flush(c->gzip);
  gzip_next_step(c);
}

void conn_write_server_reply_done(conn *c, int status) {
  struct cacheditem *item = c->cacheditem;
  gzipencoder *gz = c->gzip;
  c->cacheditem = nullptr;
  c->gzip = nullptr;
  conn_debug(c, "Wrote server reply: status=%s", conn_status_string(status));
  if (Config.enable_compression) relay_gzip_free(gz);
  if (Config.cache_memory > 0 && item) {
    const http_reply *rp = &c->reply;
    bool complete = status == CONN_SUCCESS && c->bytes_read == rp->content_length;
    relay_cache_finish(item, complete, gz ? c->bytes_written : int64_t{rp->content_length});
  }
  conn_lb_done(c, 0);

  const http_reply *rp = &c->reply;
  bool framed;
  if (c->reply_nobody)
    framed = true;
  else if (rp->has_content_length)
    framed = !gz && c->bytes_written == rp->content_length && (!rp->chunked || c->chunked_done);
  else
    framed = rp->chunked ? c->chunked_done : c->chunk_encode_reply;
  if (gz && !c->chunk_encode_reply) framed = false;
  const sockets *s = &brondell->sockets;
  bool keep = status == CONN_SUCCESS && c->client_keepalive && framed &&
              s->num_clients <= (2 * s->max_clients) / 3;
  if (keep) {
    conn_debug(c, "Keeping client connection alive");
    conn_keepalive_read(c);
  } else {
    conn_debug(c, "Closing connection");
    conn_close(c);
  }
}
