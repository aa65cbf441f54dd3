#pragma once
// The three records of the request's road:
//   - client_conn: one client connection, from accept to close, through any
//     number of kept-alive requests;
//   - backend_conn: the backend connection, which may be kept from one
//     request to the next;
//   - exchange: one request and its reply. Started fresh, by value, for
//     every request: nothing of it is restored by hand.
// The table of client_conn records is indexed by the client's descriptor;
// every stage (intake, dispatch, upstream, request body, relay, error
// replies) is a chain of socket completions whose argument is the
// client_conn.

#include <cstdint>
#include <string_view>

#include "base/buffer.h"
#include "core/chunkstage.h"
#include "core/loop.h"
#include "filter/filter.h"
#include "http/chunked.h"
#include "http/http.h"
#include "net/sockets.h"

// What a stage hands on when it ends; conn_status_string names them.
enum class conn_status : uint8_t {
  success = 0,
  bad_request = 1,
  bad_reply = 2,
  client_closed = 3,
  server_closed = 4,
  connect_failed = 5,
  client_read_error = 6,
  client_write_error = 7,
  server_read_error = 8,
  server_write_error = 9,
  dns_failed = 10,
  // A backend 500 hidden behind our 503 (enable_sec_error).
  server_error_hidden = 11,
};

// Slow clients. A request head must be complete within its deadline,
// counted from its first byte; a request body must bring at least
// CONN_BODY_RATE_MIN bytes in every CONN_BODY_RATE_WINDOW seconds. Once
// more than two thirds of the client slots are taken, the shorter deadlines
// apply, so that slow or idle clients give way.
constexpr int CONN_HEAD_DEADLINE = 40;
constexpr int CONN_HEAD_DEADLINE_BUSY = 10;
constexpr int CONN_BODY_RATE_WINDOW = 10;
constexpr int CONN_BODY_RATE_MIN = 1024;

// Error codes stored in exchange::error by the connection code itself.
constexpr int CONN_ERR_REFUSED = 111;   // target is our own loopback or listener
constexpr int CONN_ERR_NO_SOCKET = 24;  // no descriptor for the backend
constexpr int CONN_ERR_DNS = 1;         // the name did not resolve

struct gzipencoder;
struct cacheditem;
struct cacheurls;

struct backend_conn {
  int fd;            // 0: none
  sockaddr_28 addr;  // where fd is connected
  int id;            // the balancer's id of that backend, 0 in direct mode
};

// The request body on its way to the backend: read from the client, seen
// through the chunk framing, examined by the form check, written on.
struct request_body {
  chunkdecoder framing;  // chunked bodies only
  filter_formpost form;
  int64_t sent;  // body bytes handed to the backend
  // Offset in the head buffer just past the body; bytes after it begin a
  // pipelined request. INT64_MAX while a chunked body's end is unknown.
  int64_t end;
  bool done;  // a chunked body's framing has ended
  // A chunked body goes on in framing of our own, never the client's: the
  // pieces are re-framed into one of these two buffers while the other is
  // read into. Owned while set.
  buffer *framed;
  // The body's rate is judged over windows of CONN_BODY_RATE_WINDOW
  // seconds: the window's first second on the engine clock (0: none
  // running) and the bytes it brought.
  int window_start;
  int64_t window_bytes;
  int top_up_from;  // where the bytes of a top-up read begin in its buffer
};

// The reply body on its way to the client: read from the backend into
// `filling`, seen through its framing, chunk-encoded where needed, written
// from `writing`. One read and one write overlap; a piece that arrives while
// a write is in flight waits in `filling` and that write's completion sends
// it, so the backend is never read ahead by more than one piece.
struct reply_relay {
  buffer *filling;  // relay buffer being read into; one reference
  buffer *writing;  // relay buffer being written to the client; one reference
  // Where both come from: the loop's relaypool, or its bodypool for a
  // reply known to fit one of those smaller buffers with its head (which
  // then holds less memory, in the cache too). Null: the relaypool.
  bufferpool *pool;
  bool reading;
  bool write_busy;
  int head_len;  // bytes of our reply head at the front of filling
  // Our head, when it goes out in front of a piece instead of inside it:
  // the first piece is then the buffer the backend's head was read into,
  // whose first head_len bytes (that head) are not sent. One reference,
  // held until that write ends.
  buffer *head;
  // 64-bit so that bodies over 2 GiB relay correctly.
  int64_t bytes_read;
  int64_t bytes_written;
  chunkdecoder framing;  // the backend's chunked framing
  bool framing_done;
  chunk_stage chunking;
  bool nobody;            // the reply carries no body (HEAD, 1xx, 204, 304)
  bool client_keepalive;  // the head we wrote promised that the connection persists
  // The compress stage (gzipstage.cpp): the stream, its output buffer and,
  // for a chunked backend reply, the body data without its framing (the
  // stream's input). While `compressing`, a worker owns the stream and both
  // buffers, and no read or write is in flight. One reference each.
  gzipencoder *gzip;
  buffer *gzipout;
  buffer *dechunked;
  bool compressing;
  // The cache-copy stage: the entry being filled with exactly what the
  // client is sent (it takes its own reference on every piece, so a piece
  // is never reused once written). Locked by this relay until it ends.
  cacheditem *cache_entry;
};

