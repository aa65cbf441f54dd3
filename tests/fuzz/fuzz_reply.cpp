// Reply heads parsed whole and in the pieces a backend may send them in, read
// into a 4096-byte body buffer as the upstream stage does (sometimes first
// into a smaller one that moves into it once full): the answer and every
// parsed fact must agree.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_heads.h"
#include "http/currenttime.h"

namespace {

constexpr int HEAD_MAX = 4096;    // a body buffer; a head that fills it is refused
constexpr int HEAD_SMALL = 1024;  // the buffer a reply to "Expect: 100-continue" starts in
constexpr int CACHE_EXPIRES = 240 * 3600;  // the configuration's default cap on a reply's lifetime

// Pools are made in place: they cannot be copied.
bufferpool bodypool;
bufferpool smallpool;
const bool pools_ready = [] {
  bufferpool_init(&bodypool, HEAD_MAX, 4);
  bufferpool_init(&smallpool, HEAD_SMALL, 4);
  return true;
}();

void check_same(const http_reply &a, const http_reply &b) {
  FUZZ_CHECK(a.body_start == b.body_start);
  FUZZ_CHECK(a.headers_start == b.headers_start);
  FUZZ_CHECK(a.http11 == b.http11);
  FUZZ_CHECK(a.content_length == b.content_length && a.has_content_length == b.has_content_length);
  FUZZ_CHECK(a.expires == b.expires && a.last_modified == b.last_modified);
  FUZZ_CHECK(a.num_headers == b.num_headers);
  FUZZ_CHECK(a.cacheable == b.cacheable && a.compressible == b.compressible);
  FUZZ_CHECK(a.content_encoded == b.content_encoded);
  FUZZ_CHECK(a.chunked == b.chunked && a.keepalive == b.keepalive);
  FUZZ_CHECK(a.transfer_coded == b.transfer_coded);
  fuzz::check_same_headers(a.headers, a.buffer, b.headers, b.buffer, a.num_headers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // Only the lifetime cap reaches the parser; the rest is for the writers.
  http_init({CACHE_EXPIRES, true, "fuzz", false});
  set_current_time();  // expiry is counted from now: one clock for both parses
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const int len = size > static_cast<size_t>(HEAD_MAX) ? HEAD_MAX : static_cast<int>(size);
  fuzz::rng cuts(data, size);

  http_reply whole{};
  http_parse whole_parse{};
  http_init_reply(&whole, fuzz::exact_buffer(data, len), &whole_parse);
  const http_parse_result whole_result = http_parse_reply(&whole, &whole_parse);

  http_reply split{};
  http_parse split_parse{};
  http_init_reply(&split, buffer_alloc(cuts.below(2) ? &smallpool : &bodypool), &split_parse);
  const http_parse_result split_result = fuzz::feed_split(
      &split.buffer, data, len, cuts, [&] { return http_parse_reply(&split, &split_parse); },
      [](buffer *b) -> buffer * {
        if (b->capacity >= HEAD_MAX) return nullptr;
        buffer *bigger = buffer_alloc(&bodypool);
        buffer_add(bigger, b->buf, b->size);
        buffer_unref(b);
        return bigger;
      });

  FUZZ_CHECK(whole_result == split_result);
  // The status is known from the status line on, also for a bad head.
  if (whole_result != http_parse_result::more) FUZZ_CHECK(whole.status == split.status);
  if (whole_result == http_parse_result::ok) {
    FUZZ_CHECK(whole.body_start > 0 && whole.body_start <= len);
    fuzz::check_headers(whole.headers, whole.num_headers, whole.buffer, whole.body_start);
    fuzz::check_headers(split.headers, split.num_headers, split.buffer, split.body_start);
    check_same(whole, split);
    // A head taken has one framing a client reads as we do: no NUL or bare
    // carriage return, no length beside a transfer coding, chunks only
    // under a transfer coding.
    const char *head = whole.buffer->buf;
    for (int i = 0; i < whole.body_start; i++)
      FUZZ_CHECK(head[i] != 0 && (head[i] != '\r' || head[i + 1] == '\n'));
    FUZZ_CHECK(!(whole.has_content_length && whole.transfer_coded));
    FUZZ_CHECK(!whole.chunked || whole.transfer_coded);
  }
  http_free_reply(&whole);
  http_free_reply(&split);
  return 0;
}
