#pragma once
// Pieces the request and reply parsers share; not for other modules.

#include <array>
#include <cstdint>
#include <string_view>

#include "http/http.h"

// As http_init set them.
// Per thread, like the configuration it comes from.
extern thread_local http_settings HttpSettings;

// Byte classes for the checks that decide what a head may contain.
constexpr uint8_t HTTP_CHAR_TOKEN = 1;  // may be in a header name
constexpr uint8_t HTTP_CHAR_HOST = 2;   // may be in a host name
constexpr uint8_t HTTP_CHAR_IPV6 = 4;   // may be inside an IPv6 literal's brackets

constexpr std::array<uint8_t, 256> http_build_char_classes() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; c++) {
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    bool hex = digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (alpha || digit) t[c] |= HTTP_CHAR_TOKEN | HTTP_CHAR_HOST;
    if (hex || c == ':' || c == '.') t[c] |= HTTP_CHAR_IPV6;
  }
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= HTTP_CHAR_TOKEN;
  for (unsigned char c : std::string_view("-._")) t[c] |= HTTP_CHAR_HOST;
  return t;
}
inline constexpr std::array<uint8_t, 256> HttpCharClass = http_build_char_classes();

// True when every byte of s[0..len) is of class cls.
inline bool http_all_of(const char *s, int len, uint8_t cls) {
  uint8_t all = cls;
  for (int i = 0; i < len; i++) all &= HttpCharClass[(unsigned char)s[i]];
  return all != 0;
}

// Optional white space: spaces and tabs.
inline bool http_is_ows(char c) { return c == ' ' || c == '\t'; }
inline std::string_view http_trim_ows(std::string_view v) {
  while (!v.empty() && http_is_ows(v.front())) v.remove_prefix(1);
  while (!v.empty() && http_is_ows(v.back())) v.remove_suffix(1);
  return v;
}

// Head scanning: resumes at p->offset, records the line feeds and stops at
// the empty line ("\n" or "\r\n"; no other line ends a head). ok (head
// complete, *body_start set), more, or bad (over 100 lines; when strict, also
// a NUL or a carriage return not followed by a line feed inside the head).
http_parse_result http_scan_head(http_parse *p, const char *buf, int size, int *body_start, bool strict);

// getheaders; when bad_line is given, the index is strict: *bad_line tells
// whether a header line has no colon, or a name that is empty or holds a byte
// that is not a token character (white space before the colon, a folded
// line). Without it, lines lacking a colon are skipped.
int http_index_headers(const char *buf, const http_parse *p, http_header *out, int max, bool *bad_line);

// strtol (base 10) of the text in s[from..end), which need not be
// NUL-terminated: leading white space, an optional sign, digits. Saturates at
// the int range; 0 when there are no digits.
int http_read_number(const char *s, int from, int end);

// The first entry and the number of entries of each id, built in one pass
// over the index so that each decision costs one load.
struct http_header_lookup {
  const http_header *headers;
  int8_t first[HTTP_NUM_HEADER_IDS];  // -1 when absent
  int8_t count[HTTP_NUM_HEADER_IDS];

  http_header_lookup(const http_header *h, int n) : headers(h), first{}, count{} {
    for (int id = 0; id < HTTP_NUM_HEADER_IDS; id++) first[id] = -1;
    for (int i = n - 1; i >= 0; i--) {
      first[h[i].id] = (int8_t)i;
      count[h[i].id]++;
    }
  }
  bool has(int id) const { return first[id] >= 0; }
  std::string_view get(int id) const {
    if (first[id] < 0) return {};
    const http_header &h = headers[first[id]];
    return {h.value, (size_t)h.value_len};
  }
};

// Case-insensitive substring test on a header value.
inline bool http_contains(std::string_view v, const char *needle) {
  return !v.empty() && findstring(v.data(), 0, (int)v.size(), needle) >= 0;
}
