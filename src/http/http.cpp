// Header table, message records and the lookups every HTTP decision uses.

#include "http/http.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <array>
#include <cstddef>
#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"
#include "http/date.h"
#include "http/http_internal.h"

namespace {

constexpr int HEADER_MAP_SLOTS = 101;
constexpr uint32_t HASH_MODULUS = 2147483647u;

constexpr unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// The first, second-to-last and last byte plus the length pick the slot;
// chosen so that the 26 known names never share one.
constexpr int hash_header(const char *name, int len) {
  if (len < 3) return 0;
  const unsigned char picks[3] = {(unsigned char)name[0], (unsigned char)name[len - 2],
                                  (unsigned char)name[len - 1]};
  uint32_t h = 5;
  for (unsigned char c : picks) {
    uint32_t b = (uint32_t)(int32_t)(int8_t)lower(c);
    h = (h * 13u + b) % HASH_MODULUS;
  }
  h = (h * 13u + (uint32_t)len * 31u) % HASH_MODULUS;
  return (int)(h % HEADER_MAP_SLOTS);
}

constexpr int const_strlen(const char *s) {
  int n = 0;
  while (s[n]) n++;
  return n;
}

// The longest known name; anything longer is not in the table.
constexpr int MAX_KNOWN_NAME = 17;
constexpr int SLOT_BYTES = 24;

struct header_slot {
  int id;
  const char *name;  // null when the slot is empty
  int len;
  // The name in lower case, and 0x20 where the name has a letter: a byte
  // matches when (byte | mask) == lowered, which lets words be compared.
  unsigned char lowered[SLOT_BYTES];
  unsigned char mask[SLOT_BYTES];
};

struct header_map {
  std::array<header_slot, HEADER_MAP_SLOTS> data;
  bool collision;
};

constexpr header_map build_header_map() {
  header_map m{};
  for (int id = 1; id < HTTP_NUM_HEADER_IDS; id++) {
    const char *name = HeaderStrings[id];
    int len = const_strlen(name);
    header_slot &s = m.data[hash_header(name, len)];
    if (s.name != nullptr || len > MAX_KNOWN_NAME) m.collision = true;
    s.id = id;
    s.name = name;
    s.len = len;
    for (int i = 0; i < len; i++) {
      unsigned char c = lower((unsigned char)name[i]);
      s.lowered[i] = c;
      s.mask[i] = (c >= 'a' && c <= 'z') ? 0x20 : 0;
    }
  }
  return m;
}

constexpr header_map HeaderMap = build_header_map();
static_assert(!HeaderMap.collision, "two known header names share a slot");
static_assert(hash_header("Content-Length", 14) == 19);
static_assert(hash_header("Cache-Control", 13) == 3);
static_assert(hash_header("Proxy-Connection", 16) == 100);

// hash_header for names of ASCII bytes and at most MAX_KNOWN_NAME bytes: no
// step can reach the modulus, so one division remains.
inline int hash_short_ascii(const unsigned char *name, int len) {
  uint32_t h = 5 * 13 * 13 * 13 * 13 + lower(name[0]) * (13 * 13 * 13) + lower(name[len - 2]) * (13 * 13) +
               lower(name[len - 1]) * 13 + (uint32_t)len * 31;
  return (int)(h % HEADER_MAP_SLOTS);
}

template <typename word>
inline bool word_matches(const char *name, const header_slot &s, int at) {
  word a, m, l;
  memcpy(&a, name + at, sizeof(word));
  memcpy(&m, s.mask + at, sizeof(word));
  memcpy(&l, s.lowered + at, sizeof(word));
  return (a | m) == l;
}

// Case-insensitive comparison of a name of s.len bytes with the slot's,
// in overlapping words that never read outside the name.
inline bool equal_known(const char *name, const header_slot &s) {
  int len = s.len;
  if (len >= 8) {
    for (int at = 0; at + 8 <= len; at += 8)
      if (!word_matches<uint64_t>(name, s, at)) return false;
    return word_matches<uint64_t>(name, s, len - 8);
  }
  if (len >= 4) return word_matches<uint32_t>(name, s, 0) && word_matches<uint32_t>(name, s, len - 4);
  for (int i = 0; i < len; i++)
    if (((unsigned char)name[i] | s.mask[i]) != s.lowered[i]) return false;
  return true;
}

constexpr std::array<unsigned char, 256> build_lower() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = lower((unsigned char)c);
  return t;
}
constexpr std::array<unsigned char, 256> Lower = build_lower();

