// Client intake: accepting a client, reading and parsing its request head,
// building the cache key, waiting for the next request on a kept-alive
// connection, and closing.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/assert.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/filter.h"
#include "core/server.h"
#include "balancer/loadbalancer.h"
#include "log/log.h"

namespace {

// A head starts in a 1024-byte pooled buffer and may grow twice.
constexpr int REQUEST_HEAD_MID = 4096;
constexpr int REQUEST_HEAD_MAX = 8192;

// Idle wait for the next request on a kept-alive client; shorter once the
// proxy is busy so that idle clients give way.
constexpr int KEEPALIVE_TIMEOUT = 20;
constexpr int KEEPALIVE_TIMEOUT_BUSY = 4;
constexpr int KEEPALIVE_BUSY_CLIENTS = 99;

// A cache key that fits goes into the 64-byte pool.
constexpr int SMALL_KEY_MAX = 63;
constexpr int PORT_TEXT_ROOM = 7;  // ":" and up to 5 digits, rounded up
constexpr int DEFAULT_PORT = 80;

constexpr std::array<const char *, 11> STATUS_TEXTS = {
    "Success",
    "Bad HTTP Request from client",
    "Bad HTTP Reply from server",
    "Client closed prematurely",
    "Server closed prematurely",
    "Connect failed",
    "Error reading from client",
    "Error writing to client",
    "Error reading from server",
    "Error writing to server",
    "DNS lookup failed",
};

// The host's own first IPv4 address, resolved once: the status page's access
// test must not block the event loop on the system resolver per request.
bool own_address_known = false;
in_addr own_address{};

const in_addr *ipv4_of(const sockaddr_28 *a) {
  return &reinterpret_cast<const sockaddr_in *>(a)->sin_addr;
}

// The host's interface addresses, read once: a listen on the any-address is
// reached through every one of them.
bool own_interfaces_known = false;
std::vector<sockaddr_28> own_interfaces;

void read_own_interfaces() {
  own_interfaces_known = true;
  own_interfaces.clear();
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return;
  for (const ifaddrs *i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    sockaddr_28 a{};
    std::memcpy(&a, i->ifa_addr, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    own_interfaces.push_back(a);
  }
  freeifaddrs(list);
}

// An address as a connect sees it: an IPv4-mapped IPv6 address reaches the
// IPv4 address inside it.
struct plain_address {
  int family;
  unsigned char bytes[16];
  uint16_t port;  // network order
};

plain_address plain(const sockaddr_28 *a) {
  plain_address p{};
  p.family = a->sin6_family;
  if (p.family == AF_INET) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(a);
    std::memcpy(p.bytes, &v4->sin_addr, 4);
    p.port = v4->sin_port;
  } else if (p.family == AF_INET6) {
    p.port = a->sin6_port;
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      p.family = AF_INET;
      std::memcpy(p.bytes, a->sin6_addr.s6_addr + 12, 4);
    } else {
      std::memcpy(p.bytes, &a->sin6_addr, 16);
    }
  }
  return p;
}

bool same_host(const plain_address &a, const plain_address &b) {
  return a.family == b.family && std::memcmp(a.bytes, b.bytes, a.family == AF_INET ? 4 : 16) == 0;
}

bool is_any(const plain_address &a) {
  constexpr unsigned char zero[16] = {};
  return std::memcmp(a.bytes, zero, a.family == AF_INET ? 4 : 16) == 0;
}

// Releases what the record holds except its two descriptors.
void conn_release(conn *c) {
  conn_close_open_chunks(c);
  buffer_unref(c->serverread);
  buffer_unref(c->clientwrite);
  buffer_unref(c->gzipout);
  buffer_unref(c->dechunked);
  c->serverread = c->clientwrite = c->gzipout = c->dechunked = nullptr;
  buffer_unref(c->reqbody_carry);
  buffer_unref(c->serverread_carry);
  c->reqbody_carry = c->serverread_carry = nullptr;
  http_free_request(&c->request);
  http_free_reply(&c->reply);
  filter_formpost_reset(&c->formcheck);
}

}  // namespace

void conn_make_cache_key(conn *c) {
  http_request *r = &c->request;
  int len = r->host_len + r->url_len + (r->port != DEFAULT_PORT ? PORT_TEXT_ROOM : 0);
  bufferpool *pool = len <= SMALL_KEY_MAX && !bufferpool_is_empty(&brondell->smallurlpool)
                         ? &brondell->smallurlpool
                         : &brondell->urlpool;
  buffer *key = buffer_alloc(pool);
  buffer_add(key, r->host, r->host_len);
  if (r->port != DEFAULT_PORT) {
    buffer_add(key, ":", 1);
    buffer_add_int(key, r->port);
  }
  buffer_add(key, r->url, r->url_len);
  r->cache_key = key;
}

