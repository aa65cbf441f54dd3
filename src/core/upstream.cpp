// Upstream exchange: the DNS answer, connecting (or reusing the kept backend
// connection), writing the rewritten request head with the body bytes that
// came with it, streaming the rest of the request body, "100-continue", and
// reading the backend's reply head. Every outcome goes to
// conn_read_server_reply_done with one status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/assert.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/filter.h"
#include "core/server.h"
#include "http/chunked.h"
#include "net/dns.h"

namespace {

constexpr int CONTINUE_WAIT = 5;       // seconds the backend has to say "100 Continue"
constexpr int PROBE_BYTES = 8;         // one peek at a kept connection
constexpr int REPLY_HEAD_MAX = 4096;   // a reply head moves once into a body buffer
constexpr int CONTINUE_MIN_HEAD = 11;  // more than "HTTP/1.x 1xx"

bool would_block(int e) { return e == EAGAIN || e == EINTR || e == EALREADY || e == EINPROGRESS; }

bool is_any_address(const sockaddr_28 *a) {
  if (a->sin6_family == AF_INET)
    return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
  return a->sin6_family == AF_INET6 && IN6_IS_ADDR_UNSPECIFIED(&a->sin6_addr);
}

// Binds a new backend socket to backendip. The any-address only lets the
// system choose, which it does anyway at connect without reserving a port
// early, so it is not bound.
int bind_backendip(int fd) {
  if (is_any_address(&Config.backendip)) return 0;
  sockaddr_28 local = Config.backendip;
  local.sin6_port = 0;
  socklen_t len = local.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  return bind(fd, reinterpret_cast<const sockaddr *>(&local), len) == 0 ? 0 : errno;
}

constexpr int HTTP_CONTINUE = 100;
constexpr int HTTP_SWITCHING_PROTOCOLS = 101;
bool is_interim(int status) { return status >= 100 && status < 200 && status != HTTP_SWITCHING_PROTOCOLS; }

bool request_has_body(const http_request *r) { return r->content_length != 0 || r->chunked; }

bool request_body_complete(const conn *c) {
  if (c->request.chunked) return c->reqbody_done;
  return c->bytes_written >= c->request.content_length;
}

int form_feed(conn *c, const char *data, int len) {
  return filter_formpost_feed(&c->formcheck, &c->request, data, len, &brondell->filterpool,
                              brondell->accesslog, &c->clientaddr);
}

// The form check refused the body: nothing more reaches the backend.
void refuse_body(conn *c, buffer *b) {
  buffer_unref(b);
  conn_read_request_done(c, CONN_BAD_REQUEST);
}

void read_request_body(conn *c, buffer *b) {
  // A read needs room: a kept size line or a carried piece may fill the
  // buffer exactly.
  if (b->size == b->capacity) buffer_grow(b, 2 * b->capacity);
  c->reqbody_mark = b->size;
  int64_t limit = c->request.chunked ? INT64_MAX : c->request.content_length - c->bytes_written;
  conn_read_bounded(c, c->clientfd, b, limit, conn_read_requestbody_cb);
}

// For a chunked body piece p[0, n) that the decoder gave back because it ends
// inside a size line: takes the complete chunks before that line into the
// decoder's state and keeps the line's bytes in reqbody_carry for the next
// read. Returns how many bytes may be forwarded now. Only the line is held
// back, so a body cut this way on every read keeps its memory bounded.
int hold_cut_line(conn *c, const char *p, int n) {
  const int cut = conn_cut_line_start(p, n);
  if (cut > 0) {
    buffer done{const_cast<char *>(p), cut, cut, 1, nullptr};
    const int ret = chunked_decode(&c->reqchunk, &done, nullptr);
    BR_ASSERT(ret == CHUNKED_CONTINUE);
  }
  BR_ASSERT(c->reqbody_carry == nullptr);
  c->reqbody_carry = buffer_alloc(&brondell->requestpool);
  buffer_add(c->reqbody_carry, p + cut, n - cut);
  return cut;
}

constexpr int NOT_A_STATUS = -1;

// The three status digits at p, or NOT_A_STATUS.
int status_digits(const char *p) {
  int status = 0;
  for (int i = 0; i < 3; i++) {
    if (p[i] < '0' || p[i] > '9') return NOT_A_STATUS;
    status = status * 10 + (p[i] - '0');
  }
  return status;
}

// Offset just past the blank line that ends the first head in p[0, n), or 0
// when no head ends there.
int first_head_end(const char *p, int n) {
  for (int at = 0; at + 1 < n; at++) {
    if (p[at] != '\n') continue;
    if (p[at + 1] == '\n') return at + 2;
    if (at + 2 < n && p[at + 1] == '\r' && p[at + 2] == '\n') return at + 3;
  }
  return 0;
}

// A kept backend connection can close just as a request goes out on it,
// before the probe could see it. A request that is safe to repeat (GET or
// HEAD without a body) is then sent once more on a new connection instead
// of failing; a backend that answers nothing on a fresh connection fails as
// usual.
bool retry_on_fresh_connection(conn *c) {
  const http_request *r = &c->request;
  bool safe = !request_has_body(r) && ((r->method_len == 3 && strncasecmp(r->method, "GET", 3) == 0) ||
                                       (r->method_len == 4 && strncasecmp(r->method, "HEAD", 4) == 0));
  if (!c->server_reused || !safe) return false;
  c->server_reused = false;
  http_free_reply(&c->reply);
  c->server_closed = false;
  sockets_close(&brondell->sockets, c->serverfd);
  c->serverfd = 0;
  conn_debug(c, "Persistent server connection closed, connecting anew");
  conn_connect_to_server(c);
  return true;
}

void read_reply_head(conn *c) {
  c->bytes_written = 0;
  // The reply may have begun behind the backend's "100 Continue".
  if (c->reply.buffer) {
    conn_read_reply_cb(c->serverfd, c, c->reply.buffer, 0, 0);
    return;
  }
  http_init_reply(&c->reply, buffer_alloc(&brondell->bodypool), &c->parse);
  sockets_read(&brondell->sockets, c->serverfd, c->reply.buffer, conn_read_reply_cb, c);
}

// Offset just past the head that starts p[0, n), or 0 while none is complete.
int continue_head_end(const char *p, int n) {
  return n > CONTINUE_MIN_HEAD && std::memcmp(p, "HTTP/1.", 7) == 0 ? first_head_end(p, n) : 0;
}

// One read of the wait for "100 Continue"; it appends to b. Every read of
// the wait shares its deadline, so a backend that sends its answer a few
// bytes at a time gets no more time than one that sends nothing.
void wait_for_continue(conn *c, buffer *b) {
  const int left = c->continue_deadline - brondell->sockets.now;
  if (left < 0 && b->size == 0) {
    read_request_body(c, b);
    return;
  }
  sockets_read_timeout(&brondell->sockets, c->serverfd, b, left < 0 ? 0 : left, conn_read_100continue_cb, c);
}

// Interim heads are on their way to the client: wait on for the go-ahead.
void write_interims_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  if (error) {
    buffer_unref(b);
    c->error = error;
    conn_read_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  buffer_reset(b);
  wait_for_continue(c, b);
}

// The interim heads before the backend's final head have reached the
// client; that head, in reply.buffer, is the reply.
void write_interims_then_reply_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  buffer_unref(b);
  if (error) {
    c->error = error;
    conn_read_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  conn_read_reply_cb(c->serverfd, c, c->reply.buffer, 0, c->server_closed);
}

}  // namespace

