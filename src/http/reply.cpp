// Reply parser: the status line, the facts the relay needs, and the two
// decisions taken once per reply: may it be cached (and until when), and may
// we gzip it. It also finds the framings a client could read another way
// than we do (http_parse_result::bad_framing): such a reply reaches no
// client.

#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"
#include "http/currenttime.h"
#include "http/date.h"
#include "http/http.h"
#include "http/http_internal.h"

namespace {

constexpr int MAX_STATUS = 700;
constexpr uint32_t NEVER_COMPRESS_UP_TO = 1024;  // bytes
constexpr int MIN_CACHE_LIFETIME = 3600;         // seconds
// All ones never was a length the relay counts with.
constexpr int64_t MAX_CONTENT_LENGTH = int64_t{UINT32_MAX} - 1;
constexpr std::string_view CHUNKED = "chunked";

constexpr const char *COMPRESSIBLE_TYPES[] = {
    "text/", "application/x-javascript", "application/javascript", "application/pdf", "application/msword",
};

// The number right after `key` decides; other directives allow.
int directive_allows(std::string_view cc, const char *key) {
  int at = findstring(cc.data(), 0, (int)cc.size(), key);
  if (at < 0) return -1;
  return http_read_number(cc.data(), at + (int)strlen(key), (int)cc.size()) > 0;
}

bool cache_control_allows(std::string_view cc) {
  if (cc.empty()) return true;
  if (http_contains(cc, "private") || http_contains(cc, "no-cache") || http_contains(cc, "no-store"))
    return false;
  int allows = directive_allows(cc, "max-age=");
  if (allows < 0) allows = directive_allows(cc, "s-maxage=");
  return allows != 0;
}

// parse_date of a header: 0 when absent or empty, -1 when unreadable.
int header_date(const http_header_lookup &h, int id) {
  std::string_view v = h.get(id);
  return v.empty() ? 0 : parse_date(v.data(), (int)v.size());
}

bool reply_cacheable(const http_reply *r, const http_header_lookup &h) {
  return r->status == HTTP_STATUS_OK && r->has_content_length && !r->chunked &&
         !h.has(HEADER_CONTENT_RANGE) && h.has(HEADER_DATE) &&
         (h.has(HEADER_LAST_MODIFIED) || h.has(HEADER_EXPIRES)) &&
         cache_control_allows(h.get(HEADER_CACHE_CONTROL));
}

bool reply_compressible(const http_reply *r, const http_header_lookup &h) {
  if ((r->has_content_length && r->content_length <= NEVER_COMPRESS_UP_TO) || r->content_encoded)
    return false;
  std::string_view type = h.get(HEADER_CONTENT_TYPE);
  for (const char *t : COMPRESSIBLE_TYPES)
    if (http_contains(type, t)) return true;
  return false;
}

// Seconds the reply may be served from the cache: what Expires says, else
// half the age that Last-Modified implies, capped by cache_expires.
int64_t reply_lifetime(const http_reply *r, const http_header_lookup &h) {
  int64_t date = h.has(HEADER_DATE) ? header_date(h, HEADER_DATE) : get_current_time();
  int64_t expires = header_date(h, HEADER_EXPIRES);
  int64_t ttl = 0;
  if (expires > 0)
    ttl = expires - date;
  else if (r->last_modified > 0)
    ttl = (date - r->last_modified) / 2;
  if (ttl > HttpSettings.cache_expires) ttl = HttpSettings.cache_expires;
  return ttl;
}

// A NUL, or a carriage return not followed by a line feed, lets a client
// end a line where we do not.
bool has_stray_byte(const char *buf, int end) {
  if (memchr(buf, 0, (size_t)end) != nullptr) return true;
  const char *stop = buf + end;
  for (const char *cr = buf; (cr = (const char *)memchr(cr, '\r', (size_t)(stop - cr))) != nullptr; cr++)
    if (cr + 1 == stop || cr[1] != '\n') return true;
  return false;
}

// Hands every element of the comma-separated lists of the headers of this
// id, in order and trimmed, to take while it returns true; false when take
// stopped.
template <typename element_fn>
bool each_element(const http_header *h, int count, int id, element_fn take) {
  for (int i = 0; i < count; i++) {
    if (h[i].id != id) continue;
    std::string_view rest(h[i].value, (size_t)h[i].value_len);
    for (;;) {
      const size_t comma = rest.find(',');
      if (!take(http_trim_ows(rest.substr(0, comma)))) return false;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return true;
}

// The one length all Content-Length elements say, or -1 when one is not a
// plain decimal number the relay can count or two differ: a client could
// then take another of them, or none, for the body's end.
int64_t content_length_of(const http_header *h, int count) {
  int64_t length = -1;
  const bool agree = each_element(h, count, HEADER_CONTENT_LENGTH, [&length](std::string_view v) {
    if (v.empty()) return false;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
      if (n > MAX_CONTENT_LENGTH) return false;
    }
    if (length >= 0 && n != length) return false;
    length = n;
    return true;
  });
  return agree ? length : -1;
}

// Only a last coding of chunked lets the chunks end the body; any other
// coding, also a chunked one before the last, stays on the body bytes we
// relay (*coded).
bool chunked_last(const http_header *h, int count, bool *coded) {
  bool last = false;
  *coded = false;
  each_element(h, count, HEADER_TRANSFER_ENCODING, [&](std::string_view v) {
    if (v.empty()) return true;
    const bool chunked =
        v.size() == CHUNKED.size() && findstring(v.data(), 0, (int)v.size(), CHUNKED.data()) == 0;
    if (last || !chunked) *coded = true;
    last = chunked;
    return true;
  });
  return last;
}

// Blanks between a name and its colon are no part of the name: the header
// counts under its name, and goes out as "name: value".
void trim_names(http_header *h, int count) {
  for (int i = 0; i < count; i++) {
    int n = h[i].name_len;
    while (n > 0 && http_is_ows(h[i].name[n - 1])) n--;
    if (n == h[i].name_len || n == 0) continue;
    h[i].name_len = n;
    h[i].id = http_get_headerid(h[i].name, n);
  }
}

http_parse_result parse_status_line(http_reply *r, const char *buf, int end) {
  int s = 0;
  while (s < end && buf[s] == ' ') s++;
  if (s == end || end - s < 8) return http_parse_result::bad;
  if (memcmp(buf + s, "HTTP/1.1", 8) == 0)
    r->http11 = 1;
  else if (memcmp(buf + s, "HTTP/1.0", 8) != 0)
    return http_parse_result::bad;
  const char *sp = (const char *)memchr(buf + s + 8, ' ', (size_t)(end - s - 8));
  if (sp == nullptr) return http_parse_result::bad;
  int i = (int)(sp - buf);
  while (i < end && buf[i] == ' ') i++;
  if (i == end) return http_parse_result::bad;
  // Set before any further check: the caller's server-error rule reads it
  // whatever the rest of the head turns out to be.
  r->status = http_read_number(buf, i, end);
  if (r->status < 1 || r->status > MAX_STATUS) return http_parse_result::bad;
  return http_parse_result::ok;
}

}  // namespace

http_parse_result http_parse_reply(http_reply *r, http_parse *p, bool for_cache) {
  BR_ASSERT_TEXT(r->buffer != nullptr, "reply->buffer != ((void *)0)");
  BR_ASSERT_TEXT(p->state == HTTP_STATE_SCANNING, "parse->state == 3");
  const char *buf = r->buffer->buf;
  http_parse_result scan = http_scan_head(p, buf, r->buffer->size, &r->body_start, false);
  if (scan != http_parse_result::ok) return scan;
  r->headers_start = p->lines[0] + 1;

  if (parse_status_line(r, buf, p->lines[0]) != http_parse_result::ok) return http_parse_result::bad;
  if (has_stray_byte(buf, r->body_start)) return http_parse_result::bad_framing;

  r->num_headers = (int8_t)getheaders(buf, p, r->headers, HTTP_REPLY_MAX_HEADERS);
  trim_names(r->headers, r->num_headers);
  const http_header_lookup h(r->headers, r->num_headers);
  bool coded = false;
  if (h.has(HEADER_TRANSFER_ENCODING)) {
    // The transfer coding frames the body; a Content-Length beside it is
    // wrong and must not frame anything here or at the client.
    r->transfer_coded = 1;
    r->chunked = chunked_last(r->headers, r->num_headers, &coded);
  } else if (h.has(HEADER_CONTENT_LENGTH)) {
    const int64_t length = content_length_of(r->headers, r->num_headers);
    if (length < 0) return http_parse_result::bad_framing;
    r->content_length = (uint32_t)length;
    r->has_content_length = 1;
    // Equal values are one length, and go out as one: the first line holds
    // its first element only, and the writer sends no other line.
    http_header &first = r->headers[h.first[HEADER_CONTENT_LENGTH]];
    std::string_view v(first.value, (size_t)first.value_len);
    v = http_trim_ows(v.substr(0, v.find(',')));
    first.value = v.data();
    first.value_len = (int)v.size();
  }
  if (for_cache) r->last_modified = header_date(h, HEADER_LAST_MODIFIED);
  std::string_view coding = h.get(HEADER_CONTENT_ENCODING);
  r->content_encoded = !coding.empty() && !http_contains(coding, "identity");
  r->keepalive = (uint8_t)http_can_keepalive(r->headers, r->num_headers, r->http11);
  r->cacheable = for_cache && reply_cacheable(r, h);
  // Compressed, a body that keeps a transfer coding of its own would go out
  // without it: the client could not decode it.
  r->compressible = !coded && reply_compressible(r, h);
  if (r->num_headers == HTTP_REPLY_MAX_HEADERS) return http_parse_result::bad;

  // The lifetime only ever clears cacheable or sets expires for a
  // cacheable reply.
  if (r->cacheable) {
    const int64_t ttl = reply_lifetime(r, h);
    if (ttl < MIN_CACHE_LIFETIME) {
      r->cacheable = 0;
    } else {
      const int64_t expires = (int64_t)get_current_time() + ttl;
      r->expires = expires > INT32_MAX ? INT32_MAX : (int)expires;
    }
  }
  p->state = HTTP_STATE_PARSED;
  return http_parse_result::ok;
}
