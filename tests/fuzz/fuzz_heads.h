#pragma once
// Whole-versus-split parsing of a message head, shared by the request and
// reply targets: the same bytes parsed at once from storage of exactly their
// size, and again as they would arrive from a socket, read by read into the
// caller's growing buffer.

#include <cstring>
#include <string_view>

#include "base/buffer.h"
#include "fuzz/fuzz_common.h"
#include "http/http.h"

namespace fuzz {

// Storage ends exactly with the bytes, so a read past them is caught.
inline buffer *exact_buffer(const uint8_t *data, int len) {
  // Made in place: a pool cannot be copied.
  static bufferpool tiny;
  static const bool ready = [] {
    bufferpool_init(&tiny, 1, 4);
    return true;
  }();
  (void)ready;
  buffer *b = buffer_alloc(&tiny);
  if (len > b->capacity) buffer_grow(b, len);
  if (len > 0) std::memcpy(b->buf, data, static_cast<size_t>(len));
  b->size = len;
  if (b->size < b->capacity) b->buf[b->size] = 0;
  return b;
}

inline std::string_view view(const char *p, int len) {
  return p ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
}

// Feeds data as reads that fill at most the buffer's free room, calling
// parse after each, until it answers or the input ends. When a read left the
// buffer full, make_room(b) returns the buffer to read on into (grown or
// moved), or null when the caller gives up on the head. *b is the record's
// buffer field, which make_room may replace.
template <class Parse, class MakeRoom>
http_parse_result feed_split(buffer **b, const uint8_t *data, int len, rng &cuts, Parse parse,
                             MakeRoom make_room) {
  int at = 0;
  http_parse_result result = http_parse_result::more;
  while (at < len) {
    int n = cuts.piece();
    const int room = (*b)->capacity - (*b)->size;
    if (n > room) n = room;
    if (n > len - at) n = len - at;
    buffer_add(*b, data + at, n);
    at += n;
    result = parse();
    if (result != http_parse_result::more) return result;
    if ((*b)->size == (*b)->capacity) {
      buffer *next = make_room(*b);
      if (next == nullptr) return result;
      *b = next;
    }
  }
  return result;
}

// Every header lies inside the head, and two parses of the same bytes index
// the same headers at the same offsets.
inline void check_headers(const http_header *h, int n, const buffer *b, int head_end) {
  for (int i = 0; i < n; i++) {
    FUZZ_CHECK(h[i].name >= b->buf && h[i].name_len >= 0 && h[i].name + h[i].name_len <= b->buf + head_end);
    FUZZ_CHECK(h[i].value >= b->buf && h[i].value_len >= 0 &&
               h[i].value + h[i].value_len <= b->buf + head_end);
  }
}

inline void check_same_headers(const http_header *a, const buffer *ab, const http_header *b, const buffer *bb,
                               int n) {
  for (int i = 0; i < n; i++) {
    FUZZ_CHECK(a[i].id == b[i].id);
    FUZZ_CHECK(a[i].name - ab->buf == b[i].name - bb->buf);
    FUZZ_CHECK(a[i].name_len == b[i].name_len);
    FUZZ_CHECK(a[i].value - ab->buf == b[i].value - bb->buf);
    FUZZ_CHECK(a[i].value_len == b[i].value_len);
  }
}

}  // namespace fuzz