void conn_read_bounded(conn *c, int fd, buffer *b, int64_t limit, sockets_read_fn callback) {
  BR_ASSERT(c->saved_capacity == 0 && limit > 0);
  if (limit < b->capacity - b->size) {
    c->saved_capacity = b->capacity;
    b->capacity = b->size + static_cast<int>(limit);
  }
  sockets_read(&brondell->sockets, fd, b, callback, c);
}

void conn_read_unbound(conn *c, buffer *b) {
  if (!c->saved_capacity) return;
  b->capacity = c->saved_capacity;
  c->saved_capacity = 0;
  if (b->size < b->capacity) b->buf[b->size] = 0;
}

void conn_dnslookup_cb(const unsigned char *addr, void *arg, int failed) {
  conn *c = static_cast<conn *>(arg);
  if (failed) {
    c->error = CONN_ERR_DNS;
    conn_read_server_reply_done(c, CONN_DNS_FAILED);
    return;
  }
  std::memset(&c->serveraddr, 0, sizeof c->serveraddr);
  auto *v4 = reinterpret_cast<sockaddr_in *>(&c->serveraddr);
  v4->sin_family = AF_INET;
  std::memcpy(&v4->sin_addr, addr, sizeof v4->sin_addr);
  v4->sin_port = htons(static_cast<uint16_t>(c->request.port));
  if (is_loopback_target(&c->serveraddr) || is_own_listener(&c->serveraddr)) {
    c->error = CONN_ERR_REFUSED;
    conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    return;
  }
  conn_connect_to_server(c);
}