bool equal_nocase(const char *a, const char *b, int n) {
  for (int i = 0; i < n; i++)
    if (Lower[(unsigned char)a[i]] != Lower[(unsigned char)b[i]]) return false;
  return true;
}

bool starts_nocase(std::string_view v, const char *prefix, int n) {
  return (int)v.size() >= n && equal_nocase(v.data(), prefix, n);
}

}  // namespace

thread_local http_settings HttpSettings{};

void http_init(const http_settings &settings) { HttpSettings = settings; }

int http_get_headerid(const char *name, int len) {
  if (len <= 0 || len > MAX_KNOWN_NAME) return HEADER_OTHER;
  const header_slot *s = &HeaderMap.data[0];
  if (len >= 3) {
    const unsigned char *u = (const unsigned char *)name;
    // Every known name is ASCII: a byte above 127 can only be in another.
    if ((u[0] | u[len - 2] | u[len - 1]) & 0x80) return HEADER_OTHER;
    s = &HeaderMap.data[hash_short_ascii(u, len)];
  }
  // An empty slot has length 0 and never matches.
  if (s->len == len && equal_known(name, *s)) return s->id;
  return HEADER_OTHER;
}

int http_hasheader(const http_header *h, int count, int id) {
  for (int i = 0; i < count; i++)
    if (h[i].id == id) return 1;
  return 0;
}

std::string_view http_getheader(const http_header *h, int count, int id) {
  for (int i = 0; i < count; i++)
    if (h[i].id == id) return {h[i].value, (size_t)h[i].value_len};
  return {};
}

uint32_t http_getheader_int(const http_header *h, int count, int id) {
  std::string_view v = http_getheader(h, count, id);
  if (v.empty()) return 0;
  // strtoul semantics on a value that is not NUL-terminated: leading white
  // space, an optional sign, then digits; a negative number wraps.
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || (v[i] >= '\t' && v[i] <= '\r'))) i++;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  uint64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; i++) {
    n = n * 10 + (uint64_t)(v[i] - '0');
    if (n > UINT32_MAX) return UINT32_MAX;  // does not fit: never a usable length
  }
  return negative ? (uint32_t)(0u - (uint32_t)n) : (uint32_t)n;
}

int http_getheader_date(const http_header *h, int count, int id) {
  std::string_view v = http_getheader(h, count, id);
  if (v.empty()) return 0;
  return parse_date(v.data(), (int)v.size());
}

std::string_view http_get_request_header(const http_request *r, const char *name) {
  int id = http_get_headerid(name, (int)strlen(name));
  if (id == HEADER_OTHER) return {};
  return http_getheader(r->headers, r->num_headers, id);
}

std::string_view http_get_reply_header(const http_reply *r, const char *name) {
  int id = http_get_headerid(name, (int)strlen(name));
  if (id == HEADER_OTHER) return {};
  return http_getheader(r->headers, r->num_headers, id);
}

static void http_reset_parse(http_parse *p) {
  p->state = HTTP_STATE_SCANNING;
  p->offset = 0;
  p->num_lines = 0;
  memset(p->lines, 0, sizeof(p->lines));
}

// Entries past num_headers are never read, so the header array is left as
// it is; every other field starts at zero.
template <typename record>
static void clear_record(record *r) {
  char *bytes = reinterpret_cast<char *>(r);
  const size_t headers = offsetof(record, headers);
  const size_t after = headers + sizeof(r->headers);
  memset(bytes, 0, headers);
  memset(bytes + after, 0, sizeof(record) - after);
  r->num_headers = 0;
}

void http_init_request(http_request *r, buffer *b, http_parse *p) {
  clear_record(r);
  r->buffer = b;
  http_reset_parse(p);
}

void http_init_reply(http_reply *r, buffer *b, http_parse *p) {
  clear_record(r);
  r->buffer = b;
  http_reset_parse(p);
}

void http_clear_request(http_request *r) { clear_record(r); }

void http_clear_reply(http_reply *r) { clear_record(r); }

void http_free_request(http_request *r) {
  if (r->cache_key != nullptr) buffer_unref(r->cache_key);
  if (r->buffer != nullptr) buffer_unref(r->buffer);
  clear_record(r);
}

void http_free_reply(http_reply *r) {
  if (r->buffer != nullptr) buffer_unref(r->buffer);
  clear_record(r);
}

