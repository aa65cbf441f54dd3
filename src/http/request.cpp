// Request parser: scans the head incrementally across reads, then reads the
// request line, indexes the headers and takes every per-request decision.
// It also refuses the framings that a backend might read differently from
// us, so that nobody smuggles a second request past the filters. Policy
// (methods, URL checks, the host that direct mode needs) is the caller's: the
// parser only records the facts it rests on.

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <climits>
#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"
#include "http/http.h"
#include "http/http_internal.h"

namespace {

constexpr int MAX_PORT = 65535;
constexpr char ROOT_URL[] = "/";
constexpr char SESSION_COOKIE[] = "brondell=";
constexpr char FORM_URLENCODED[] = "application/x-www-form-urlencoded";
constexpr char FORM_MULTIPART[] = "multipart/form-data";
constexpr std::string_view JSON_SUBTYPE = "json";  // application/json, and the +json types

struct method_name {
  std::string_view text;
  http_method id;
};
constexpr method_name METHOD_NAMES[] = {
    {"GET", http_method::get},     {"HEAD", http_method::head},       {"POST", http_method::post},
    {"PUT", http_method::put},     {"OPTIONS", http_method::options}, {"DELETE", http_method::delete_},
    {"TRACE", http_method::trace}, {"CONNECT", http_method::connect}, {"PATCH", http_method::patch},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

bool equal_nocase(const char *a, const char *b, int n) {
  for (int i = 0; i < n; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Exact and case-sensitive: "get" is a method of its own to a backend.
http_method method_of(std::string_view m) {
  for (const method_name &n : METHOD_NAMES)
    if (n.text == m) return n.id;
  return http_method::other;
}

int skip_spaces(const char *s, int from, int end) {
  while (from < end && s[from] == ' ') from++;
  return from;
}

int find_byte(const char *s, int from, int end, char c) {
  if (from >= end) return -1;
  const char *hit = (const char *)memchr(s + from, c, (size_t)(end - from));
  return hit ? (int)(hit - s) : -1;
}

// A port after ':' must be a decimal number from 1 to 65535 and nothing
// else; anything more would reach the connect code truncated to some other
// port, or a backend as another authority. Result: the port, 0 when the text
// is empty or reads as 0, -1 to refuse.
int read_port(const char *s, int from, int end) {
  int port = 0;
  for (int i = from; i < end; i++) {
    if (!is_digit(s[i])) return -1;
    port = port * 10 + (s[i] - '0');
    if (port > MAX_PORT) return -1;
  }
  return port;
}

// A host is a name of letters, digits, '-', '.' and '_', or an IPv6 literal
// in brackets. Anything else (user info, a query, white space, control or
// non-ASCII bytes) could name another target to a backend or a resolver than
// the one the balancer and the filters saw.
bool host_ok(const char *h, int len) {
  if (h[0] != '[') return http_all_of(h, len, HTTP_CHAR_HOST);
  return len > 2 && h[len - 1] == ']' && memchr(h + 1, ':', (size_t)(len - 2)) != nullptr &&
         http_all_of(h + 1, len - 2, HTTP_CHAR_IPV6);
}

// Content-Length must be one plain decimal number that fits; repeated
// headers must agree. Result: the length, or -1 to refuse the request.
int read_content_length(const http_header *h, int count) {
  int length = 0;
  bool seen = false;
  for (int i = 0; i < count; i++) {
    if (h[i].id != HEADER_CONTENT_LENGTH) continue;
    std::string_view v = http_trim_ows({h[i].value, (size_t)h[i].value_len});
    if (v.empty()) return -1;
    int64_t n = 0;
    for (char c : v) {
      if (!is_digit(c)) return -1;
      n = n * 10 + (c - '0');
      if (n > INT_MAX) return -1;
    }
    if (seen && n != length) return -1;
    length = (int)n;
    seen = true;
  }
  return length;
}

// Only a single "chunked" coding is relayed; any other coding or list would
// leave the body's end to the backend's reading of it.
int read_transfer_encoding(const http_header *h, int count) {
  int found = 0;
  for (int i = 0; i < count; i++) {
    if (h[i].id != HEADER_TRANSFER_ENCODING) continue;
    std::string_view v = http_trim_ows({h[i].value, (size_t)h[i].value_len});
    if (found || v.size() != 7 || !equal_nocase(v.data(), "chunked", 7)) return -1;
    found = 1;
  }
  return found;
}

// A tab or other control byte inside the method or URL would let a backend
// that splits on any white space see another URL than the filters saw.
bool has_control_byte(const char *s, int len) {
  int i = 0;
#ifdef __SSE2__
  const __m128i space = _mm_set1_epi8(' '), del = _mm_set1_epi8(0x7f);
  for (; i + 16 <= len; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(block, space), space);  // bytes up to ' '
    if (_mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(block, del))) != 0) return true;
  }
#endif
  for (; i < len; i++)
    if ((unsigned char)s[i] <= ' ' || s[i] == 0x7f) return true;
  return false;
}

http_parse_result parse_request_line(http_request *r, const char *buf, int end) {
  int s = skip_spaces(buf, 0, end);
  if (s == end) return http_parse_result::bad;
  int sp = find_byte(buf, s, end, ' ');
  if (sp < 0) return http_parse_result::bad;
  r->method = buf + s;
  r->method_len = sp - s;
  r->method_id = method_of({r->method, (size_t)r->method_len});
  int u = skip_spaces(buf, sp, end);
  if (u == end) return http_parse_result::bad;

  r->port = HTTP_DEFAULT_PORT;
  int path = u;
  const bool absolute = end - u >= 7 && memcmp(buf + u, "http://", 7) == 0;
  if (absolute) {
    int g = u + 7;
    int hostend = g;
    while (hostend < end && buf[hostend] != '/' && buf[hostend] != '?' && buf[hostend] != ' ') hostend++;
    if (hostend == end) return http_parse_result::bad;
    int colon_from = g;
    if (buf[g] == '[') {
      int close = find_byte(buf, g, hostend, ']');
      if (close < 0) return http_parse_result::bad;
      colon_from = close + 1;
    }
    int colon = find_byte(buf, colon_from, hostend, ':');
    r->host = buf + g;
    if (colon >= 0) {
      int port = read_port(buf, colon + 1, hostend);
      if (port <= 0) return http_parse_result::bad;
      r->port = port;
      r->host_len = colon - g;
    } else {
      r->host_len = hostend - g;
    }
    // An empty authority names nothing; the Host header must not stand in.
    if (r->host_len == 0) return http_parse_result::bad;
    path = hostend;
  }

  int version;
  // A query straight after an absolute URL's host is the URL as it is: the
  // filters see it whole, and the request writer adds the "/" that the
  // request line needs.
  if (buf[path] == '/' || (absolute && buf[path] == '?')) {
    int urlend = find_byte(buf, path, end, ' ');
    if (urlend < 0) return http_parse_result::bad;
    r->url = buf + path;
    r->url_len = urlend - path;
    version = urlend;
  } else {
    r->url = ROOT_URL;
    r->url_len = 1;
    version = path;
  }
  version = skip_spaces(buf, version, end);
  if (end - version < 8 || !equal_nocase(buf + version, "http/1.", 7)) return http_parse_result::bad;
  if (buf[version + 7] == '1')
    r->http11 = 1;
  else if (buf[version + 7] != '0')
    return http_parse_result::bad;
  if (has_control_byte(r->method, r->method_len) || has_control_byte(r->url, r->url_len))
    return http_parse_result::bad;
  return http_parse_result::ok;
}

bool request_cacheable(const http_request *r, const http_header_lookup &h) {
  if (r->method_len != 3 || !equal_nocase(r->method, "GET", 3)) return false;
  if (h.has(HEADER_AUTHORIZATION) || h.has(HEADER_IF_MODIFIED_SINCE) || h.has(HEADER_IF_RANGE)) return false;
  if (http_contains(h.get(HEADER_PRAGMA), "no-cache")) return false;
  std::string_view cc = h.get(HEADER_CACHE_CONTROL);
  return !http_contains(cc, "no-cache") && !http_contains(cc, "no-store") && !http_contains(cc, "max-age=0");
}

int session_from_cookies(const http_header *h, int count) {
  for (int i = 0; i < count; i++) {
    if (h[i].id != HEADER_COOKIE) continue;
    int at = findstring(h[i].value, 0, h[i].value_len, SESSION_COOKIE);
    if (at < 0) continue;
    int from = at + (int)sizeof(SESSION_COOKIE) - 1;
    int n = 0;
    for (int k = from; k < h[i].value_len && is_digit(h[i].value[k]); k++) {
      int d = h[i].value[k] - '0';
      if (n > (INT_MAX - d) / 10) break;
      n = n * 10 + d;
    }
    return n;
  }
  return 0;
}

// "bytes=START-END" or "bytes=START-": anything else (a suffix range, a
// malformed or reversed pair) is ignored and the whole reply sent.
void read_byte_range(http_request *r, std::string_view v) {
  const char *s = v.data();
  int end = (int)v.size();
  int i = skip_spaces(s, 0, end);
  int64_t start = 0, last = 0;
  int digits = 0;
  for (; i < end && is_digit(s[i]); i++, digits++) {
    start = start * 10 + (s[i] - '0');
    if (start > INT_MAX) return;
  }
  i = skip_spaces(s, i, end);
  if (digits == 0 || i == end || s[i] != '-') return;
  i = skip_spaces(s, i + 1, end);
  digits = 0;
  for (; i < end && is_digit(s[i]); i++, digits++) {
    last = last * 10 + (s[i] - '0');
    if (last > INT_MAX) return;
  }
  if (skip_spaces(s, i, end) != end) return;
  // An end of 0 means "to the last byte", so "0-0" cannot be told apart.
  if (digits > 0 && (start > last || last == 0)) return;
  r->range = 1;
  r->range_start = (int)start;
  r->range_end = (int)last;
}

void read_range(http_request *r, std::string_view v) {
  if (v.empty() || memchr(v.data(), ',', v.size()) != nullptr) return;
  if (v.size() >= 6 && equal_nocase(v.data(), "bytes=", 6)) {
    read_byte_range(r, v.substr(6));
    return;
  }
  // A unit we do not serve.
  if (!is_digit(v[0]) && v[0] != '-' && v[0] != ' ') return;

  const char *s = v.data();
  int end = (int)v.size();
  r->range = 1;
  int dash = find_byte(s, 0, end, '-');
  if (dash <= 0) return;
  r->range_start = http_read_number(s, 0, end);
  if (r->range_start < 0) {
    r->range = 0;
    r->range_start = 0;
    return;
  }
  int e = skip_spaces(s, dash + 1, end);
  if (e < end) {
    r->range_end = http_read_number(s, e, end);
    if (r->range_start >= r->range_end) r->range = 0;
  }
}

// Result: ok, or bad for a port that cannot be or an unclosed IPv6 literal.
http_parse_result read_host_header(http_request *r, std::string_view v) {
  v = http_trim_ows(v);
  if (v.empty()) return http_parse_result::ok;
  const char *s = v.data();
  int end = (int)v.size();
  int colon_from = 0;
  if (s[0] == '[') {
    int close = find_byte(s, 0, end, ']');
    if (close < 0) return http_parse_result::bad;
    colon_from = close + 1;
  }
  int colon = find_byte(s, colon_from, end, ':');
  int port = HTTP_DEFAULT_PORT;
  int len = end;
  if (colon >= 0) {
    int n = read_port(s, colon + 1, end);
    if (n < 0) return http_parse_result::bad;
    if (n > 0) port = n;
    len = colon;
  }
  if (len > 0) {
    r->host = s;
    r->host_len = len;
    r->port = port;
  }
  return http_parse_result::ok;
}

// Repeated headers of this id must all say the same, or the first (which we
// act on) and the last (which a backend may act on) could differ.
bool values_agree(const http_header *h, int count, int id) {
  std::string_view first;
  bool seen = false;
  for (int i = 0; i < count; i++) {
    if (h[i].id != id) continue;
    std::string_view v = http_trim_ows({h[i].value, (size_t)h[i].value_len});
    if (seen && v != first) return false;
    first = v;
    seen = true;
  }
  return true;
}

http_parse_result fail(http_parse *p) {
  p->state = HTTP_STATE_COMPLETE;
  return http_parse_result::bad;
}

// The media type decides, before any parameter: a JSON type is one whose
// subtype is "json" or ends in "+json". A type that names the form types
// anywhere is read as they are, so that no spelling of it goes unread.
http_body_type read_body_type(std::string_view type) {
  if (type.empty()) return http_body_type::urlencoded;
  if (http_contains(type, FORM_MULTIPART)) return http_body_type::multipart;
  std::string_view media = type.substr(0, type.find(';'));
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (media.size() >= JSON_SUBTYPE.size() &&
      equal_nocase(media.data() + media.size() - JSON_SUBTYPE.size(), JSON_SUBTYPE.data(),
                   static_cast<int>(JSON_SUBTYPE.size()))) {
    const char before = media.size() > JSON_SUBTYPE.size() ? media[media.size() - JSON_SUBTYPE.size() - 1] : 0;
    if (before == '/' || before == '+') return http_body_type::json;
  }
  if (http_contains(type, FORM_URLENCODED)) return http_body_type::urlencoded;
  return http_body_type::other;
}

// Every Connection line counts: a backend reads them all.
bool connection_names_upgrade(const http_header *headers, int n) {
  for (int i = 0; i < n; i++)
    if (headers[i].id == HEADER_CONNECTION &&
        http_lists_token({headers[i].value, static_cast<size_t>(headers[i].value_len)}, "upgrade"))
      return true;
  return false;
}

}  // namespace