struct exchange {
  // Owns one reference on request.buffer and request.cache_key.
  http_request request;
  // Owns one reference on reply.buffer.
  http_reply reply;
  http_parse parse;  // the request head's scanner, then the reply head's
  int error;         // errno-style cause of the last failure
  // Where the request goes: the balancer's id (0 for none), the address,
  // how often it failed over, and whether the balancer was told of the
  // connect and not yet of its end.
  int webserver_id;
  sockaddr_28 target;
  int retries;
  bool lb_started;
  // The request went out on the backend connection kept from the last one.
  bool backend_reused;
  bool backend_closed;  // the backend closed its side
  bool backend_dirty;   // it sent more than the reply we relayed: not reusable
  // Engine second at which the wait for the backend's "100 Continue" ends;
  // every read of that wait shares it.
  int continue_deadline;
  // Capacity of the buffer being read into while a read is bounded to the
  // rest of a body whose length is known; 0 when not bounded.
  int saved_capacity;
  // Status page cursor.
  int position;
  // Engine second by which the request head must be complete; 0 until its
  // first byte has come.
  int head_deadline;
  // Monotonic milliseconds at the head's first byte, for the access log's
  // duration; 0 until it has come.
  int64_t head_start_ms;
  // A cached reply being sent: the locked entry, a record pointing into one
  // of its stored buffers for a range (it holds no reference), whether the
  // range is served, and whether it could not be (416).
  cacheditem *cached;
  buffer window;
  bool serve_range;
  bool range_unsatisfiable;
  // The status page's list while it is written; owned.
  cacheurls *status_urls;
  request_body body;
  reply_relay relay;
  // The check that refused the request, for the metrics.
  filter_check refused_check;
};

struct client_conn {
  loop *lp;
  int fd;  // 0 while the record is free
  sockaddr_28 addr;
  backend_conn backend;
  exchange ex;
  bool metrics;  // a client of the metrics listener
};

// Connection records (conn.cpp)
// Monotonic milliseconds.
int64_t conn_clock_ms();
// The access-log line and the metrics of an exchange that ends: the status
// and body bytes the client got, and who answered (forwarded: a backend).
// Exchanges whose head never completed are not written to the log.
void conn_log_request(client_conn *c, int status, int64_t bytes, metrics_outcome outcome);
const char *conn_status_string(conn_status status);