void conn_connect_to_server(conn *c) {
  sockets *s = &brondell->sockets;
  c->error = 0;
  if (c->serverfd) {
    char probe[PROBE_BYTES];
    ssize_t n = recv(c->serverfd, probe, sizeof probe, MSG_DONTWAIT);
    bool idle = n < 0 && would_block(errno);
    if (idle && std::memcmp(&c->serveraddr, &c->persistaddr, sizeof c->serveraddr) == 0) {
      conn_debug(c, "Re-using persistent server connection to %s", sockets_to_string(&c->serveraddr));
      c->server_reused = true;
      conn_connect_cb(c->serverfd, c, 0);
      return;
    }
    sockets_close(s, c->serverfd);
    c->serverfd = 0;
  }

  int fd = sockets_new(s, c->serveraddr.sin6_family);
  if (fd < 0) {
    c->error = CONN_ERR_NO_SOCKET;
    conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    return;
  }
  if (int e = bind_backendip(fd)) {
    sockets_close(s, fd);
    c->error = e;
    conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    return;
  }
  c->serverfd = fd;
  conn_debug(c, "Connecting to server %s", sockets_to_string(&c->serveraddr));
  sockets_connect(s, fd, &c->serveraddr, conn_connect_cb, c);
}

void conn_connect_cb(int fd, void *arg, int error) {
  conn *c = static_cast<conn *>(arg);
  http_request *r = &c->request;
  if (error) {
    c->error = error;
    if (Config.num_webservers == 0 && Config.enable_dns_caching && brondell->sockets.dns)
      dns_remove(brondell->sockets.dns, r->host, r->host_len);
    sockets_close(&brondell->sockets, c->serverfd);
    c->serverfd = 0;
    conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    return;
  }

  c->bytes_written = 0;
  buffer *out = buffer_alloc(&brondell->requestpool);
  http_write_request(r, out, &c->clientaddr);

  // Body bytes that came with the head.
  const buffer *in = r->buffer;
  const char *body = in->buf + r->body_start;
  int avail = in->size - r->body_start;
  int send = 0;
  if (r->chunked && avail > 0) {
    buffer view{const_cast<char *>(body), avail, avail, 1, nullptr};
    chunkdecoder before = c->reqchunk;
    switch (chunked_decode(&c->reqchunk, &view, nullptr)) {
      case CHUNKED_COMPLETE:
        send = conn_chunked_body_end(&before, &view);
        c->reqbody_done = true;
        c->reqbody_end = r->body_start + send;
        break;
      case CHUNKED_CONTINUE:
        send = avail;
        break;
      case CHUNKED_PARTIAL_LINE:
        // The complete chunks go with the head; the cut line waits for
        // the rest of its bytes.
        send = hold_cut_line(c, body, avail);
        break;
      default:
        buffer_unref(out);
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return;
    }
    if (form_feed(c, body, c->reqbody_done ? send : avail) == FILTER_ATTACK) {
      refuse_body(c, out);
      return;
    }
  } else if (r->content_length > 0 && avail > 0) {
    send = avail < r->content_length ? avail : r->content_length;
    if (form_feed(c, body, send) == FILTER_ATTACK) {
      refuse_body(c, out);
      return;
    }
  }
  if (send > 0) {
    c->bytes_written = send;
    buffer_add(out, body, send);
  }
  sockets_write(&brondell->sockets, c->serverfd, out, conn_write_request_cb, c);
}

