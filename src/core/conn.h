#pragma once
// One client connection, from accept to close, through any number of
// kept-alive requests. The table of these records is indexed by the client's
// descriptor; every stage of the request's road (intake, dispatch, upstream,
// relay, error replies) is a chain of socket completions on this record.

#include <cstdint>

#include "base/buffer.h"
#include "core/filter.h"
#include "http/chunked.h"
#include "http/http.h"
#include "net/sockets.h"

struct cacheditem;
struct cacheurls;
struct gzipencoder;
struct server;

// Status numbers handed between the stages; conn_status_string names them.
constexpr int CONN_SUCCESS = 0;
constexpr int CONN_BAD_REQUEST = 1;
constexpr int CONN_BAD_REPLY = 2;
constexpr int CONN_CLIENT_CLOSED = 3;
constexpr int CONN_SERVER_CLOSED = 4;
constexpr int CONN_CONNECT_FAILED = 5;
constexpr int CONN_CLIENT_READ_ERROR = 6;
constexpr int CONN_CLIENT_WRITE_ERROR = 7;
constexpr int CONN_SERVER_READ_ERROR = 8;
constexpr int CONN_SERVER_WRITE_ERROR = 9;
constexpr int CONN_DNS_FAILED = 10;
// The reply parser's verdict on a backend 500 that is hidden behind our 503.
constexpr int CONN_SERVER_ERROR_HIDDEN = 500;

// Error codes stored in conn::error by the connection code itself.
constexpr int CONN_ERR_REFUSED = 111;     // target is our own loopback or listener
constexpr int CONN_ERR_NO_SOCKET = 24;    // no descriptor for the backend
constexpr int CONN_ERR_DNS = 1;           // the name did not resolve
constexpr int CONN_ERR_CACHE_SHORT = 22;  // a cached item ended early

// A chunk-size line cut by a read is completed in place, in either
// direction; a line this long is no framing a peer sends.
constexpr int CONN_CHUNK_LINE_MAX = 16384;

struct conn {
  // Not owned: the relay hands both back to their modules before it finishes.
  struct cacheditem *cacheditem;
  gzipencoder *gzip;
  int error;
  int clientfd;
  sockaddr_28 clientaddr;
  // Owns one reference on request.buffer and request.cache_key.
  http_request request;
  // Owns one reference on reply.buffer.
  http_reply reply;
  int position;
  http_parse parse;
  int serverfd;
  int webserver_id;
  int retries;
  sockaddr_28 serveraddr;
  sockaddr_28 persistaddr;
  // One reference each, owned by the connection while set.
  buffer *serverread;
  buffer *clientwrite;
  buffer *gzipout;
  buffer *dechunked;
  // Owned record (not pooled) pointing into a cached buffer; holds no reference.
  buffer window;
  // 64-bit so that bodies over 2 GiB relay correctly.
  int64_t bytes_read;
  int64_t bytes_written;
  chunkdecoder chunkstate;
  bool chunked_done;
  bool chunk_encode_reply;
  bool chunk_end_written;
  bool server_closed;
  bool writing_to_client;
  bool reading_from_server;

  // Request bodies that arrive after the head are streamed to the backend.
  // reqchunk tracks the framing of a chunked request body; formcheck examines
  // a form body piece by piece before each piece is forwarded.
  chunkdecoder reqchunk;
  bool reqbody_done;
  // A chunk-size line cut by the end of a read: everything before it has
  // been forwarded, and this buffer, holding the line's first bytes, is the
  // one the next body read goes into. Owned while set.
  buffer *reqbody_carry;
  // Size of the body buffer before the read in flight: the bytes after it
  // are new.
  int reqbody_mark;
  filter_formpost formcheck;
  // Capacity of the buffer being read into while a read is bounded to the
  // rest of a Content-Length body; 0 when not bounded.
  int saved_capacity;
  // The balancer was told about this request's connect and not yet its end.
  bool lb_started;
  // The reply carries no body (HEAD, 1xx, 204, 304).
  bool reply_nobody;
  // The reply head we wrote told the client the connection persists.
  bool client_keepalive;
  // Bytes of our reply head at the front of serverread: the head goes out
  // in one write with the first body piece.
  int head_len;
  // The backend sent more than the reply we relayed: not reusable.
  bool server_dirty;
  // This request went out on the backend connection kept from the last one.
  bool server_reused;
  // Offset in the request buffer just past this request's body; bytes after
  // it are the start of a pipelined next request.
  int64_t reqbody_end;
  // serverread / gzipout hold a chunk begun with chunk_encode_start and not
  // yet ended, so their capacity is lowered until then.
  bool serverread_chunk_open;
  bool gzipout_chunk_open;
  // The same for the backend's chunked reply: a cut size line held back
  // from the piece that went on, put in front of the next read. Owned.
  buffer *serverread_carry;
  // Engine second at which the wait for the backend's "100 Continue" ends;
  // every read of that wait shares it.
  int continue_deadline;
};

