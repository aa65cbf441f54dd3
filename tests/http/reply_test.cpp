// Reply parser: status line, facts, cacheability and lifetime,
// compressibility and the limits.

#include <random>

#include "http_testing.h"

namespace {

using http_testing::http_date;
using http_testing::HttpTest;
constexpr http_parse_result ok = http_parse_result::ok;
constexpr http_parse_result bad = http_parse_result::bad;
constexpr http_parse_result more = http_parse_result::more;

class ReplyTest : public HttpTest {
 protected:
  // A 200 reply dated `date` with the extra header lines given.
  http_parse_result parse_dated(int date, const std::string &headers) {
    // Each line in headers brings its own line end; the last \r\n here is the empty line that ends
    // the head. Without a Date a reply is not cacheable, so the lifetime cases depend on this one.
    return parse_reply("HTTP/1.1 200 OK\r\nDate: " + http_date(date) + "\r\n" + headers + "\r\n");
  }
};

// Runs status lines through the parser with no headers behind them. The accepted ones show that
// spaces before the version and between it and the status are skipped, that the reason may be
// missing and that the status may run from 1 to 700; the version must match in case and be 1.0 or
// 1.1.
TEST_F(ReplyTest, StatusLines) {
  struct {
    const char *line;
    http_parse_result result;
    int status, http11;
  } cases[] = {
      {"HTTP/1.1 200 OK", ok, 200, 1},
      {"HTTP/1.0 404 Not Found", ok, 404, 0},
      {"  HTTP/1.1   304", ok, 304, 1},
      {"HTTP/1.1 700 Odd", ok, 700, 1},
      {"HTTP/1.1 1 x", ok, 1, 1},
      {"HTTP/1.1 701 Odd", bad, 0, 0},
      {"HTTP/1.1 0 Odd", bad, 0, 0},
      {"HTTP/1.1 -5 Odd", bad, 0, 0},
      {"http/1.1 200 OK", bad, 0, 0},
      {"HTTP/1.2 200 OK", bad, 0, 0},
      {"HTTP/1.1200 OK", bad, 0, 0},
      {"HTTP/1.1    ", bad, 0, 0},
      {"     ", bad, 0, 0},
      {"HTTP/1.", bad, 0, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_reply(std::string(c.line) + "\r\n\r\n"), c.result) << c.line;
    // Refused lines have no expected fields: the zeros in the table are fillers.
    if (c.result != ok) continue;
    EXPECT_EQ(rep.status, c.status) << c.line;
    EXPECT_EQ(rep.http11, c.http11) << c.line;
    // The headers start behind the line and its two-byte end, leading spaces counted: HTTP/1.1 200
    // OK is 15 bytes, which gives 17.
    EXPECT_EQ(rep.headers_start, (int)strlen(c.line) + 2);
    EXPECT_EQ(parse.state, HTTP_STATE_PARSED);
  }
}

// A 500 is parsed like any status: hiding it (enable_sec_error) is the
// caller's rule, which reads `status`, set even when the head is bad.
TEST_F(ReplyTest, ServerErrorParsesLikeAnyStatus) {
  const std::string line = "HTTP/1.1 500 Internal Server Error\r\n";
  ASSERT_EQ(parse_reply(line + "Content-Length: 3\r\nConnection: close\r\n\r\n"), ok);
  EXPECT_EQ(rep.status, HTTP_STATUS_INTERNAL_SERVER_ERROR);
  EXPECT_EQ(rep.num_headers, 2);
  EXPECT_EQ(rep.has_content_length, 1);
  EXPECT_EQ(rep.content_length, 3u);
  EXPECT_EQ(rep.keepalive, 0);
  EXPECT_EQ(parse.state, HTTP_STATE_PARSED);
  std::string head = line;
  // This many header lines is one more than a reply may have, so the head is refused after its
  // status line was read, which is why the status below is still 500.
  for (int i = 0; i < HTTP_REPLY_MAX_HEADERS; i++) head += "X-H: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(parse_reply(head + "\r\n"), bad);
  EXPECT_EQ(rep.status, HTTP_STATUS_INTERNAL_SERVER_ERROR);
  // A head over the line limit fails before its status line is read.
  for (int i = HTTP_REPLY_MAX_HEADERS; i < HTTP_MAX_LINES; i++) head += "X-H: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(parse_reply(head + "\r\n"), bad);
  // Zero, not the 500 of the parse before, since parse_reply sets the reply up anew for each head.
  EXPECT_EQ(rep.status, 0);
}

// The replies share one rep, so a fact that is set by one and clear in a later one also shows that
// nothing is carried over: content_encoded goes from 1 to 0 and keepalive from 0 to 1.
TEST_F(ReplyTest, Facts) {
  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Encoding: gzip\r\n"
                        "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: close\r\n\r\n"),
            ok);
  EXPECT_EQ(rep.content_length, 5000u);
  EXPECT_EQ(rep.has_content_length, 1);
  EXPECT_EQ(rep.content_encoded, 1);
  EXPECT_EQ(rep.chunked, 0);
  EXPECT_EQ(rep.last_modified, 784111777);
  EXPECT_EQ(rep.keepalive, 0);

  // Chunked framing wins over a Content-Length beside it.
  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nTransfer-Encoding: Chunked\r\n\r\n"), ok);
  EXPECT_EQ(rep.chunked, 1);
  EXPECT_EQ(rep.has_content_length, 0);
  // The length is cleared together with its flag, so code that looks at just one of the two still
  // sees no length.
  EXPECT_EQ(rep.content_length, 0u);

  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Encoding: Identity\r\nLast-Modified: yesterday\r\n\r\n"),
            ok);
  EXPECT_EQ(rep.content_length, 0u);
  EXPECT_EQ(rep.has_content_length, 0);
  EXPECT_EQ(rep.content_encoded, 0);
  EXPECT_EQ(rep.chunked, 0);
  // A date that cannot be read gives -1; a date that was not looked at stays 0, as in
  // WithoutACacheDatesAreLeftUnread.
  EXPECT_EQ(rep.last_modified, -1);
  EXPECT_EQ(rep.keepalive, 1);

  // The full unsigned 32-bit range but all ones stays usable; beyond it is
  // a length the relay cannot count (see Framing).
  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 4294967294\r\n\r\n"), ok);
  // 2 to the power 32 less 2, the largest accepted length; one more is refused in the Framing
  // table.
  EXPECT_EQ(rep.content_length, 4294967294u);
}