// Debug lines through the errorlog writer, only while debug lines are on.
bool conn_debug_on(const client_conn *c);
void conn_debug(const client_conn *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void conn_debug_bytes(const client_conn *c, const char *data, int len);
// More than two thirds of the loop's client slots are taken: replies say
// the connection closes, and slow clients get the shorter deadlines.
bool conn_under_pressure(const loop *lp);
// The attack checks' view of this connection.
filter_context conn_filter_context(client_conn *c);
// Tells the balancer once that the connect it was told about is over.
void conn_lb_done(client_conn *c, int failed);
// Gives back what the exchange holds; it may then be started afresh.
void conn_release_exchange(client_conn *c);
// Starts the exchange afresh, as `exchange{}` would but for the header
// entries of its request and reply (see http_clear_request).
void conn_clear_exchange(exchange *ex);
// Ends the client connection and the backend connection behind it.
void conn_close(client_conn *c);

// Intake (intake.cpp)
void conn_accept_cb(int clientfd, sockaddr_28 clientaddr, void *lp);
// Takes the record of a new client and starts reading its head; a metrics
// client's head is answered by the metrics listener, never forwarded.
void conn_start_client(loop *lp, int clientfd, sockaddr_28 clientaddr, bool metrics);
void conn_read_request_cb(int fd, void *c, buffer *b, int error, int closed);
// The exchange is over and the client connection persists: the next
// request starts in a fresh exchange.
void conn_keepalive_read(client_conn *c);
// The reply-cache key of a parsed request: host, ":port" unless 80, URL.
buffer *conn_make_cache_key(loop *lp, const http_request *r);

// Dispatch (dispatch.cpp)
// The request asks for the proxy's own status page.
bool conn_is_status_page(const http_request *r);
void conn_read_request_done(client_conn *c, conn_status status);

// Whether the method text is `name`, in any case (as the relay has always
// compared it).
bool conn_method_is(const http_request *r, std::string_view name);

// Upstream exchange (upstream.cpp)
// Direct mode: the request's host name is resolved, then connected to.
void conn_lookup_and_connect(client_conn *c);
// Direct mode: connects to exchange::target unless it is a loopback
// address or one of our own listeners.
void conn_connect_direct(client_conn *c);
void conn_connect_to_server(client_conn *c);
// Writes one piece of the request body to the backend; the next step
// follows from its completion.
void conn_write_request_piece(client_conn *c, buffer *b);
// A read into b that takes at most `limit` bytes (the rest of a body whose
// length is known), so bytes of the next message stay in the socket. The
// callback undoes the bound with conn_read_unbound before anything else.
void conn_read_bounded(client_conn *c, int fd, buffer *b, int64_t limit, int timeout,
                       sockets_read_fn callback);
// The same bound on one attempt that completes with whatever it found.
void conn_read_bounded_once(client_conn *c, int fd, buffer *b, int64_t limit, sockets_read_fn callback);
void conn_read_unbound(client_conn *c, buffer *b);
void conn_read_reply_head(client_conn *c);

// Request body (reqbody.cpp)
// The body bytes that came with the head go out behind the rewritten head
// in `out`. refused: the request was refused (the exchange has then ended);
// write: the caller writes `out`; reading: the head's read filled its buffer
// and more of a Content-Length body is most likely waiting, so one attempt
// reads it behind the first bytes, checks the piece and writes `out` itself.
enum class reqbody_step : uint8_t { refused, write, reading };
reqbody_step reqbody_start(client_conn *c, buffer *out);
bool reqbody_complete(const client_conn *c);
// Reads the next piece of the body from the client into b, which is empty.
void reqbody_read(client_conn *c, buffer *b);

// Reply relay (relay.cpp)
// Whether a reply head we wrote promises the client that the connection
// persists ("Connection: Keep-Alive" or "Proxy-Connection: Keep-Alive").
bool conn_head_keeps_alive(const buffer *head);
void conn_read_server_reply_done(client_conn *c, conn_status status);

// For the compress stage: the body has been read whole (or the backend
// closed), the next read from the backend, and the end of the relay.
bool relay_body_complete(const exchange *ex);
// The backend ended before the body it announced.
bool relay_body_incomplete(const exchange *ex);
void relay_read_body(client_conn *c);
void relay_finish(client_conn *c, conn_status status);

// The compress stage of the reply chain (gzipstage.cpp). It sits between
// the framing view and the client writer: each piece read from the backend
// is compressed on a worker thread, and what the stream produced is written
// to the client, chunk-encoded for an HTTP/1.1 client.
// Takes a stream for the reply; false when none is free (the reply then
// goes uncompressed).
bool gzip_stage_start(client_conn *c);
// A piece of body data (no framing) to compress; the relay reads nothing
// more until the stage asks for it.
void gzip_stage_take(client_conn *c, buffer *data);
// Gives the stream and the stage's buffers back.
void gzip_stage_release(reply_relay *r);
// The loop's hand-back collector: streams finished by the workers.
void gzip_stage_collect(void *lp);

// Cached replies (cachedreply.cpp): answers the request from a locked cache
// entry; the entry is released when the reply ends.
void conn_serve_cached(client_conn *c, cacheditem *item);

// Error replies and the status page (errorreply.cpp)
// The block redirect to the block page, for a refused or malformed request.
void conn_write_block_redirect(client_conn *c);
// 503 or 404 with the error page.
void conn_write_error_page(client_conn *c, int status);
void conn_write_status_page(client_conn *c);
