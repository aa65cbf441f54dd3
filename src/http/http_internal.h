#pragma once
// Pieces the request and reply parsers share; not for other modules.

#include <cstdint>
#include <string_view>

#include "http/http.h"

// Head scanning: resumes at p->offset, records the line feeds and stops at
// the blank line. HTTP_PARSE_OK (head complete, *body_start set),
// HTTP_PARSE_MORE or HTTP_PARSE_BAD (over 100 lines; when strict, also a NUL
// or a carriage return not followed by a line feed inside the head).
int http_scan_head(http_parse *p, const char *buf, int size, int *body_start, bool strict);

// getheaders, also reporting whether any indexed name holds a space or tab.
int http_index_headers(const char *buf, const http_parse *p, http_header *out, int max,
                       bool *space_in_name);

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