// One framing for every reader, or none: heads a client could frame another
// way are bad_framing, also when they come a byte at a time.
TEST_F(ReplyTest, Framing) {
  constexpr http_parse_result refused = http_parse_result::bad_framing;
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // Repeated lengths pass when their values agree, so 5 beside 05 is one length, while 5 beside 6
  // is refused. A Transfer-Encoding takes precedence, and a length beside it is dropped even when
  // malformed. Chunks count only when chunked is the last coding of the last such line; other
  // codings leave the body to end with the connection.
  struct {
    const char *name;
    std::string head;
    http_parse_result result;
    uint32_t content_length = 0;
    // by_close means that neither a length nor chunks frame the body, so it runs until the
    // connection closes. Refused cases leave these fields out, as they are compared only for ok.
    int has_content_length = 0, chunked = 0, by_close = 0;
  } cases[] = {
      {"no_framing", status, ok, 0, 0, 0, 1},
      {"length", status + "Content-Length: 5\r\n", ok, 5, 1, 0, 0},
      {"equal_lines", status + "Content-Length: 5\r\nContent-Length: 5\r\n", ok, 5, 1, 0, 0},
      {"equal_list", status + "Content-Length: 5, 5\r\n", ok, 5, 1, 0, 0},
      {"list_and_line", status + "Content-Length: 5,5 \t\r\nContent-Length: 05\r\n", ok, 5, 1, 0, 0},
      {"zero", status + "Content-Length: 0\r\n", ok, 0, 1, 0, 0},
      {"differ_lines", status + "Content-Length: 5\r\nContent-Length: 6\r\n", refused},
      {"differ_list", status + "Content-Length: 5, 60\r\n", refused},
      {"differ_after_list", status + "Content-Length: 5, 5\r\nContent-Length: 7\r\n", refused},
      {"negative", status + "Content-Length: -1\r\n", refused},
      {"plus", status + "Content-Length: +5\r\n", refused},
      {"suffix", status + "Content-Length: 5x\r\n", refused},
      {"empty", status + "Content-Length:\r\n", refused},
      {"blank_inside", status + "Content-Length: 5 5\r\n", refused},
      {"empty_element", status + "Content-Length: 5,\r\n", refused},
      {"all_ones", status + "Content-Length: 4294967295\r\n", refused},
      {"too_large", status + "Content-Length: 99999999999999999999\r\n", refused},
      {"chunked_drops_length", status + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", ok, 0, 0, 1,
       0},
      {"chunked_drops_bad_length", status + "Transfer-Encoding: chunked\r\nContent-Length: 5, 6\r\n", ok, 0,
       0, 1, 0},
      {"gzip_by_close", status + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", ok, 0, 0, 0, 1},
      {"chunked_not_last", status + "Transfer-Encoding: chunked, gzip\r\n", ok, 0, 0, 0, 1},
      {"chunked_last", status + "Transfer-Encoding: gzip, chunked\r\n", ok, 0, 0, 1, 0},
      {"last_line_decides", status + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", ok, 0, 0, 0,
       1},
      {"chunked_with_parameter", status + "Transfer-Encoding: chunked;x=1\r\n", ok, 0, 0, 0, 1},
      {"space_before_colon", status + "Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", ok, 0, 0, 1, 0},
      {"tab_before_colon", status + "Content-Length\t: 7\r\n", ok, 7, 1, 0, 0},
      {"blanks_before_colon_differ", status + "Content-Length \t : 5\r\nContent-Length: 6\r\n", refused},
      {"bare_cr_in_value", status + "X-A: a\rb\r\nContent-Length: 5\r\n", refused},
      {"bare_cr_ends_line", status + "X-A: a\rContent-Length: 5\r\n", refused},
      {"bare_cr_in_status_line", "HTTP/1.1 200 O\rK\r\nContent-Length: 5\r\n", refused},
      {"nul_in_value", status + std::string("X-A: a\0b\r\n", 10), refused},
      {"nul_in_status_line", std::string("HTTP/1.1 200 O\0K\r\n", 18), refused},
      {"lf_lines", "HTTP/1.1 200 OK\nContent-Length: 5\n", ok, 5, 1, 0, 0},
  };
  for (const auto &c : cases) {
    const std::string head = c.head + "\r\n";
    ASSERT_EQ(parse_reply(head), c.result) << c.name;
    // The status is read also when the framing is refused, so a caller can still act on it.
    EXPECT_EQ(rep.status, 200) << c.name;
    if (c.result == ok) {
      EXPECT_EQ(rep.content_length, c.content_length) << c.name;
      EXPECT_EQ(rep.has_content_length, c.has_content_length) << c.name;
      EXPECT_EQ(rep.chunked, c.chunked) << c.name;
      EXPECT_EQ(!rep.has_content_length && !rep.chunked, c.by_close != 0) << c.name;
    }
    // The second pass uses a pool buffer that starts empty and grows, so the parser must carry its
    // place from call to call in parse.
    buffer *b = http_testing::make_buffer("");
    http_free_reply(&rep);
    http_init_reply(&rep, b, &parse);
    http_parse_result rc = more;
    for (size_t fed = 0; rc == more && fed < head.size(); fed++) {
      buffer_add(b, head.data() + fed, 1);
      rc = http_parse_reply(&rep, &parse);
    }
    EXPECT_EQ(rc, c.result) << c.name << ", a byte at a time";
  }
  // A head that is no reply is relayed as it came, NUL or not.
  EXPECT_EQ(parse_reply(std::string("HTTP/1.1 \0\r\n\r\n", 14)), bad);
}

TEST_F(ReplyTest, CacheLifetime) {
  // The same value serves as the Date and as the base of the other dates, so ages and lifetimes
  // are exact seconds.
  const int now = get_current_time();
  const std::string text = "Content-Length: 5000\r\nContent-Type: text/html\r\n";
  struct {
    const char *name;
    std::string headers;
    int cacheable;
    // Seconds from now to the expiry. With Expires it is the distance to that date, held to the
    // 864000 from the settings; with Last-Modified alone it is half the reply's age: 86400 gives
    // 43200. Half of 7200 is 3600 and is enough, half of 3600 is 1800 and is not. A positive
    // max-age does not set it: max-age=600 beside an Expires 7200 away gives 7200.
    int ttl;
  } cases[] = {
      {"half_a_day", text + "Last-Modified: " + http_date(now - 86400) + "\r\n", 1, 43200},
      {"too_young", text + "Last-Modified: " + http_date(now - 3600) + "\r\n", 0, 0},
      {"just_enough", text + "Last-Modified: " + http_date(now - 7200) + "\r\n", 1, 3600},
      {"expires", text + "Expires: " + http_date(now + 7200) + "\r\n", 1, 7200},
      {"expires_capped", text + "Expires: " + http_date(now + 30 * 86400) + "\r\n", 1, 864000},
      {"expires_wins",
       text + "Expires: " + http_date(now + 7200) + "\r\nLast-Modified: " + http_date(now - 86400 * 10) +
           "\r\n",
       1, 7200},
      {"public_max_age",
       text + "Cache-Control: public, max-age=600\r\nExpires: " + http_date(now + 7200) + "\r\n", 1, 7200},
      {"max_age_0", text + "Cache-Control: max-age=0\r\nExpires: " + http_date(now + 7200) + "\r\n", 0, 0},
      {"s_maxage_0", text + "Cache-Control: s-maxage=0\r\nExpires: " + http_date(now + 7200) + "\r\n", 0, 0},
      {"private", text + "Cache-Control: Private\r\nExpires: " + http_date(now + 7200) + "\r\n", 0, 0},
      {"no_store", text + "Cache-Control: no-store\r\nExpires: " + http_date(now + 7200) + "\r\n", 0, 0},
      {"chunked",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\nExpires: " + http_date(now + 7200) + "\r\n", 0, 0},
      {"no_length", "Expires: " + http_date(now + 7200) + "\r\n", 0, 0},
      {"content_range", text + "Content-Range: bytes 0-1/5\r\nExpires: " + http_date(now + 7200) + "\r\n", 0,
       0},
      {"no_lifetime_header", text, 0, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_dated(now, c.headers), ok) << c.name;
    EXPECT_EQ(rep.cacheable, c.cacheable) << c.name;
    if (c.cacheable) {
      EXPECT_EQ(rep.expires, get_current_time() + c.ttl) << c.name;
    }
  }
  // Without a Date header, or with another status, never cacheable.
  ASSERT_EQ(
      parse_reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nExpires: " + http_date(now + 7200) + "\r\n\r\n"),
      ok);
  EXPECT_EQ(rep.cacheable, 0);
  // This one has the Date that the reply before lacked, but a status other than 200.
  ASSERT_EQ(parse_reply("HTTP/1.1 203 OK\r\nDate: " + http_date(now) +
                        "\r\nContent-Length: 5\r\n"
                        "Expires: " +
                        http_date(now + 7200) + "\r\n\r\n"),
            ok);
  EXPECT_EQ(rep.cacheable, 0);
}

// With no cache to store it in, a reply the cache would take is not
// cacheable and its dates are left unread; everything that frames or
// relays it is the same.
TEST_F(ReplyTest, WithoutACacheDatesAreLeftUnread) {
  const int now = get_current_time();
  const std::string head = "HTTP/1.1 200 OK\r\nDate: " + http_date(now) + "\r\nLast-Modified: " +
                           http_date(now - 86400) + "\r\nContent-Length: 5000\r\nContent-Type: text/html\r\n\r\n";
  // The first parse sets the baseline: with a day-old Last-Modified the reply is cacheable, so the
  // zeros of the second parse come from for_cache alone.
  ASSERT_EQ(parse_reply(head), ok);
  EXPECT_EQ(rep.cacheable, 1);
  EXPECT_EQ(rep.last_modified, now - 86400);
  // A plain copy of the struct: the next parse_reply gives up the buffer, so only the numbers in
  // the copy may be read after it, not its pointers.
  const http_reply with_cache = rep;
  ASSERT_EQ(parse_reply(head, false), ok);
  EXPECT_EQ(rep.cacheable, 0);
  // Left at 0, not the -1 of a date that failed to parse.
  EXPECT_EQ(rep.last_modified, 0);
  EXPECT_EQ(rep.expires, 0);
  EXPECT_EQ(rep.content_length, with_cache.content_length);
  EXPECT_EQ(rep.has_content_length, with_cache.has_content_length);
  EXPECT_EQ(rep.keepalive, with_cache.keepalive);
  EXPECT_EQ(rep.compressible, with_cache.compressible);
  EXPECT_EQ(rep.num_headers, with_cache.num_headers);
  EXPECT_EQ(rep.body_start, with_cache.body_start);
}

TEST_F(ReplyTest, Compressible) {
  struct {
    const char *headers;
    // A known length has to be over 1024 bytes, and a missing one does not stand in the way. The
    // type is compared without regard to case; a reply without a type does not qualify, nor does a
    // body already encoded, with identity counting as not encoded.
    int compressible;
  } cases[] = {
      {"Content-Length: 1024\r\nContent-Type: text/plain\r\n", 0},
      {"Content-Length: 1025\r\nContent-Type: text/plain\r\n", 1},
      {"Content-Type: application/javascript\r\n", 1},
      {"Content-Type: APPLICATION/X-JAVASCRIPT\r\n", 1},
      {"Content-Type: application/pdf\r\n", 1},
      {"Content-Type: application/msword\r\n", 1},
      {"Content-Type: image/png\r\n", 0},
      {"", 0},
      {"Content-Type: text/html\r\nContent-Encoding: gzip\r\n", 0},
      {"Content-Type: text/html\r\nContent-Encoding: identity\r\n", 1},
      // Only chunks come off before the body is compressed.
      {"Content-Type: text/html\r\nTransfer-Encoding: chunked\r\n", 1},
      {"Content-Type: text/html\r\nTransfer-Encoding: gzip, chunked\r\n", 0},
      {"Content-Type: text/html\r\nTransfer-Encoding: chunked, chunked\r\n", 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_reply(std::string("HTTP/1.1 200 OK\r\n") + c.headers + "\r\n"), ok);
    EXPECT_EQ(rep.compressible, c.compressible) << c.headers;
  }
}

TEST_F(ReplyTest, HeaderLimit) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // The numbers run from 0 to 30: 31 header lines, the most that pass.
  for (int i = 0; i < 31; i++) head += "X-H: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(parse_reply(head + "\r\n"), ok);
  EXPECT_EQ(rep.num_headers, 31);
  EXPECT_EQ(parse_reply(head + "X-H: 31\r\n\r\n"), bad);
  // Goes on from 32, as the line with 31 was not kept in head: 31 and 67 make 98 header lines, or
  // 100 lines with the status line and the empty one.
  for (int i = 32; i < 99; i++) head += "X-H: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(parse_reply(head + "\r\n"), bad);
  EXPECT_EQ(parse_reply(head + "X-H: 99\r\n\r\n"), bad);  // 101 lines
  // -1 marks a head that went over the line limit, which tells this refusal from the header
  // limit's.
  EXPECT_EQ(parse.num_lines, -1);
}

// Only an empty line ends a reply head; a one-byte line is a header line,
// and with the other lines lacking a colon it is left out of the index while
// the framing after it still counts.
TEST_F(ReplyTest, WhereTheHeadEnds) {
  struct {
    const char *name;
    std::string head;
    http_parse_result result;
    std::string_view body;  // what follows the head, when ok
    int num_headers;
  } cases[] = {
      {"crlf", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nX\n", ok, "X\n", 1},
      {"lf", "HTTP/1.1 200 OK\nContent-Length: 2\n\nX\n", ok, "X\n", 1},
      {"crlf_then_lf", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\nX\n", ok, "X\n", 1},
      {"lf_then_crlf", "HTTP/1.1 200 OK\nContent-Length: 2\n\r\nX\n", ok, "X\n", 1},
      {"one_byte_line_ends_nothing", "HTTP/1.1 200 OK\nContent-Length: 2\nX\n", more, "", 0},
      {"one_byte_line_crlf", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX\r\n", more, "", 0},
      {"one_byte_line_then_framing", "HTTP/1.1 200 OK\nX\nTransfer-Encoding: chunked\n\n0\r\n", ok, "0\r\n",
       1},
      {"no_colon_then_length", "HTTP/1.1 200 OK\r\nbroken\r\nContent-Length: 7\r\n\r\n", ok, "", 1},
      {"folded_then_length", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 7\r\n\r\n", ok, "", 2},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_reply(c.head), c.result) << c.name;
    if (c.result != ok) continue;
    // What lies behind body_start is the body, so an end found one line early or late shows up
    // here as wrong bytes.
    EXPECT_EQ(http_testing::text(rep.buffer->buf + rep.body_start, rep.buffer->size - rep.body_start), c.body)
        << c.name;
    // The folded case counts 2: X-A and Content-Length, without the line that begins with a blank.
    EXPECT_EQ(rep.num_headers, c.num_headers) << c.name;
    EXPECT_TRUE(rep.chunked || rep.content_length == 7 || rep.content_length == 2) << c.name;
  }
  // Lines left out of the index are not header lines for the limit either.
  std::string head = "HTTP/1.1 200 OK\r\n";
  // Each round adds a header line and a one-byte line. With the limit reached at 32, that is 31 of
  // each: 62 lines, but 31 headers in the index.
  for (int i = 0; i < HTTP_REPLY_MAX_HEADERS - 1; i++) head += "X-H: " + std::to_string(i) + "\r\nx\r\n";
  ASSERT_EQ(parse_reply(head + "Content-Length: 3\r\n\r\n"), bad);
  ASSERT_EQ(parse_reply(head + "\r\n"), ok);
  EXPECT_EQ(rep.num_headers, HTTP_REPLY_MAX_HEADERS - 1);
}

TEST_F(ReplyTest, ByteAtATimeAndTruncated) {
  const std::string head =
      "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 2000\r\n"
      "Content-Type: text/css\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\nbody";
  ASSERT_EQ(parse_reply(head), ok);
  const int body_start = rep.body_start;
  buffer *b = http_testing::make_buffer("");
  http_free_reply(&rep);
  http_init_reply(&rep, b, &parse);
  http_parse_result rc = more;
  size_t fed = 0;
  while (rc == more && fed < head.size()) {
    buffer_add(b, head.data() + fed++, 1);
    rc = http_parse_reply(&rep, &parse);
  }
  EXPECT_EQ(rc, ok);
  EXPECT_EQ(rep.body_start, body_start);
  // The parser answers on the byte that ends the head, so none of the four body bytes was fed.
  EXPECT_EQ(fed, (size_t)body_start);
  EXPECT_EQ(rep.content_length, 2000u);
  EXPECT_EQ(rep.compressible, 1);
  EXPECT_EQ(rep.http11, 0);

  // Each shorter beginning sits in a buffer that ends with it, and the head must not be judged
  // before its empty line is complete.
  for (size_t n = 0; n < (size_t)body_start; n++) EXPECT_EQ(parse_reply(head.substr(0, n)), more);

  // The seed is fixed, so a failing round comes back on the next run.
  std::mt19937 rng(777);
  const char alphabet[] = "HTP/1.0 2345:\r\nContent-Length:Date,-";
  for (int round = 0; round < 20000; round++) {
    // Odd rounds begin with a valid version, as random bytes alone would seldom reach the code
    // that reads the status.
    std::string h = round % 2 ? "HTTP/1.1 " : "";
    int len = (int)(rng() % 100);
    for (int i = 0; i < len; i++) h += alphabet[rng() % (sizeof(alphabet) - 1)];
    http_parse_result r = parse_reply(h);
    // No particular result is expected; what counts is that one of the four comes back with no
    // read outside the exact-size buffer.
    ASSERT_TRUE(r == ok || r == bad || r == more || r == http_parse_result::bad_framing);
  }
}

}  // namespace
