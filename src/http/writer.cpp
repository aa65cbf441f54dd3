// Message writers: both heads are rebuilt from the header index, so that
// hop-by-hop headers are dropped and the proxy's own connection decision and
// additions go out in a fixed order.

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/assert.h"
#include "base/buffer.h"
#include "http/http.h"
#include "http/http_internal.h"

namespace {

constexpr int VERSION_DIGIT = 7;  // the x of "HTTP/1.x"

// A head is dozens of short pieces: while they fit, each is a plain copy
// (of a known length for the literals), not a call that checks and grows.
inline bool fits(const buffer *out, size_t n) { return n < static_cast<size_t>(out->capacity - out->size); }

inline void add(buffer *out, std::string_view s) {
  if (!fits(out, s.size())) {
    buffer_add(out, s.data(), (int)s.size());
    return;
  }
  std::memcpy(out->buf + out->size, s.data(), s.size());
  out->size += (int)s.size();
  out->buf[out->size] = 0;
}

// Decimal digits of v at the end of `end`, returning where they start:
// every head carries a few numbers, and printf's machinery costs more than
// the rest of the head.
char *decimal(uint64_t v, char *end) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

void add_number(buffer *out, int64_t n) {
  char digits[24];
  char *end = digits + sizeof digits;
  const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  char *p = decimal(magnitude, end);
  if (n < 0) *--p = '-';
  buffer_add(out, p, static_cast<int>(end - p));
}

void add_header(buffer *out, const http_header &h) {
  const size_t n = static_cast<size_t>(h.name_len) + static_cast<size_t>(h.value_len) + 4;
  if (!fits(out, n)) {
    buffer_add(out, h.name, h.name_len);
    add(out, ": ");
    buffer_add(out, h.value, h.value_len);
    add(out, "\r\n");
    return;
  }
  char *p = out->buf + out->size;
  std::memcpy(p, h.name, static_cast<size_t>(h.name_len));
  p += h.name_len;
  *p++ = ':';
  *p++ = ' ';
  std::memcpy(p, h.value, static_cast<size_t>(h.value_len));
  p += h.value_len;
  *p++ = '\r';
  *p++ = '\n';
  out->size += (int)n;
  out->buf[out->size] = 0;
}

void add_client_address(buffer *out, const sockaddr_in6 *client) {
  char text[INET6_ADDRSTRLEN + 2];
  if (client->sin6_family == AF_INET) {
    const unsigned char *a = (const unsigned char *)&reinterpret_cast<const sockaddr_in *>(client)->sin_addr;
    char *p = text;
    for (int i = 0; i < 4; i++) {
      char digits[3];
      char *end = digits + sizeof digits;
      char *d = decimal(a[i], end);
      if (i > 0) *p++ = '.';
      while (d < end) *p++ = *d++;
    }
    *p++ = '\r';
    *p++ = '\n';
    *p = 0;
  } else {
    if (inet_ntop(AF_INET6, &client->sin6_addr, text, INET6_ADDRSTRLEN) == nullptr) text[0] = 0;
    strcat(text, "\r\n");
  }
  add(out, text);
}

bool request_header_dropped(int id) {
  return id == HEADER_CONNECTION || id == HEADER_PROXY_CONNECTION || id == HEADER_CACHE_CONTROL ||
         id == HEADER_HOST || id == HEADER_X_REQUEST_ID;
}

bool is_ws_extensions(const http_header &h) {
  constexpr std::string_view NAME = "Sec-WebSocket-Extensions";
  return h.name_len == static_cast<int>(NAME.size()) && strncasecmp(h.name, NAME.data(), NAME.size()) == 0;
}

bool reply_header_dropped(int id, const http_reply *rep, bool from_cache, bool chunked, bool range) {
  switch (id) {
    case HEADER_CONNECTION:
    case HEADER_PROXY_CONNECTION:
      return true;
    case HEADER_SET_COOKIE:
      return from_cache;
    case HEADER_CONTENT_ENCODING:
      return rep->gzipped;
    case HEADER_CONTENT_LENGTH:
      // A range is framed by its own length, written below; a transfer-coded
      // body by its coding alone.
      return rep->gzipped || range || rep->chunked || rep->transfer_coded;
    case HEADER_TRANSFER_ENCODING:
      return rep->gzipped || chunked;
    default:
      return false;
  }
}

// A cached range goes out as "206" with the length of the range and the
// standard Content-Range; an end past the stored body is cut to its last
// byte, which is all the cached body can send.
void add_range(buffer *out, int status_len, const http_reply *rep, const http_request *req) {
  int at = findstring(out->buf, 0, status_len, "200");
  if (at > 0) out->buf[at + 2] = '6';
  int64_t total = rep->content_length;
  int64_t start = req->range_start;
  int64_t last = req->range_end;
  if (total > 0 && last >= total) last = total - 1;
  int64_t length = last >= start ? last - start + 1 : 0;
  add(out, "Content-Length: ");
  add_number(out, length);
  add(out, "\r\nContent-Range: bytes ");
  add_number(out, start);
  add(out, "-");
  add_number(out, last);
  add(out, "/");
  add_number(out, total);
  add(out, "\r\n");
}

}  // namespace