// One recorded line feed at offset i. more to go on scanning.
static inline http_parse_result scan_line_feed(http_parse *p, const char *buf, int i, int *body_start) {
  if (p->num_lines == HTTP_MAX_LINES) {
    p->num_lines = -1;
    p->state = HTTP_STATE_COMPLETE;
    return http_parse_result::bad;
  }
  p->lines[p->num_lines++] = i;
  // Only an empty line ends a head: "\n" or "\r\n". Any other short line is
  // a header line, and judged as one, so that no parser behind us reads
  // headers that we took for the body.
  if (i > 1 && (buf[i - 1] == '\n' || (buf[i - 1] == '\r' && buf[i - 2] == '\n'))) {
    *body_start = i + 1;
    p->num_lines--;
    p->state = HTTP_STATE_COMPLETE;
    p->offset = i + 1;
    return http_parse_result::ok;
  }
  return http_parse_result::more;
}

static http_parse_result refuse_head(http_parse *p) {
  p->state = HTTP_STATE_COMPLETE;
  return http_parse_result::bad;
}

http_parse_result http_scan_head(http_parse *p, const char *buf, int size, int *body_start, bool strict) {
  int i = p->offset;
  // A carriage return that ended the previous read is judged by the byte
  // that follows it.
  if (strict && i > 0 && i < size && buf[i - 1] == '\r' && buf[i] != '\n') return refuse_head(p);
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
  constexpr unsigned LAST_LANE = 1u << 15;
  for (; i + 16 <= size; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + i));
    unsigned lfs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(block, lf));
    unsigned bad = 0;
    if (strict) {
      unsigned crs = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(block, cr));
      bad = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero)) | (crs & ~(lfs >> 1) & (LAST_LANE - 1));
      if ((crs & LAST_LANE) && i + 16 < size && buf[i + 16] != '\n') bad |= LAST_LANE;
    }
    while (lfs != 0) {
      // Only bytes before the line feed are sure to belong to the head.
      if (bad & ((lfs & -lfs) - 1)) return refuse_head(p);
      http_parse_result rc = scan_line_feed(p, buf, i + __builtin_ctz(lfs), body_start);
      if (rc != http_parse_result::more) return rc;
      lfs &= lfs - 1;
    }
    if (bad != 0) return refuse_head(p);
  }
#endif
  for (; i < size; i++) {
    char c = buf[i];
    if (c == '\n') {
      http_parse_result rc = scan_line_feed(p, buf, i, body_start);
      if (rc != http_parse_result::more) return rc;
    } else if (strict && (c == 0 || (c == '\r' && i + 1 < size && buf[i + 1] != '\n'))) {
      return refuse_head(p);
    }
  }
  p->offset = size;
  return http_parse_result::more;
}

int http_read_number(const char *s, int from, int end) {
  int i = from;
  while (i < end && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
  bool negative = false;
  if (i < end && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int64_t n = 0;
  for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
    if (n <= (int64_t)INT32_MAX) n = n * 10 + (s[i] - '0');
  }
  if (negative) n = -n;
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return (int)n;
}

int http_index_headers(const char *buf, const http_parse *p, http_header *out, int max, bool *bad_line) {
  const int lines = p->num_lines - 1;
  int count = 0;
  bool bad = false;
#ifdef __SSE2__
  // Every byte below the blank line's line feed is in the buffer.
  const int readable = lines > 0 ? p->lines[p->num_lines] + 1 : 0;
  const __m128i colon_v = _mm_set1_epi8(':'), lf_v = _mm_set1_epi8('\n');
#endif
  for (int i = 0; i < lines && count < max; i++) {
    int start = p->lines[i] + 1;
    int lf = p->lines[i + 1];
    int colon = start;
#ifdef __SSE2__
    bool found = false;
    for (; colon + 16 <= readable; colon += 16) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(buf + colon));
      unsigned stop = (unsigned)_mm_movemask_epi8(
          _mm_or_si128(_mm_cmpeq_epi8(block, colon_v), _mm_cmpeq_epi8(block, lf_v)));
      if (stop != 0) {
        colon += __builtin_ctz(stop);
        found = true;
        break;
      }
    }
    if (!found)
#endif
      while (colon < lf && buf[colon] != ':') colon++;
    if (colon == lf) {
      // A line without a colon (a folded value, or junk) is no header. A
      // strict reader refuses the head; otherwise the line is left out and
      // the rest is indexed, so that no framing header behind it is missed.
      if (bad_line != nullptr) {
        bad = true;
        break;
      }
      continue;
    }
    http_header &h = out[count++];
    h.name = buf + start;
    h.name_len = colon - start;
    if (bad_line != nullptr) bad |= h.name_len == 0 || !http_all_of(h.name, h.name_len, HTTP_CHAR_TOKEN);
    h.id = http_get_headerid(h.name, h.name_len);
    int v = colon + 1;
    while (v < lf && buf[v] == ' ') v++;
    int vend = lf;
    if (vend > v && buf[vend - 1] == '\r') vend--;
    h.value = buf + v;
    h.value_len = vend - v;
  }
  if (bad_line != nullptr) *bad_line = bad;
  return count;
}

