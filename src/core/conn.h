#pragma once
// The three records of the request's road:
//   - client_conn: one client connection, from accept to close, through any
//     number of kept-alive requests;
//   - backend_conn: the backend connection an exchange borrowed from the
//     loop's pool (backendpool.h) for its request and reply;
//   - exchange: one request and its reply. Started fresh, by value, for
//     every request: nothing of it is restored by hand.
// The table of client_conn records is indexed by the client's descriptor;
// every stage (intake, dispatch, upstream, request body, relay, compress,
// cached replies, error replies, each with a header of its own) is a chain
// of socket completions whose argument is the client_conn, and every reply
// reaches the client through the reply writer.

#include <cstdint>
#include <string_view>

#include "base/buffer.h"
#include "core/chunkstage.h"
#include "core/loop.h"
#include "core/replywriter.h"
#include "core/requestid.h"
#include "core/tunnel.h"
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
  // A reply head a client could frame another way (http_parse_result::bad_framing).
  bad_reply_framing = 12,
};

struct gzipencoder;
struct cacheditem;
struct cacheurls;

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
  // The body's rate is judged over windows of `timeout body`
  // seconds: the window's first second on the engine clock (0: none
  // running) and the bytes it brought.
  int window_start;
  int64_t window_bytes;
  int top_up_from;  // where the bytes of a top-up read begin in its buffer
};

// The reply body on its way from the backend: read into `filling`, seen
// through its framing, handed to the compress stage or the writer. One read
// overlaps the writes: a piece read while a write is in flight waits behind
// it at the writer, within the read-ahead budget, and the next read starts;
// once the budget is spent the piece waits in `filling` and the write's
// completion sends it. So a reply that fits the budget is read at the
// backend's pace, whatever the client's.
struct reply_relay {
  buffer *filling;  // relay buffer being read into; one reference
  buffer *spare;    // a written relay buffer kept for the next read; one reference
  // Where both come from: the loop's relaypool, or its bodypool for a
  // reply known to fit one of those smaller buffers with its head (which
  // then holds less memory, in the cache too). Null: the relaypool.
  bufferpool *pool;
  bool reading;
  int head_len;  // bytes of a reply head at the front of filling
  // 64-bit so that bodies over 2 GiB relay correctly.
  int64_t bytes_read;
  chunkdecoder framing;  // the backend's chunked framing
  bool framing_done;
  bool nobody;  // the reply carries no body (HEAD, 1xx, 204, 304)
  // The compress stage (gzipstage.cpp): the stream, its output buffer and,
  // for a chunked backend reply, the body data without its framing (the
  // stream's input). While `compressing`, a worker owns the stream and both
  // buffers, and no read or write is in flight. One reference each.
  gzipencoder *gzip;
  buffer *gzipout;
  buffer *dechunked;
  bool compressing;
  // What the relay told the stage of the body with the last piece.
  bool gzip_last;  // nothing more is to be read
  bool gzip_cut;   // and the backend ended it early
  // The compress stage put output while the writer was busy and found no
  // room for more: the write's completion goes on with it.
  bool gzip_stalled;
  // The relay has ended but pieces are still being written: the last
  // write's completion ends it with this status.
  bool ending;
  conn_status end_status;
};

// Where an exchange stands in its backend's queue (backendpool.h).
enum class upstream_queue : uint8_t {
  none,
  waiting,  // for a connection to come free
  ready,    // its turn came; it goes on after the current batch
};

// Where the request goes and how its backend behaves (upstream.cpp).
struct upstream_state {
  // The balancer's id (0 for none), the address, how often it failed over,
  // and whether the balancer was told of the connect and not yet of its end.
  int webserver_id;
  sockaddr_28 target;
  int retries;
  bool lb_started;
  // The request went out on an idle connection from the pool.
  bool backend_reused;
  // That connection turned out closed: the request goes on a new one.
  bool fresh_only;
  // The backend's queue (backendpool.cpp): the state, the next client
  // descriptor in the same queue (0: none), the engine second at which the
  // wait ends, and a connection handed over with the turn.
  upstream_queue queue_state;
  int queue_next;
  int queue_deadline;
  backend_conn handed;
  bool backend_closed;  // the backend closed its side
  bool backend_dirty;   // it sent more than the reply we relayed: not reusable
  // Engine second at which the wait for the backend's "100 Continue" ends;
  // every read of that wait shares it.
  int continue_deadline;
  // Capacity of the buffer being read into while a read is bounded to the
  // rest of a body whose length is known; 0 when not bounded.
  int saved_capacity;
};

// A cached reply being sent (cachedreply.cpp): the locked entry, the cursor
// in its stored buffers, a record pointing into one of them for a range (it
// holds no reference), whether the range is served, and whether it could
// not be (416).
struct cached_answer {
  cacheditem *item;
  int position;
  buffer window;
  bool serve_range;
  bool range_unsatisfiable;
};

// The status page while it is written (errorreply.cpp): the list, owned,
// and the next line of it.
struct own_page {
  cacheurls *urls;
  int position;
};

struct exchange {
  // Owns one reference on request.buffer and request.cache_key.
  http_request request;
  // Owns one reference on reply.buffer.
  http_reply reply;
  http_parse parse;  // the request head's scanner, then the reply head's
  // Assigned once the head has been read (parsed or refused as malformed).
  requestid request_id;
  int error;         // errno-style cause of the last failure
  // Engine second by which the request head must be complete; 0 until its
  // first byte has come.
  int head_deadline;
  // Monotonic milliseconds at the head's first byte, for the access log's
  // duration; 0 until it has come.
  int64_t head_start_ms;
  // The check that refused the request, for the metrics.
  filter_check refused_check;
  upstream_state upstream;
  request_body body;
  reply_relay relay;
  cached_answer cached;
  own_page page;
  tunnel_state tunnel;
  // What every kind of reply writes, and the one writer that sends it.
  reply_answer answer;
  reply_writer writer;
};

struct client_conn {
  loop *lp;
  int fd;  // 0 while the record is free
  sockaddr_28 addr;
  backend_conn backend;
  exchange ex;
  bool metrics;  // a client of the metrics listener
  bool tls;      // accepted on a TLS listener
  // A balancer's connection whose PROXY header is still to come
  // (proxyheader.h): addr is the balancer's, and no client_maxconn count is held.
  bool proxy_header_due;
  // A lingering close (replywriter.cpp): the engine second at which it ends
  // and the bytes it has dropped.
  int linger_deadline;
  int64_t lingered;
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
// Whether the method text is `name`, in any case (as the relay has always
// compared it).
bool conn_method_is(const http_request *r, std::string_view name);
