// Request heads parsed whole and in the pieces a client may send them in,
// resumed as the intake does (the head buffer grows 1024 -> 4096 -> 8192
// when a read fills it): the answer and every parsed field must agree.

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_heads.h"

namespace {

// The intake's head buffer sizes.
constexpr int HEAD_FIRST = 1024;
constexpr int HEAD_MID = 4096;
constexpr int HEAD_MAX = 8192;

// Made in place: a pool cannot be copied.
bufferpool requestpool;
const bool pool_ready = [] {
  bufferpool_init(&requestpool, HEAD_FIRST, 4);
  return true;
}();

void check_same(const http_request &a, const http_request &b) {
  using fuzz::view;
  FUZZ_CHECK(view(a.method, a.method_len) == view(b.method, b.method_len));
  FUZZ_CHECK(a.method_id == b.method_id);
  FUZZ_CHECK(view(a.url, a.url_len) == view(b.url, b.url_len));
  FUZZ_CHECK(view(a.host, a.host_len) == view(b.host, b.host_len));
  FUZZ_CHECK(a.port == b.port);
  FUZZ_CHECK(a.content_length == b.content_length);
  FUZZ_CHECK(a.chunked == b.chunked);
  FUZZ_CHECK(a.keepalive == b.keepalive);
  FUZZ_CHECK(a.num_headers == b.num_headers);
  FUZZ_CHECK(a.body_start == b.body_start);
  FUZZ_CHECK(a.headers_start == b.headers_start);
  FUZZ_CHECK(a.http11 == b.http11);
  FUZZ_CHECK(a.body_type == b.body_type);
  FUZZ_CHECK(a.session_id == b.session_id);
  FUZZ_CHECK(a.range == b.range && a.range_start == b.range_start && a.range_end == b.range_end);
  FUZZ_CHECK(a.cacheable == b.cacheable && a.accept_gzip == b.accept_gzip);
  FUZZ_CHECK(a.proxy_connection == b.proxy_connection && a.expect_continue == b.expect_continue);
  fuzz::check_same_headers(a.headers, a.buffer, b.headers, b.buffer, a.num_headers);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The intake refuses a head that fills its largest buffer.
  const int len = size > static_cast<size_t>(HEAD_MAX) ? HEAD_MAX : static_cast<int>(size);
  fuzz::rng cuts(data, size);

  http_request whole{};
  http_parse whole_parse{};
  http_init_request(&whole, fuzz::exact_buffer(data, len), &whole_parse);
  const http_parse_result whole_result = http_parse_request(&whole, &whole_parse);

  http_request split{};
  http_parse split_parse{};
  http_init_request(&split, buffer_alloc(&requestpool), &split_parse);
  const http_parse_result split_result = fuzz::feed_split(
      &split.buffer, data, len, cuts, [&] { return http_parse_request(&split, &split_parse); },
      [](buffer *b) -> buffer * {
        if (b->capacity >= HEAD_MAX) return nullptr;
        buffer_grow(b, b->capacity < HEAD_MID ? HEAD_MID : HEAD_MAX);
        return b;
      });

  FUZZ_CHECK(whole_result == split_result);
  if (whole_result == http_parse_result::ok) {
    FUZZ_CHECK(whole.body_start > 0 && whole.body_start <= len);
    fuzz::check_headers(whole.headers, whole.num_headers, whole.buffer, whole.body_start);
    fuzz::check_headers(split.headers, split.num_headers, split.buffer, split.body_start);
    check_same(whole, split);
  }
  http_free_request(&whole);
  http_free_request(&split);
  return 0;
}
