#pragma once
// Shared set-up for the message tests: a buffer pool, the settings the
// parsers and writers read, and one request, reply and scanner per test.

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "http/currenttime.h"
#include "http/http.h"

// Failure messages name the result instead of dumping its byte.
inline void PrintTo(http_parse_result r, std::ostream *os) {
  switch (r) {
    case http_parse_result::ok:
      *os << "ok";
      return;
    case http_parse_result::bad:
      *os << "bad";
      return;
    case http_parse_result::more:
      *os << "more";
      return;
    case http_parse_result::bad_framing:
      *os << "bad_framing";
      return;
  }
  *os << "http_parse_result(" << (int)r << ")";
}

namespace http_testing {

inline bufferpool *test_pool() {
  static bufferpool pool;
  static bool ready = false;
  if (!ready) {
    bufferpool_init(&pool, 64, 16);  // small blocks so that heads grow and move
    ready = true;
  }
  return &pool;
}

inline buffer *make_buffer(std::string_view bytes) {
  buffer *b = buffer_alloc(test_pool());
  buffer_add(b, bytes.data(), (int)bytes.size());
  return b;
}

// A buffer whose storage ends exactly with the bytes, so that the sanitizer
// build catches any read past them.
inline buffer *make_exact_buffer(std::string_view bytes) {
  static bufferpool tiny;
  static bool ready = false;
  if (!ready) {
    bufferpool_init(&tiny, 1, 16);
    ready = true;
  }
  buffer *b = buffer_alloc(&tiny);
  if ((int)bytes.size() > b->capacity) buffer_grow(b, (int)bytes.size());
  memcpy(b->buf, bytes.data(), bytes.size());
  b->size = (int)bytes.size();
  if (b->size < b->capacity) b->buf[b->size] = 0;
  return b;
}

inline std::string_view text(const buffer *b) { return {b->buf, (size_t)b->size}; }
inline std::string_view text(const char *p, int len) {
  return p ? std::string_view(p, (size_t)len) : std::string_view();
}

// An HTTP date for t in the RFC 1123 layout.
inline std::string http_date(time_t t) {
  char out[64];
  struct tm tm;
  gmtime_r(&t, &tm);
  strftime(out, sizeof(out), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_time();
    http_init(settings);
  }

  void TearDown() override {
    http_free_request(&req);
    http_free_reply(&rep);
  }

  http_parse_result parse_request(std::string_view head) {
    http_free_request(&req);
    http_init_request(&req, make_exact_buffer(head), &parse);
    return http_parse_request(&req, &parse);
  }

  http_parse_result parse_reply(std::string_view head, bool for_cache = true) {
    http_free_reply(&rep);
    http_init_reply(&rep, make_exact_buffer(head), &parse);
    return http_parse_reply(&rep, &parse, for_cache);
  }

  // Direct mode, sessions on; a test that changes them calls http_init again.
  http_settings settings{864000, true, "proxy.local", true};
  http_request req{};
  http_reply rep{};
  http_parse parse{};
};

}  // namespace http_testing