const char *conn_status_string(int status) {
  if (status < 0 || status >= static_cast<int>(STATUS_TEXTS.size())) return "";
  return STATUS_TEXTS[status];
}

bool is_localhost(const sockaddr_28 *a) {
  if (a->sin6_family == AF_INET) return ipv4_of(a)->s_addr == htonl(INADDR_LOOPBACK);
  if (a->sin6_family == AF_INET6) return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
  return false;
}

bool is_loopback_target(const sockaddr_28 *a) {
  auto v4_local = [](const unsigned char *b) { return b[0] == 127 || (b[0] | b[1] | b[2] | b[3]) == 0; };
  if (a->sin6_family == AF_INET)
    return v4_local(reinterpret_cast<const unsigned char *>(&ipv4_of(a)->s_addr));
  if (a->sin6_family == AF_INET6) {
    const in6_addr *v6 = &a->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(v6) || IN6_IS_ADDR_UNSPECIFIED(v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(v6) || IN6_IS_ADDR_V4COMPAT(v6)) return v4_local(v6->s6_addr + 12);
    return false;
  }
  // Anything that is neither family is never a reachable target.
  return true;
}

bool is_own_listener(const sockaddr_28 *a) {
  const plain_address target = plain(a);
  if (target.family != AF_INET && target.family != AF_INET6) return false;
  for (int i = 0; i < Config.num_listen; i++) {
    const plain_address l = plain(&Config.listen[i]);
    if (l.port != target.port) continue;
    if (!is_any(l)) {
      if (same_host(l, target)) return true;
      continue;
    }
    // An IPv4 any-address listener takes IPv4 only; an IPv6 one takes both
    // families.
    if (l.family == AF_INET && target.family != AF_INET) continue;
    if (!own_interfaces_known) read_own_interfaces();
    for (const sockaddr_28 &own : own_interfaces)
      if (same_host(plain(&own), target)) return true;
  }
  return false;
}

void conn_init_own_address() {
  read_own_interfaces();
  own_address_known = true;
  own_address.s_addr = 0;
  hostent *h = gethostbyname(Config.hostname);
  if (h && h->h_addrtype == AF_INET && h->h_addr_list[0])
    std::memcpy(&own_address, h->h_addr_list[0], sizeof own_address);
}

bool conn_is_own_host(const sockaddr_28 *a) {
  if (a->sin6_family == AF_INET && ipv4_of(a)->s_addr == htonl(INADDR_LOOPBACK)) return true;
  for (int i = 0; i < Config.num_listen; i++) {
    const sockaddr_28 *l = &Config.listen[i];
    if (l->sin6_family != a->sin6_family) continue;
    if (a->sin6_family == AF_INET && ipv4_of(l)->s_addr == ipv4_of(a)->s_addr) return true;
    if (a->sin6_family == AF_INET6 && std::memcmp(&l->sin6_addr, &a->sin6_addr, sizeof(in6_addr)) == 0)
      return true;
  }
  if (a->sin6_family != AF_INET) return false;
  if (!own_address_known) conn_init_own_address();
  return own_address.s_addr != 0 && own_address.s_addr == ipv4_of(a)->s_addr;
}

void conn_debug(const conn *c, const char *format, ...) {
  if (!Config.enable_debug || !brondell->errorlog) return;
  char text[LOG_MESSAGE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > LOG_MESSAGE_MAX) n = LOG_MESSAGE_MAX;
  errorlog_print(brondell->errorlog, c ? &c->clientaddr : nullptr,
                 text, n);
}

void conn_debug_bytes(const conn *c, const char *data, int len) {
  if (!Config.enable_debug || !brondell->errorlog || !data) return;
  errorlog_print(brondell->errorlog, c ? &c->clientaddr : nullptr,
                 data, len);
}

void conn_accept_cb(int clientfd, sockaddr_28 clientaddr, void *srv) {
  server *s = static_cast<server *>(srv);
  conn *c = &s->conns[clientfd];
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  c->clientfd = clientfd;
  c->clientaddr = clientaddr;
  conn_debug(c, "New client accepted.");
  http_init_request(&c->request, buffer_alloc(&s->requestpool), &c->parse);
  sockets_read(&s->sockets, clientfd, c->request.buffer, conn_read_request_cb, c);
}

