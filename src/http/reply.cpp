// Reply parser: the status line, the facts the relay needs, and the two
// decisions taken once per reply: may it be cached (and until when), and may
// we gzip it.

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

  r->num_headers = (int8_t)getheaders(buf, p, r->headers, HTTP_REPLY_MAX_HEADERS);
  const http_header_lookup h(r->headers, r->num_headers);
  if (h.has(HEADER_CONTENT_LENGTH)) {
    r->content_length = http_getheader_int(r->headers, r->num_headers, HEADER_CONTENT_LENGTH);
    r->has_content_length = r->content_length != UINT32_MAX;
    if (!r->has_content_length) r->content_length = 0;
  }
  if (for_cache) r->last_modified = header_date(h, HEADER_LAST_MODIFIED);
  std::string_view coding = h.get(HEADER_CONTENT_ENCODING);
  r->content_encoded = !coding.empty() && !http_contains(coding, "identity");
  r->chunked = http_contains(h.get(HEADER_TRANSFER_ENCODING), "chunked");
  if (r->chunked) {
    // The chunked framing ends the body; a Content-Length beside it is
    // wrong and must not frame anything here or at the client.
    r->has_content_length = 0;
    r->content_length = 0;
  }
  r->keepalive = (uint8_t)http_can_keepalive(r->headers, r->num_headers, r->http11);
  r->cacheable = for_cache && reply_cacheable(r, h);
  r->compressible = reply_compressible(r, h);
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