const char *conn_status_string(int status);
// True for 127.0.0.1 and ::1 only (the status page's notion of "local").
bool is_localhost(const sockaddr_28 *a);
// True for every address the proxy must never connect to on a client's
// behalf in direct mode: 127.0.0.0/8, 0.0.0.0, ::, ::1, IPv4-mapped loopback.
bool is_loopback_target(const sockaddr_28 *a);
// True when a connect to a would reach one of our own listening sockets: a
// `listen` address and port, or, for a listen on the any-address, one of the
// host's interface addresses with that port. Direct mode refuses such
// targets, or each hop would forward the request to itself again.
bool is_own_listener(const sockaddr_28 *a);
// Resolves the host's own name once for the status page's access test, so
// that no request blocks the event loop on the system resolver, and reads
// the host's interface addresses for is_own_listener. Meant for start-up,
// after the configuration is read; without that call the first test that
// needs either does it.
void conn_init_own_address();
// The status page's access test: loopback, a listen address, or our own.
bool conn_is_own_host(const sockaddr_28 *a);

// Debug lines through the errorlog writer, only while enable_debug is on.
void conn_debug(const conn *c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void conn_debug_bytes(const conn *c, const char *data, int len);
// Tells the balancer once that the connect it was told about is over.
void conn_lb_done(conn *c, int failed);

// Intake (intake.cpp)
void conn_accept_cb(int clientfd, sockaddr_28 clientaddr, void *srv);
void conn_read_request_cb(int fd, void *c, buffer *b, int error, int closed);
void conn_keepalive_read(conn *c);
void conn_close(conn *c);

// The reply-cache key of a parsed request: host, ":port" unless 80, URL.
void conn_make_cache_key(conn *c);

// Dispatch (dispatch.cpp)
void conn_read_request_done(conn *c, int status);

// Upstream exchange (upstream.cpp)
void conn_dnslookup_cb(const unsigned char *addr, void *c, int failed);
void conn_connect_to_server(conn *c);
void conn_connect_cb(int fd, void *c, int error);
void conn_write_request_cb(int fd, void *c, buffer *b, int error);
void conn_read_100continue_cb(int fd, void *c, buffer *b, int error, int closed);
void conn_write_100continue_cb(int fd, void *c, buffer *b, int error);
void conn_read_requestbody_cb(int fd, void *c, buffer *b, int error, int closed);
void conn_read_reply_cb(int fd, void *c, buffer *b, int error, int closed);
// A read into b that takes at most `limit` bytes (the rest of a body whose
// length is known), so bytes of the next message stay in the socket. The
// callback undoes the bound with conn_read_unbound before anything else.
void conn_read_bounded(conn *c, int fd, buffer *b, int64_t limit, sockets_read_fn callback);
void conn_read_unbound(conn *c, buffer *b);

// Reply relay (relay.cpp)
// Length of the shortest prefix of `in` that completes a chunked body when
// decoding from `from` (the body is known to end inside `in`); the decoder
// counts the trailer section, up to its empty line, as part of the body.
int conn_chunked_body_end(const chunkdecoder *from, const buffer *in);
// Where the chunk-size line that a read cut off starts in p[0, n), for a
// piece the decoder gave back with CHUNKED_PARTIAL_LINE: the line holds no
// LF yet and the byte before it is the LF that ended the previous chunk, so
// it starts just after the last LF (at 0 when there is none).
int conn_cut_line_start(const char *p, int n);
// Gives back the capacity that an open chunk hides in serverread and
// gzipout, so that releasing them returns their blocks to the pool.
void conn_close_open_chunks(conn *c);
// Whether a reply head we wrote promises the client that the connection
// persists ("Connection: Keep-Alive" or "Proxy-Connection: Keep-Alive").
bool conn_head_keeps_alive(const buffer *head);
void conn_read_server_reply_done(conn *c, int status);
void conn_write_reply_cb(int fd, void *c, buffer *b, int error);
void conn_read_server_body_cb(int fd, void *c, buffer *b, int error, int closed);
void conn_write_server_body(conn *c, buffer *b);
void conn_write_server_body_cb(int fd, void *c, buffer *b, int error);
void conn_write_gzippedbody_cb(int fd, void *c, buffer *b, int error);
void conn_write_server_reply_done(conn *c, int status);
// The main loop's gzip completion pass.
void conn_check_finished_gzip();
void conn_continue_write_gzippedbody(conn *c);

// Error replies and the status page (errorreply.cpp)
void conn_write_error_reply(conn *c, int code);
void conn_write_error_reply_cb(int fd, void *c, buffer *b, int error);
void conn_write_error_reply_done(conn *c, int status);
void conn_write_cacheurls(conn *c);
void conn_write_cacheurls_cb(int fd, void *urls, buffer *b, int error);
void conn_read_cacheurls(cacheurls *urls, conn *c, buffer *b);
void conn_write_cacheurlsbody_cb(int fd, void *urls, buffer *b, int error);
void conn_write_cacheurls_done(cacheurls *urls, conn *c, int status);