void conn_read_request_cb(int fd, void *arg, buffer *b, int error, int closed) {
  conn *c = static_cast<conn *>(arg);
  if (error) {
    c->error = error;
    conn_read_request_done(c, CONN_CLIENT_READ_ERROR);
    return;
  }
  BR_ASSERT_TEXT(b == c->request.buffer, "buffer == conn->request.buffer");

  int ret = http_parse_request(&c->request, &c->parse);
  if (ret == HTTP_PARSE_BAD) {
    conn_read_request_done(c, CONN_BAD_REQUEST);
    return;
  }
  if (ret == HTTP_PARSE_PUT || ret == HTTP_PARSE_SPECIAL) {
    filter_log_parse_result(&c->request, ret, brondell->accesslog, &c->clientaddr);
    conn_read_request_done(c, CONN_BAD_REQUEST);
    return;
  }
  if (ret == HTTP_PARSE_OK) {
    if (filter_check_request(&c->request, &brondell->filterpool, brondell->accesslog, &c->clientaddr) ==
        FILTER_ATTACK) {
      conn_read_request_done(c, CONN_BAD_REQUEST);
      return;
    }
    conn_make_cache_key(c);
    // A chunked body's end is learnt while it is relayed.
    c->reqbody_end = c->request.chunked ? INT64_MAX
                                        : int64_t{c->request.body_start} + c->request.content_length;
    conn_read_request_done(c, CONN_SUCCESS);
    return;
  }

  // The head is not complete yet.
  if (closed) {
    conn_read_request_done(c, CONN_CLIENT_CLOSED);
    return;
  }
  if (b->size == b->capacity) {
    if (b->capacity >= REQUEST_HEAD_MAX) {
      conn_read_request_done(c, CONN_BAD_REQUEST);
      return;
    }
    buffer_grow(b, b->capacity < REQUEST_HEAD_MID ? REQUEST_HEAD_MID : REQUEST_HEAD_MAX);
  }
  sockets_read(&brondell->sockets, fd, b, conn_read_request_cb, c);
}

void conn_keepalive_read(conn *c) {
  buffer *next = buffer_alloc(&brondell->requestpool);
  const buffer *old = c->request.buffer;
  int64_t end = c->reqbody_end;
  if (old && end < old->size) {
    // A pipelined next request; empty lines before it are ignored.
    int from = static_cast<int>(end);
    while (from < old->size && (old->buf[from] == '\r' || old->buf[from] == '\n')) from++;
    if (from < old->size) buffer_add(next, old->buf + from, old->size - from);
  }

  bool keep_backend = c->reply.keepalive && !c->server_closed &&
                      (c->reply.has_content_length || c->reply.chunked) && !c->server_dirty;
  if (c->serverfd && !keep_backend) {
    sockets_close(&brondell->sockets, c->serverfd);
    c->serverfd = 0;
  }

  int clientfd = c->clientfd;
  int serverfd = c->serverfd;
  sockaddr_28 clientaddr = c->clientaddr;
  sockaddr_28 serveraddr = c->serveraddr;
  conn_release(c);
  std::memset(static_cast<void *>(c), 0, sizeof *c);
  c->clientfd = clientfd;
  c->serverfd = serverfd;
  c->clientaddr = clientaddr;
  c->serveraddr = serveraddr;
  c->persistaddr = serveraddr;

  http_init_request(&c->request, next, &c->parse);
  if (next->size > 0) {
    conn_read_request_cb(clientfd, c, next, 0, 0);
    return;
  }
  int timeout = brondell->sockets.num_clients <= KEEPALIVE_BUSY_CLIENTS ? KEEPALIVE_TIMEOUT
                                                                         : KEEPALIVE_TIMEOUT_BUSY;
  sockets_read_timeout(&brondell->sockets, clientfd, next, timeout, conn_read_request_cb, c);
}

void conn_close(conn *c) {
  conn_lb_done(c, 0);
  conn_release(c);
  if (c->serverfd) sockets_close(&brondell->sockets, c->serverfd);
  if (c->clientfd) sockets_close(&brondell->sockets, c->clientfd);
  std::memset(static_cast<void *>(c), 0, sizeof *c);
}

void conn_lb_done(conn *c, int failed) {
  if (!c->lb_started) return;
  c->lb_started = false;
  if (Config.num_webservers > 0 && brondell->loadbalancer)
    loadbalancer_connect_done(brondell->loadbalancer, c->webserver_id, failed);
}