int getheaders(const char *buf, const http_parse *p, http_header *out, int max) {
  return http_index_headers(buf, p, out, max, nullptr);
}

bool http_lists_token(std::string_view list, std::string_view token) {
  constexpr auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && blank(item.front())) item.remove_prefix(1);
    while (!item.empty() && blank(item.back())) item.remove_suffix(1);
    if (item.size() > token.size() && item[token.size()] == '/') item = item.substr(0, token.size());
    if (item.size() == token.size() && equal_nocase(item.data(), token.data(), static_cast<int>(token.size())))
      return true;
  }
  return false;
}

// 1 keep-alive, 0 close, -1 when the value says neither.
static int connection_says(std::string_view v) {
  if (v.empty()) return -1;
  if (starts_nocase(v, "keep-alive", 10)) return 1;
  if (starts_nocase(v, "close", 5)) return 0;
  return -1;
}

int http_can_keepalive(const http_header *h, int count, int http11) {
  int says = connection_says(http_getheader(h, count, HEADER_CONNECTION));
  if (says < 0) says = connection_says(http_getheader(h, count, HEADER_PROXY_CONNECTION));
  if (says >= 0) return says;
  return http11 == 1 ? 1 : 0;
}

namespace {

constexpr std::array<uint8_t, 256> build_base64() {
  std::array<uint8_t, 256> t{};  // every other character decodes as 0
  const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; i++) t[(unsigned char)alphabet[i]] = (uint8_t)i;
  return t;
}
constexpr std::array<uint8_t, 256> Base64 = build_base64();
constexpr int USERNAME_MAX_GROUPS = 42;

}  // namespace

void http_get_username(const http_request *r, char *dst, int dstsize) {
  if (dstsize <= 0) return;
  dst[0] = 0;
  std::string_view v = http_getheader(r->headers, r->num_headers, HEADER_AUTHORIZATION);
  if (v.size() <= 5 || !starts_nocase(v, "basic", 5)) return;
  size_t i = 6;
  while (i < v.size() && v[i] == ' ') i++;
  if (i >= v.size()) return;

  char decoded[USERNAME_MAX_GROUPS * 3];
  int n = 0;
  for (int g = 0; g < USERNAME_MAX_GROUPS && i + 4 <= v.size(); g++, i += 4) {
    uint32_t bits = 0;
    for (int k = 0; k < 4; k++) bits = (bits << 6) | Base64[(unsigned char)v[i + k]];
    decoded[n++] = (char)(bits >> 16);
    decoded[n++] = (char)(bits >> 8);
    decoded[n++] = (char)bits;
  }
  const char *colon = (const char *)memchr(decoded, ':', (size_t)n);
  if (colon == nullptr) return;
  int len = (int)(colon - decoded);
  if (len > dstsize - 1) len = dstsize - 1;
  memcpy(dst, decoded, (size_t)len);
  dst[len] = 0;
}

int findstring(const char *s, int from, int end, const char *needle) {
  int n = (int)strlen(needle);
  if (from < 0 || n > end - from) return -1;
  if (n == 0) return from;
  const unsigned char first = lower((unsigned char)needle[0]);
  const int last_start = end - n;
  int i = from;
#ifdef __SSE2__
  // Candidates for the first byte, sixteen at a time, in either case.
  const unsigned char other = (first >= 'a' && first <= 'z') ? first - 32 : first;
  const __m128i lo = _mm_set1_epi8((char)first), up = _mm_set1_epi8((char)other);
  for (; i + 16 <= end && i <= last_start; i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    unsigned mask =
        (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lo), _mm_cmpeq_epi8(block, up)));
    while (mask != 0) {
      int at = i + __builtin_ctz(mask);
      if (at > last_start) return -1;
      if (equal_nocase(s + at + 1, needle + 1, n - 1)) return at;
      mask &= mask - 1;
    }
  }
#endif
  for (; i <= last_start; i++) {
    if (Lower[(unsigned char)s[i]] == first && equal_nocase(s + i + 1, needle + 1, n - 1)) return i;
  }
  return -1;
}
