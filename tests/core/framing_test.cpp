// Where a reply body ends, seen from the relay's progress: what is still to
// be read, whether the backend cut it short, whether the client could see
// its end, and whether the backend connection can carry the next request.

#include "core/framing.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "core/conn.h"

namespace {

enum class delimited : uint8_t { length, chunked, close, none };

struct framing_case {
  const char *name;
  delimited by;
  int64_t read = 0;           // body bytes read from the backend (length) or written (answer)
  bool framing_done = false;  // a chunked body's last chunk came
  bool closed = false;        // the backend closed its side
  bool http11 = false;        // the client's version
  bool gzipped = false;       // we compress, so our chunks alone frame the body
  bool last_written = false;  // our last chunk went out
  bool read_whole = false;
  bool cut_short = false;
  bool client_saw_end = false;
  bool backend_reusable = false;
};

constexpr int64_t LENGTH = 10;

exchange make(const framing_case &k) {
  exchange ex{};
  ex.request.http11 = k.http11;
  ex.reply.status = HTTP_STATUS_OK;
  ex.reply.keepalive = 1;
  ex.reply.gzipped = k.gzipped;
  ex.reply.has_content_length = k.by == delimited::length;
  ex.reply.content_length = k.by == delimited::length ? LENGTH : 0;
  ex.reply.chunked = k.by == delimited::chunked;
  ex.relay.nobody = k.by == delimited::none;
  ex.relay.bytes_read = k.read;
  ex.relay.framing_done = k.framing_done;
  ex.upstream.backend_closed = k.closed;
  ex.writer.chunking.on = framing_chunks_for_client(&ex);
  ex.writer.chunking.last_written = k.last_written;
  ex.answer.bytes = k.read;
  return ex;
}

TEST(Framing, WhereTheBodyEndsForBothConnections) {
  const framing_case cases[] = {
      // name, by, read, done, closed, 1.1, gzip, last | whole, cut, saw end, reusable
      {"length read whole", delimited::length, LENGTH, false, false, true, false, false, true, false, true,
       true},
      {"length still coming", delimited::length, 4, false, false, true, false, false, false, false, false,
       true},
      {"length cut by the close", delimited::length, 4, false, true, true, false, false, true, true, false,
       false},
      {"chunked to its last chunk", delimited::chunked, 7, true, false, true, false, false, true, false, true,
       true},
      {"chunked cut by the close", delimited::chunked, 7, false, true, true, false, false, true, true, false,
       false},
      {"close, re-framed in our chunks", delimited::close, 7, false, true, true, false, true, true, false,
       true, false},
      {"close, HTTP/1.0 client", delimited::close, 7, false, true, false, false, false, true, false, false,
       false},
      {"no body", delimited::none, 0, false, false, true, false, false, true, false, true, true},
      {"compressed, last chunk out", delimited::length, LENGTH, false, false, true, true, true, true, false,
       true, true},
      {"compressed, last chunk not out", delimited::length, LENGTH, false, false, true, true, false, true,
       false, false, true},
      {"compressed for HTTP/1.0", delimited::length, LENGTH, false, false, false, true, false, true, false,
       false, true},
  };
  for (const framing_case &k : cases) {
    const exchange ex = make(k);
    EXPECT_EQ(framing_read_whole(&ex), k.read_whole) << k.name;
    EXPECT_EQ(framing_cut_short(&ex), k.cut_short) << k.name;
    EXPECT_EQ(framing_client_saw_end(&ex), k.client_saw_end) << k.name;
    EXPECT_EQ(framing_backend_reusable(&ex), k.backend_reusable) << k.name;
    EXPECT_EQ(framing_read_limit(&ex), k.by == delimited::length ? LENGTH - k.read : INT64_MAX) << k.name;
  }
}

TEST(Framing, BackendThatSentMoreOrMayCloseIsNotKept) {
  exchange ex = make({"", delimited::length, LENGTH});
  ex.upstream.backend_dirty = true;
  EXPECT_FALSE(framing_backend_reusable(&ex));
  ex = make({"", delimited::length, LENGTH});
  ex.reply.keepalive = 0;
  EXPECT_FALSE(framing_backend_reusable(&ex));
}

TEST(Framing, OnlyAnHttp11ClientOfABodyWithoutEndGetsOurChunks) {
  exchange ex = make({"", delimited::close, 0, false, false, true});
  EXPECT_TRUE(framing_chunks_for_client(&ex));
  // A reply being stored goes out as stored.
  ex.writer.cache_entry = reinterpret_cast<cacheditem *>(&ex);
  EXPECT_FALSE(framing_chunks_for_client(&ex));
  const exchange known = make({"", delimited::length, 0, false, false, true});
  EXPECT_FALSE(framing_chunks_for_client(&known));
  const exchange compressed = make({"", delimited::length, 0, false, false, true, true});
  EXPECT_TRUE(framing_chunks_for_client(&compressed));
}

TEST(Framing, RepliesThatCarryNoBody) {
  struct {
    http_method method;
    int status;
    bool none;
  } const cases[] = {
      {http_method::head, HTTP_STATUS_OK, true},
      {http_method::get, 103, true},
      {http_method::get, HTTP_STATUS_NO_CONTENT, true},
      {http_method::get, HTTP_STATUS_NOT_MODIFIED, true},
      {http_method::get, HTTP_STATUS_OK, false},
      {http_method::post, HTTP_STATUS_INTERNAL_SERVER_ERROR, false},
  };
  for (const auto &k : cases) {
    exchange ex{};
    ex.request.method_id = k.method;
    ex.reply.status = k.status;
    EXPECT_EQ(framing_has_no_body(&ex), k.none) << k.status;
  }
}

}  // namespace