void conn_write_request_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  if (error) {
    buffer_unref(b);
    if ((error == ECONNRESET || error == EPIPE) && retry_on_fresh_connection(c)) return;
    c->error = error;
    conn_read_server_reply_done(c, CONN_SERVER_WRITE_ERROR);
    return;
  }
  if (request_has_body(&c->request) && !request_body_complete(c)) {
    buffer_reset(b);
    if (c->bytes_written == 0 && c->request.expect_continue && !c->reqbody_carry) {
      conn_debug(c, "Waiting for 100-continue from server");
      c->continue_deadline = brondell->sockets.now + CONTINUE_WAIT;
      wait_for_continue(c, b);
      return;
    }
    if (c->bytes_written == 0) conn_debug(c, "Reading request body from client");
    if (c->reqbody_carry) {
      // The next read completes the cut size line kept there.
      buffer_unref(b);
      b = c->reqbody_carry;
      c->reqbody_carry = nullptr;
    }
    read_request_body(c, b);
    return;
  }
  buffer_unref(b);
  read_reply_head(c);
}

void conn_read_100continue_cb(int fd, void *arg, buffer *b, int error, int closed) {
  conn *c = static_cast<conn *>(arg);
  const char *p = b->buf;
  const int n = b->size;
  // Interim heads other than "100 Continue" (a "103 Early Hints") are passed
  // on in order and are no go-ahead: the wait goes on behind them.
  int at = 0;
  int head_end = 0;
  while ((head_end = continue_head_end(p + at, n - at)) > 0) {
    const int status = status_digits(p + at + 9);
    if (!is_interim(status)) break;
    at += head_end;
    if (status != HTTP_CONTINUE) continue;
    if (at < n) {
      // The reply began in the same read: only the interim heads go to the
      // client now; the rest starts the reply head, read once the body has
      // been sent.
      buffer *rest = buffer_alloc(&brondell->bodypool);
      buffer_add(rest, p + at, n - at);
      http_init_reply(&c->reply, rest, &c->parse);
      b->size = at;
      b->buf[at] = 0;
    }
    conn_debug(c, "Writing 100-continue reply to client");
    sockets_write(&brondell->sockets, c->clientfd, b, conn_write_100continue_cb, c);
    return;
  }
  if (head_end > 0) {
    // The backend answered without waiting for the body: that is its
    // reply. The body the client may still send is never read, so the
    // client connection ends with this reply.
    c->request.keepalive = 0;
    c->bytes_written = 0;
    if (at == 0) {
      http_init_reply(&c->reply, b, &c->parse);
      conn_read_reply_cb(c->serverfd, c, b, 0, closed);
      return;
    }
    buffer *reply = buffer_alloc(&brondell->bodypool);
    buffer_add(reply, p + at, n - at);
    http_init_reply(&c->reply, reply, &c->parse);
    c->server_closed = closed;
    b->size = at;
    b->buf[at] = 0;
    sockets_write(&brondell->sockets, c->clientfd, b, write_interims_then_reply_cb, c);
    return;
  }
  const bool timed_out = error == SOCKETS_ETIMEDOUT;
  const bool not_http = n - at >= 7 && std::memcmp(p + at, "HTTP/1.", 7) != 0;
  if (closed || (error && !timed_out) || not_http) {
    if (!timed_out) c->error = error;
    buffer_unref(b);
    conn_read_server_reply_done(c, CONN_SERVER_READ_ERROR);
    return;
  }
  if (at == n) {
    // Nothing or only whole interim heads: pass those on and wait again;
    // a wait that ran out without an answer lets the body go.
    if (n > 0) {
      sockets_write(&brondell->sockets, c->clientfd, b, write_interims_cb, c);
      return;
    }
    read_request_body(c, b);
    return;
  }
  // A head the backend has begun: read on into the same buffer, within the
  // same deadline, while it has room.
  if (timed_out || b->size == b->capacity) {
    buffer_unref(b);
    conn_read_server_reply_done(c, CONN_SERVER_READ_ERROR);
    return;
  }
  wait_for_continue(c, b);
}

void conn_write_100continue_cb(int fd, void *arg, buffer *b, int error) {
  conn *c = static_cast<conn *>(arg);
  if (error) {
    buffer_unref(b);
    c->error = error;
    conn_read_server_reply_done(c, CONN_CLIENT_WRITE_ERROR);
    return;
  }
  buffer_reset(b);
  read_request_body(c, b);
}