http_parse_result http_parse_request(http_request *r, http_parse *p) {
  BR_ASSERT_TEXT(r->buffer != nullptr, "request->buffer != ((void *)0)");
  BR_ASSERT_TEXT(p->state == HTTP_STATE_SCANNING, "parse->state == 3");
  const char *buf = r->buffer->buf;
  // A NUL, or a carriage return not followed by a line feed, would let two
  // parsers disagree on where a line ends: the scan refuses both.
  http_parse_result scan = http_scan_head(p, buf, r->buffer->size, &r->body_start, true);
  if (scan != http_parse_result::ok) return scan;
  r->headers_start = p->lines[0] + 1;
  if (parse_request_line(r, buf, p->lines[0]) != http_parse_result::ok) return fail(p);

  bool bad_line;
  r->num_headers = (int8_t)http_index_headers(buf, p, r->headers, HTTP_REQUEST_MAX_HEADERS, &bad_line);
  // A name with any byte outside the token set (white space, a folded line,
  // a control byte) is id 0 to us but may be a known header to a backend
  // that trims or ignores such bytes; a line without a colon may be joined
  // to the header before it, or skipped, by a backend.
  if (bad_line) return fail(p);
  const http_header_lookup h(r->headers, r->num_headers);
  int n = r->num_headers;
  // We route and filter by the first Host; a backend may take another.
  if (h.count[HEADER_HOST] > 1) return fail(p);
  int length = h.has(HEADER_CONTENT_LENGTH) ? read_content_length(r->headers, n) : 0;
  int chunked = h.has(HEADER_TRANSFER_ENCODING) ? read_transfer_encoding(r->headers, n) : 0;
  if (length < 0 || chunked < 0) return fail(p);
  if (chunked && h.has(HEADER_CONTENT_LENGTH)) return fail(p);
  // An HTTP/1.0 backend need not know chunked coding and would read the
  // chunks as the next request.
  if (chunked && !r->http11) return fail(p);
  r->content_length = length;
  r->chunked = (uint8_t)chunked;
  // Form-post detection reads the first Content-Type; a backend may read
  // the last.
  if (h.count[HEADER_CONTENT_TYPE] > 1 && !values_agree(r->headers, n, HEADER_CONTENT_TYPE)) return fail(p);

  r->cacheable = request_cacheable(r, h);
  r->keepalive = (uint8_t)http_can_keepalive(r->headers, n, r->http11);
  r->accept_gzip = http_contains(h.get(HEADER_ACCEPT_ENCODING), "gzip");
  if (h.has(HEADER_COOKIE)) r->session_id = session_from_cookies(r->headers, n);
  r->proxy_connection = !h.get(HEADER_PROXY_CONNECTION).empty();
  r->expect_continue = http_contains(h.get(HEADER_EXPECT), "100-continue");
  if (r->http11 && h.has(HEADER_UPGRADE) && connection_names_upgrade(r->headers, n)) {
    r->upgrade = 1;
    // Only an offer of WebSocket alone: with another protocol beside it the
    // backend could pick that one.
    const std::string_view offer = h.get(HEADER_UPGRADE);
    r->upgrade_websocket = h.count[HEADER_UPGRADE] == 1 && http_lists_token(offer, "websocket") &&
                           offer.find(',') == std::string_view::npos;
  }
  // What comes back is a connection, not a reply to keep.
  if (r->upgrade) r->cacheable = 0;
  read_range(r, h.get(HEADER_RANGE));
  if (r->host_len == 0 && read_host_header(r, h.get(HEADER_HOST)) != http_parse_result::ok) return fail(p);
  if (r->host_len > 0) {
    if (!host_ok(r->host, r->host_len)) return fail(p);
    if (r->host[0] == '[') {
      r->host++;
      r->host_len -= 2;
    }
  }

  // The form check reads the body by its type; whether it runs is the
  // filters' decision.
  r->body_type = read_body_type(h.get(HEADER_CONTENT_TYPE));

  p->state = HTTP_STATE_PARSED;
  return http_parse_result::ok;
}

static int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int urldecode(char *s, int len) {
  int out = 0;
  for (int i = 0; i < len; i++) {
    char c = s[i];
    if (c == '+') {
      s[out++] = ' ';
      continue;
    }
    if (c != '%' || len - i - 1 < 2) {
      s[out++] = c;
      continue;
    }
    int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
    if (hi >= 0 && lo >= 0) {
      s[out++] = (char)(hi * 16 + lo);
      i += 2;
      continue;
    }
    if (s[i + 1] == 'u' || s[i + 1] == 'U') {
      // %u00XX: the byte of the last two digits; other %u forms stay.
      if (len - i - 1 >= 5 && s[i + 2] == '0' && s[i + 3] == '0') {
        hi = hexval(s[i + 4]);
        lo = hexval(s[i + 5]);
        if (hi >= 0 && lo >= 0) {
          s[out++] = (char)(hi * 16 + lo);
          i += 5;
          continue;
        }
      }
      s[out++] = c;
      continue;
    }
    // A '%' that starts no escape is dropped.
  }
  s[out] = 0;
  return out;
}