bool http_cached_range_applies(const http_reply *rep, const http_request *req) {
  return req->range && (int64_t)req->range_start < (int64_t)rep->content_length;
}

void http_write_request(const http_request *r, buffer *out, const sockaddr_in6 *client,
                        std::string_view request_id) {
  buffer_add(out, r->method, r->method_len);
  // The parser leaves a query that followed an absolute URL's host as it is.
  add(out, r->url[0] == '?' ? " /" : " ");
  buffer_add(out, r->url, r->url_len);
  add(out, r->http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  for (int i = 0; i < r->num_headers; i++) {
    const http_header &h = r->headers[i];
    if (request_header_dropped(h.id) || (h.id == HEADER_UPGRADE && !r->upgrade) ||
        (h.id == HEADER_X_FORWARDED_PROTO && r->via_tls))
      continue;
    if (r->drop_ws_extensions && is_ws_extensions(h)) continue;
    add_header(out, h);
  }
  if (r->upgrade)
    add(out, "Connection: Upgrade\r\n");
  else
    add(out, r->keepalive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
  if (r->host_len > 0) {
    add(out, "Host: ");
    // An IPv6 literal needs its brackets back to carry a port or be a Host.
    bool ipv6 = memchr(r->host, ':', (size_t)r->host_len) != nullptr;
    if (ipv6) add(out, "[");
    buffer_add(out, r->host, r->host_len);
    if (ipv6) add(out, "]");
    if (r->port != HTTP_DEFAULT_PORT && HttpSettings.direct) {
      add(out, ":");
      add_number(out, r->port);
    }
    add(out, "\r\n");
  }
  if (r->cacheable) add(out, "Cache-Control: max-age=25200\r\n");
  if (!request_id.empty()) {
    add(out, "X-Request-Id: ");
    add(out, request_id);
    add(out, "\r\n");
  }
  if (r->via_tls) add(out, "X-Forwarded-Proto: https\r\n");
  add(out, "X-Forwarded-For: ");
  add_client_address(out, client);
  add(out, "\r\n");
}

bool http_write_reply(const http_reply *rep, const http_request *req, buffer *out, bool from_cache,
                      bool chunked, int session_id) {
  BR_ASSERT(out->size == 0);
  const char *status = rep->buffer->buf;
  int status_len = rep->headers_start;
  // The version digit must land at its place even when the backend
  // indented its status line.
  while (status_len > 0 && *status == ' ') {
    status++;
    status_len--;
  }
  buffer_add(out, status, status_len);
  if (out->size > VERSION_DIGIT) out->buf[VERSION_DIGIT] = '1';

  bool range = from_cache && http_cached_range_applies(rep, req);
  bool length_sent = false;  // equal Content-Length lines are one length: the first goes out
  for (int i = 0; i < rep->num_headers; i++) {
    const http_header &h = rep->headers[i];
    if (reply_header_dropped(h.id, rep, from_cache, chunked, range)) continue;
    if (h.id == HEADER_CONTENT_LENGTH && std::exchange(length_sent, true)) continue;
    add_header(out, h);
  }

  // The switch the client asked for: both connections now carry the new
  // protocol, and the Upgrade line went out with the backend's headers.
  if (rep->status == HTTP_STATUS_SWITCHING_PROTOCOLS && req->upgrade) {
    add(out, "Connection: Upgrade\r\n\r\n");
    return false;
  }
  add(out, req->proxy_connection ? "Proxy-Connection: " : "Connection: ");
  // A body the proxy chunk-encodes itself is delimited too, so such a reply
  // need not cost the client its connection; a compressed body is framed
  // only when the proxy chunk-encodes it.
  // A stored compressed copy is framed by its stored length.
  const bool framed =
      rep->gzipped ? chunked || from_cache : rep->has_content_length || rep->chunked || chunked;
  const bool persist = req->keepalive && framed;
  add(out, persist ? "Keep-Alive\r\n" : "Close\r\n");
  // Vary names the request header the choice depends on: a shared cache in
  // front of us must not hand the compressed body to a client that never
  // asked for it.
  if (rep->gzipped) add(out, "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n");
  if (chunked) add(out, "Transfer-Encoding: chunked\r\n");
  if (range) {
    add_range(out, status_len, rep, req);
  } else if (from_cache && rep->gzipped) {
    // The backend's length was the plain body's; the stored copy is the
    // compressed one, and the client must know where it ends.
    add(out, "Content-Length: ");
    add_number(out, rep->content_length);
    add(out, "\r\n");
  }
  if (HttpSettings.direct) {
    add(out, "Via: 1.1 ");
    add(out, HttpSettings.hostname);
    add(out, " (brondell/");
    add(out, BRONDELL_VERSION);
    add(out, ")\r\n");
  }
  if (from_cache) add(out, "X-Cache: HIT\r\n");
  if (HttpSettings.sessions && session_id != 0) {
    add(out, "Set-Cookie: brondell=");
    add_number(out, session_id);
    // Path=/: a client that came in under /a/ keeps its backend elsewhere.
    add(out, "; Path=/; HttpOnly; SameSite=Lax\r\n");
  }
  add(out, "\r\n");
  return persist;
}