void conn_read_requestbody_cb(int fd, void *arg, buffer *b, int error, int closed) {
  conn *c = static_cast<conn *>(arg);
  conn_read_unbound(c, b);
  if (error) {
    buffer_unref(b);
    c->error = error;
    conn_debug(c, "Closing connection");
    conn_close(c);
    return;
  }
  int fresh = b->size - c->reqbody_mark;
  if (fresh > 0 && form_feed(c, b->buf + c->reqbody_mark, fresh) == FILTER_ATTACK) {
    refuse_body(c, b);
    return;
  }

  if (c->request.chunked) {
    chunkdecoder before = c->reqchunk;
    switch (chunked_decode(&c->reqchunk, b, nullptr)) {
      case CHUNKED_COMPLETE: {
        int end = conn_chunked_body_end(&before, b);
        if (end < b->size) {
          // A pipelined request follows in the same read; its bytes are
          // not the backend's, and the client will send it again after
          // this connection closes.
          b->size = end;
          b->buf[end] = 0;
          c->request.keepalive = 0;
        }
        c->reqbody_done = true;
        break;
      }
      case CHUNKED_CONTINUE:
        break;
      case CHUNKED_PARTIAL_LINE: {
        if (closed) break;
        if (conn_cut_line_start(b->buf, b->size) == 0) {
          // The buffer is one size line so far: read on for its end.
          if (b->size == b->capacity && b->capacity >= CONN_CHUNK_LINE_MAX) {
            buffer_unref(b);
            conn_read_request_done(c, CONN_BAD_REQUEST);
            return;
          }
          read_request_body(c, b);
          return;
        }
        b->size = hold_cut_line(c, b->buf, b->size);
        b->buf[b->size] = 0;
        break;
      }
      default:
        buffer_unref(b);
        conn_read_request_done(c, CONN_BAD_REQUEST);
        return;
    }
  }

  if (closed && !(c->request.chunked ? c->reqbody_done : c->bytes_written + b->size >= c->request.content_length)) {
    buffer_unref(b);
    c->error = 0;
    conn_debug(c, "Closing connection");
    conn_close(c);
    return;
  }
  c->bytes_written += b->size;
  sockets_write(&brondell->sockets, c->serverfd, b, conn_write_request_cb, c);
}

void conn_read_reply_cb(int fd, void *arg, buffer *b, int error, int closed) {
  conn *c = static_cast<conn *>(arg);
  bool dropped = closed || error == ECONNRESET || error == EPIPE;
  if (dropped && b->size == 0 && retry_on_fresh_connection(c)) return;
  if (error) {
    c->error = error;
    conn_read_server_reply_done(c, CONN_SERVER_READ_ERROR);
    return;
  }
  c->server_closed = closed;
  BR_ASSERT_TEXT(b == c->reply.buffer, "buffer == conn->reply.buffer");

  switch (http_parse_reply(&c->reply, &c->parse)) {
    case HTTP_PARSE_STATUS500:
      conn_read_server_reply_done(c, CONN_SERVER_ERROR_HIDDEN);
      return;
    case HTTP_PARSE_BAD:
      conn_read_server_reply_done(c, CONN_BAD_REPLY);
      return;
    case HTTP_PARSE_OK:
      if (is_interim(c->reply.status)) {
        // An interim head (a late "100 Continue", "103 Early Hints") is not
        // the reply: drop it and read the head that follows.
        int rest = b->size - c->reply.body_start;
        std::memmove(b->buf, b->buf + c->reply.body_start, rest);
        b->size = rest;
        if (rest < b->capacity) b->buf[rest] = 0;
        http_init_reply(&c->reply, b, &c->parse);
        conn_read_reply_cb(fd, c, b, 0, closed);
        return;
      }
      if (c->reply.chunked) {
        chunked_init(&c->chunkstate);
        c->chunked_done = false;
      }
      conn_read_server_reply_done(c, CONN_SUCCESS);
      return;
    default:
      break;
  }

  if (closed) {
    conn_read_server_reply_done(c, b->size > 0 ? CONN_BAD_REPLY : CONN_SERVER_CLOSED);
    return;
  }
  if (b->size == b->capacity) {
    // Heads are read into a body buffer from the start, so a head and a
    // small body arrive in one read; a smaller buffer (the one that waited
    // for "100 Continue") moves into one once.
    if (b->capacity >= REPLY_HEAD_MAX) {
      conn_read_server_reply_done(c, CONN_BAD_REPLY);
      return;
    }
    buffer *bigger = buffer_alloc(&brondell->bodypool);
    buffer_add(bigger, b->buf, b->size);
    c->reply.buffer = bigger;
    buffer_unref(b);
    b = bigger;
  }
  sockets_read(&brondell->sockets, c->serverfd, b, conn_read_reply_cb, c);
}
