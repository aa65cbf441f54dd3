// Request parser: results, request line, flags, framing refusals, resumption
// across reads, and robustness on truncated and random heads.

#include <cstring>
#include <random>

#include "http_testing.h"

namespace {

using http_testing::HttpTest;
using http_testing::text;
constexpr http_parse_result ok = http_parse_result::ok;
constexpr http_parse_result bad = http_parse_result::bad;
constexpr http_parse_result more = http_parse_result::more;

// Three results, without bad_framing: a request with doubtful framing comes back as bad, so
// bad_framing from this parser is a failure.
bool is_result(http_parse_result r) { return r == ok || r == bad || r == more; }

class RequestTest : public HttpTest {};

// Compares two parses of the same bytes that sit in different buffers. Host and URL are compared
// as text since their pointers differ; positions, numbers and flags can be compared as they are.
// ByteAtATime uses it to check a head fed in pieces against the whole.
void expect_same_request(const http_request &a, const http_request &b) {
  EXPECT_EQ(a.headers_start, b.headers_start);
  EXPECT_EQ(text(a.host, a.host_len), text(b.host, b.host_len));
  EXPECT_EQ(a.port, b.port);
  EXPECT_EQ(text(a.url, a.url_len), text(b.url, b.url_len));
  EXPECT_EQ(a.num_headers, b.num_headers);
  EXPECT_EQ(a.session_id, b.session_id);
  EXPECT_EQ(a.range, b.range);
  EXPECT_EQ(a.range_start, b.range_start);
  EXPECT_EQ(a.range_end, b.range_end);
  EXPECT_EQ(a.method_id, b.method_id);
  EXPECT_EQ(a.body_type, b.body_type);
  EXPECT_EQ(a.form_post, b.form_post);
  EXPECT_EQ(a.content_length, b.content_length);
}

// One head and the result it must give. The head is a std::string so that it can hold NUL bytes;
// the name becomes part of the test's name, so it has to be unique and made of letters, digits and
// underscores.
struct result_case {
  const char *name;
  std::string head;
  http_parse_result result;
};

// Found by GoogleTest through the argument's namespace; failures then show the case's name and not
// the bytes of the struct.
void PrintTo(const result_case &c, std::ostream *os) { *os << c.name; }

class RequestResultTest : public HttpTest, public ::testing::WithParamInterface<result_case> {};

// Parses one head in a single call and checks the result and the state it leaves behind: PARSED
// for an accepted head, COMPLETE for a refused one, and SCANNING while the end is missing, where a
// later call with more bytes goes on.
TEST_P(RequestResultTest, Result) {
  const result_case &c = GetParam();
  EXPECT_EQ(parse_request(c.head), c.result);
  const uint8_t state = c.result == ok    ? HTTP_STATE_PARSED
                        : c.result == bad ? HTTP_STATE_COMPLETE
                                          : HTTP_STATE_SCANNING;
  EXPECT_EQ(parse.state, state);
}

// Builds a POST that is acceptable by itself, with its Host, so that a refusal comes from the
// headers put in. Each of them needs its own line end; the \r\n added here is the empty line.
std::string with_headers(const std::string &headers) {
  return "POST /f HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n";
}

// Requests are held to tighter rules than replies. A repeated Content-Length passes only as equal
// lines, while the list 5, 5, accepted in a reply, is refused; a Transfer-Encoding must be a
// single chunked on HTTP/1.1 and may not come with a length. Lengths must fit a signed int:
// 2147483647 passes, 2147483648 does not, and 4294967301 would wrap round to 5 in 32 bits. Strings
// with a NUL inside give their size, since the literal alone would end there.
INSTANTIATE_TEST_SUITE_P(
    Heads, RequestResultTest,
    ::testing::Values(
        result_case{"host_header", "GET / HTTP/1.1\r\nHost: example:8080\r\n\r\n", ok},
        result_case{"lower_case", "get / http/1.1\r\nHost: a\r\n\r\n", ok},
        result_case{"bare_lf", "GET / HTTP/1.0\nHost: a\n\n", ok},
        // Only an empty line ends a head; a one-byte line is a header line
        // without a colon.
        result_case{"one_byte_line_ends_nothing", "GET / HTTP/1.0\nHost: a\nX\n", more},
        result_case{"one_byte_line", "GET / HTTP/1.0\nHost: a\nX\n\n", bad},
        result_case{"one_byte_line_crlf", "GET / HTTP/1.1\r\nHost: a\r\nX\r\n\r\n", bad},
        result_case{"crlf_then_lf_end", "GET / HTTP/1.1\r\nHost: a\r\n\n", ok},
        result_case{"lf_then_crlf_end", "GET / HTTP/1.1\nHost: a\n\r\n", ok},
        result_case{"leading_spaces", "   GET   /   HTTP/1.1\r\nHost: a\r\n\r\n", ok},
        result_case{"port_zero", "GET http://h:0/ HTTP/1.1\r\n\r\n", bad},
        result_case{"port_too_big", "GET http://h:65536/ HTTP/1.1\r\n\r\n", bad},
        result_case{"port_max", "GET http://h:65535/ HTTP/1.1\r\n\r\n", ok},
        result_case{"host_port_too_big", "GET / HTTP/1.1\r\nHost: h:99999\r\n\r\n", bad},
        result_case{"upper_scheme", "GET HTTP://h/ HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"unclosed_ipv6", "GET http://[::1/ HTTP/1.1\r\n\r\n", bad},
        result_case{"junk_after_ipv6", "GET http://[::1]x/ HTTP/1.1\r\n\r\n", bad},
        result_case{"all_spaces", "    \r\n\r\n", bad}, result_case{"no_url", "GET\r\n\r\n", bad},
        result_case{"no_space_after_url", "GET /\r\n\r\n", bad},
        result_case{"url_without_version", "GET / \r\n\r\n", bad},
        result_case{"http2", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", bad},
        result_case{"http12", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", bad},
        // Framing a backend could read differently from us.
        result_case{"cl_plain", with_headers("Content-Length: 5\r\n"), ok},
        result_case{"cl_trailing_space", with_headers("Content-Length: 5 \r\n"), ok},
        result_case{"cl_same_twice", with_headers("Content-Length: 5\r\nContent-Length: 5\r\n"), ok},
        result_case{"cl_differ", with_headers("Content-Length: 5\r\nContent-Length: 6\r\n"), bad},
        result_case{"cl_negative", with_headers("Content-Length: -1\r\n"), bad},
        result_case{"cl_plus", with_headers("Content-Length: +5\r\n"), bad},
        result_case{"cl_letters", with_headers("Content-Length: 5a\r\n"), bad},
        result_case{"cl_hex", with_headers("Content-Length: 0x10\r\n"), bad},
        result_case{"cl_empty", with_headers("Content-Length:\r\n"), bad},
        result_case{"cl_list", with_headers("Content-Length: 5, 5\r\n"), bad},
        result_case{"cl_int_max", with_headers("Content-Length: 2147483647\r\n"), ok},
        result_case{"cl_overflow", with_headers("Content-Length: 2147483648\r\n"), bad},
        result_case{"cl_overflow_wrap", with_headers("Content-Length: 4294967301\r\n"), bad},
        result_case{"te_chunked", with_headers("Transfer-Encoding: chunked\r\n"), ok},
        result_case{"te_chunked_case", with_headers("Transfer-Encoding: Chunked\r\n"), ok},
        result_case{"te_and_cl", with_headers("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), bad},
        result_case{"cl_after_te", with_headers("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), bad},
        result_case{"te_http10", "POST /f HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", bad},
        result_case{"te_gzip", with_headers("Transfer-Encoding: gzip\r\n"), bad},
        result_case{"te_list", with_headers("Transfer-Encoding: gzip, chunked\r\n"), bad},
        result_case{"te_twice", with_headers("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
                    bad},
        result_case{"te_empty", with_headers("Transfer-Encoding:\r\n"), bad},
        result_case{"te_space_before_colon", with_headers("Transfer-Encoding : chunked\r\n"), bad},
        result_case{"cl_tab_before_colon", with_headers("Content-Length\t: 5\r\n"), bad},
        result_case{"folded_line", with_headers("X-A: 1\r\n Transfer-Encoding: chunked\r\n"), bad},
        // Header lines that a backend may join, skip or read as the end of
        // the head, each time with a framing or routing header behind it.
        result_case{"no_colon", with_headers("X-A\r\nContent-Length: 5\r\n"), bad},
        result_case{"no_colon_after_cl", with_headers("Content-Length: 5\r\nbroken line\r\n"), bad},
        result_case{"no_colon_before_te", with_headers("broken\r\nTransfer-Encoding: chunked\r\n"), bad},
        result_case{"only_blanks", with_headers(" \r\nContent-Length: 5\r\n"), bad},
        result_case{"host_space_before_colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", bad},
        result_case{"cookie_tab_before_colon", with_headers("Cookie\t: a\r\n"), bad},
        result_case{"folded_after_cl", with_headers("Content-Length: 5\r\n 6\r\n"), bad},
        result_case{"folded_tab_after_cl", with_headers("Content-Length: 5\r\n\t6\r\n"), bad},
        result_case{"folded_first_line", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", bad},
        result_case{"host_twice_same", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", bad},
        result_case{"host_twice_differ", "GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", bad},
        result_case{"host_twice_one_empty", "GET / HTTP/1.1\r\nHost:\r\nHost: b\r\n\r\n", bad},
        result_case{"host_twice_absolute_url", "GET http://h/ HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", bad},
        result_case{"nul_in_header", with_headers(std::string("X-A: a\0b\r\n", 10)), bad},
        result_case{"nul_in_request_line", std::string("GET /a\0 HTTP/1.1\r\nHost: a\r\n\r\n", 29), bad},
        result_case{"bare_cr_in_header", with_headers("X-A: a\rContent-Length: 5\r\n"), bad},
        result_case{"bare_cr_in_request_line", "GET /a\r HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"tab_in_method", "GET\t/admin HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"tab_in_url", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"utf8_in_url", "GET /caf\xc3\xa9 HTTP/1.1\r\nHost: a\r\n\r\n", ok},
        result_case{"cr_before_blank_lf_only", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n\r\n", bad},
        // A name byte outside the token set may be trimmed by a backend,
        // which then frames a body we never saw.
        result_case{"cl_vtab_in_name", with_headers("Content-Length\x0b: 5\r\n"), bad},
        result_case{"te_vtab_in_name", with_headers("Transfer-Encoding\x0b: chunked\r\n"), bad},
        result_case{"te_formfeed_in_name", with_headers("\x0cTransfer-Encoding: chunked\r\n"), bad},
        result_case{"empty_name", with_headers(": x\r\n"), bad},
        result_case{"empty_name_only_colon", with_headers(":\r\n"), bad},
        result_case{"all_token_bytes_in_name", with_headers("aZ09!#$%&'*+-.^_`|~: v\r\n"), ok},
        // Only one Content-Type may decide form-post detection.
        result_case{"ct_same_twice",
                    with_headers("Content-Type: text/plain\r\nContent-Type: text/plain \r\n"), ok},
        result_case{"ct_differ",
                    with_headers("Content-Type: text/plain\r\n"
                                 "Content-Type: application/x-www-form-urlencoded\r\n"),
                    bad},
        // Host bytes: only a host name or a bracketed IPv6 address.
        result_case{"url_host_at", "GET http://a@b/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_host_percent", "GET http://h%41/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_host_tab", "GET http://h\tx/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_host_control", "GET http://h\x01x/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_host_non_ascii", "GET http://caf\xc3\xa9/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_host_empty", "GET http:///x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"url_host_empty_with_port", "GET http://:80/x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"url_port_junk", "GET http://h:80x/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_port_empty", "GET http://h:/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_ipv6_not_hex", "GET http://[zz::1]/ HTTP/1.1\r\n\r\n", bad},
        result_case{"url_ipv6_empty", "GET http://[]/ HTTP/1.1\r\n\r\n", bad},
        result_case{"query_without_host", "GET ?x HTTP/1.1\r\nHost: a\r\n\r\n", bad},
        result_case{"url_host_ok", "GET http://a-b.c_d9/ HTTP/1.1\r\n\r\n", ok},
        result_case{"host_space_inside", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", bad},
        result_case{"host_tab_inside", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", bad},
        result_case{"host_at", "GET / HTTP/1.1\r\nHost: evil@a\r\n\r\n", bad},
        result_case{"host_query", "GET / HTTP/1.1\r\nHost: h?id=1\r\n\r\n", bad},
        result_case{"host_slash", "GET / HTTP/1.1\r\nHost: h/x\r\n\r\n", bad},
        result_case{"host_control", "GET / HTTP/1.1\r\nHost: h\x7f\r\n\r\n", bad},
        result_case{"host_port_junk", "GET / HTTP/1.1\r\nHost: h:8a\r\n\r\n", bad},
        result_case{"host_ipv6_junk", "GET / HTTP/1.1\r\nHost: [::1]x\r\n\r\n", bad},
        result_case{"host_ipv6_unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", bad},
        result_case{"host_ipv6_v4_tail", "GET / HTTP/1.1\r\nHost: [::ffff:1.2.3.4]:81\r\n\r\n", ok},
        result_case{"host_leading_tab", "GET / HTTP/1.1\r\nHost:\texample\r\n\r\n", ok}),
    [](const ::testing::TestParamInfo<result_case> &case_info) { return std::string(case_info.param.name); });

// Absolute URLs in the request line, split into host, port and URL. Brackets come off an IPv6
// address, a missing port is 80 and a missing path gives /.
TEST_F(RequestTest, RequestLineForms) {
  struct {
    std::string line;
    std::string_view host;
    int port;
    std::string_view url;
    int http11;
  } cases[] = {
      {"GET http://[::1]:8080/a?b HTTP/1.0", "::1", 8080, "/a?b", 0},
      {"GET http://[::1]/a HTTP/1.1", "::1", 80, "/a", 1},
      {"GET http://h HTTP/1.1", "h", 80, "/", 1},
      {"GET http://h:81 HTTP/1.1", "h", 81, "/", 1},
      {"GET http://user.example/x/y?q=1 HTTP/1.1", "user.example", 80, "/x/y?q=1", 1},
      // The query starts right after the host: the URL is the query, and the
      // writer puts the "/" in front of it.
      {"GET http://h?id=1' HTTP/1.1", "h", 80, "?id=1'", 1},
      {"GET http://h:81?x=/y HTTP/1.1", "h", 81, "?x=/y", 1},
      {"GET http://[::1]?q HTTP/1.1", "::1", 80, "?q", 1},
      {"OPTIONS http://h/ HTTP/1.1", "h", 80, "/", 1},
  };
  for (const auto &c : cases) {
    // Each request also has a Host header with another name and port, so the values below show
    // that the URL's host wins.
    ASSERT_EQ(parse_request(c.line + "\r\nHost: other:9\r\n\r\n"), ok) << c.line;
    EXPECT_EQ(text(req.host, req.host_len), c.host) << c.line;
    EXPECT_EQ(req.port, c.port) << c.line;
    EXPECT_EQ(text(req.url, req.url_len), c.url) << c.line;
    EXPECT_EQ(req.http11, c.http11) << c.line;
  }
  // Reads what the last row of the table left in req, so OPTIONS has to stay last.
  EXPECT_EQ(text(req.method, req.method_len), "OPTIONS");
}

// Host values split into host and port. An empty port and port 0 fall back to 80 here, though the
// same forms in an absolute URL are refused (url_port_empty and port_zero).
TEST_F(RequestTest, HostHeaderForms) {
  struct {
    const char *value;
    std::string_view host;
    int port;
  } cases[] = {
      {"example:8080", "example", 8080}, {"example", "example", 80},  {"example:", "example", 80},
      {"example:0", "example", 80},      {"[::1]:8080", "::1", 8080}, {"[2001:db8::2]", "2001:db8::2", 80},
      {"example  ", "example", 80},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(std::string("GET /p HTTP/1.1\r\nHost: ") + c.value + "\r\n\r\n"), ok) << c.value;
    EXPECT_EQ(text(req.host, req.host_len), c.host) << c.value;
    EXPECT_EQ(req.port, c.port) << c.value;
  }
  // A host that is neither a name nor a bracketed address is refused, with
  // backends configured too: they may still be chosen by host name.
  settings.direct = false;
  // http_init hands the changed settings to the parser; the next test gets a new fixture and so
  // the defaults again.
  http_init(settings);
  EXPECT_EQ(parse_request("GET /p HTTP/1.1\r\nHost: [::1\r\n\r\n"), bad);
  EXPECT_EQ(parse_request("GET /p HTTP/1.1\r\nHost: a,b\r\n\r\n"), bad);
  // An empty Host is not malformed: it passes and leaves host_len at 0, as a missing one does.
  EXPECT_EQ(parse_request("GET /p HTTP/1.1\r\nHost:\r\n\r\n"), ok);
  EXPECT_EQ(req.host_len, 0);
  EXPECT_EQ(parse_request("GET /p HTTP/1.1\r\n\r\n"), ok);
  // The request line is 15 bytes and its end 2, so headers would start at 17; the empty line's 2
  // bytes bring the body to 19.
  EXPECT_EQ(req.headers_start, 17);
  EXPECT_EQ(req.body_start, 19);
}

// Two requests set the flags opposite ways: the first turns on what its headers ask for, and the
// second, on HTTP/1.0 with near misses of some of the same headers, leaves them off.
TEST_F(RequestTest, Flags) {
  ASSERT_EQ(parse_request("GET /a HTTP/1.1\r\n"
                          "Host: a\r\n"
                          "Accept-Encoding: deflate, GZIP\r\n"
                          "Cookie: x=1\r\n"
                          "Cookie: a=1; Brondell=3\r\n"
                          "Proxy-Connection: keep-alive\r\n"
                          "Expect: 100-continue\r\n"
                          "\r\n"),
            ok);
  EXPECT_EQ(req.cacheable, 1);
  EXPECT_EQ(req.keepalive, 1);
  EXPECT_EQ(req.accept_gzip, 1);
  // The name is matched without regard to case, and found in the second Cookie line behind another
  // cookie.
  EXPECT_EQ(req.session_id, 3);
  EXPECT_EQ(req.proxy_connection, 1);
  EXPECT_EQ(req.expect_continue, 1);
  EXPECT_EQ(req.range, 0);
  EXPECT_EQ(req.form_post, 0);
  EXPECT_EQ(req.chunked, 0);
  EXPECT_EQ(req.content_length, 0);

  ASSERT_EQ(parse_request("GET /a HTTP/1.0\r\nHost: a\r\nCookie: a=1\r\nAccept-Encoding: br\r\n"
                          "Proxy-Connection:\r\n\r\n"),
            ok);
  EXPECT_EQ(req.keepalive, 0);
  EXPECT_EQ(req.accept_gzip, 0);
  EXPECT_EQ(req.session_id, 0);
  // The header is there but empty, which does not count.
  EXPECT_EQ(req.proxy_connection, 0);
  EXPECT_EQ(req.expect_continue, 0);
}

// A switch of protocols takes both headers on HTTP/1.1; only an offer of
// WebSocket alone counts as WebSocket.
TEST_F(RequestTest, Upgrade) {
  struct upgrade_case {
    const char *lines;
    // Connection is read as a list spread over its lines, and its token must match whole: Upgraded
    // is not Upgrade. A second protocol, in the same line or another, leaves upgrade at 1 but
    // clears websocket.
    int upgrade, websocket;
  } cases[] = {
      {"Connection: Upgrade\r\nUpgrade: websocket\r\n", 1, 1},
      {"Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\n", 1, 1},
      {"Connection: keep-alive\r\nConnection: upgrade\r\nUpgrade: websocket\r\n", 1, 1},
      {"Connection: Upgrade\r\nUpgrade: h2c\r\n", 1, 0},
      {"Connection: Upgrade\r\nUpgrade: websocket, h2c\r\n", 1, 0},
      {"Connection: Upgrade\r\nUpgrade: websocket\r\nUpgrade: h2c\r\n", 1, 0},
      {"Upgrade: websocket\r\n", 0, 0},
      {"Connection: Upgraded\r\nUpgrade: websocket\r\n", 0, 0},
      {"Connection: Upgrade\r\n", 0, 0},
  };
  for (const upgrade_case &c : cases) {
    ASSERT_EQ(parse_request(std::string("GET /ws HTTP/1.1\r\nHost: a\r\n") + c.lines + "\r\n"), ok) << c.lines;
    EXPECT_EQ(req.upgrade, c.upgrade) << c.lines;
    EXPECT_EQ(req.upgrade_websocket, c.websocket) << c.lines;
    // A GET without these headers could be cached; the one that switches protocols may not.
    EXPECT_EQ(req.cacheable, c.upgrade ? 0 : 1) << c.lines;
  }
  ASSERT_EQ(parse_request("GET /ws HTTP/1.0\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"), ok);
  EXPECT_EQ(req.upgrade, 0);
}

TEST_F(RequestTest, Cacheable) {
  struct {
    const char *line_and_headers;
    // The method is compared without regard to case, so get counts as GET here, although MethodIds
    // gives it the id other. A Cache-Control with an age of 60 passes; an age of 0 or one of the
    // no- forms does not.
    int cacheable;
  } cases[] = {
      {"GET / HTTP/1.1\r\n", 1},
      {"get / HTTP/1.1\r\n", 1},
      {"POST / HTTP/1.1\r\n", 0},
      {"GETS / HTTP/1.1\r\n", 0},
      {"GET / HTTP/1.1\r\nCache-Control: max-age=0\r\n", 0},
      {"GET / HTTP/1.1\r\nCache-Control: No-Store\r\n", 0},
      {"GET / HTTP/1.1\r\nCache-Control: no-cache\r\n", 0},
      {"GET / HTTP/1.1\r\nCache-Control: max-age=60\r\n", 1},
      {"GET / HTTP/1.1\r\nPragma: no-cache\r\n", 0},
      {"GET / HTTP/1.1\r\nAuthorization: Basic eDp5\r\n", 0},
      {"GET / HTTP/1.1\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0},
      {"GET / HTTP/1.1\r\nIf-Range: x\r\n", 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(std::string(c.line_and_headers) + "Host: a\r\n\r\n"), ok);
    EXPECT_EQ(req.cacheable, c.cacheable) << c.line_and_headers;
  }
}

TEST_F(RequestTest, Ranges) {
  struct {
    const char *value;
    // An end of 0 stands for an open range, so bytes=0-0 could not be told from bytes=0- and is
    // turned down. The two notations differ in detail: bytes=5-5 is a range of one byte, but
    // 100-100 without the unit is none, and -100 without the unit gives a range from 0 where
    // bytes=-500 gives none.
    int range, start, end;
  } cases[] = {
      // The unit-less forms.
      {"100-", 1, 100, 0},
      {"100-200", 1, 100, 200},
      {"200-100", 0, 200, 100},
      {"100-100", 0, 100, 100},
      {"-100", 1, 0, 0},
      {"5", 1, 0, 0},
      // What clients send.
      {"bytes=0-99", 1, 0, 99},
      {"bytes=100-", 1, 100, 0},
      {"Bytes=100-199", 1, 100, 199},
      {"bytes= 7 - 9 ", 1, 7, 9},
      {"bytes=5-5", 1, 5, 5},
      {"bytes=0-0", 0, 0, 0},
      {"bytes=200-100", 0, 0, 0},
      {"bytes=-500", 0, 0, 0},
      {"bytes=x-5", 0, 0, 0},
      {"bytes=5-x", 0, 0, 0},
      {"bytes=", 0, 0, 0},
      {"bytes=99999999999-", 0, 0, 0},
      {"bytes=0-1,5-6", 0, 0, 0},
      {"0-1,5-6", 0, 0, 0},
      {"items=0-5", 0, 0, 0},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(std::string("GET / HTTP/1.1\r\nHost: a\r\nRange: ") + c.value + "\r\n\r\n"), ok);
    EXPECT_EQ(req.range, c.range) << c.value;
    if (req.range) {
      EXPECT_EQ(req.range_start, c.start) << c.value;
      EXPECT_EQ(req.range_end, c.end) << c.value;
    }
  }
}

TEST_F(RequestTest, BodyFraming) {
  // Only 4 of the 12 body bytes are there: the parser is done with the head and does not wait for
  // the rest.
  ASSERT_EQ(parse_request("POST /f HTTP/1.1\r\nHost: a\r\nContent-Length: 12\r\n\r\nbody"), ok);
  EXPECT_EQ(req.content_length, 12);
  EXPECT_EQ(req.chunked, 0);
  // The bytes already read behind the head stay in the buffer, from body_start on.
  EXPECT_EQ(text(req.buffer->buf + req.body_start, req.buffer->size - req.body_start), "body");
  ASSERT_EQ(parse_request("POST /f HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"), ok);
  EXPECT_EQ(req.chunked, 1);
  EXPECT_EQ(req.content_length, 0);
}

// The parser takes no policy decision (it cannot see the filters' switches):
// it records the method, the URL and the form-post facts and leaves the
// refusing to its callers.
TEST_F(RequestTest, RecordsFactsWithoutPolicy) {
  const std::string url(2048, 'a');  // one byte over max_url_length with the '/'
  ASSERT_EQ(parse_request("PUT /" + url + " HTTP/1.1\r\nHost: a\r\n\r\n"), ok);
  EXPECT_EQ(req.method_id, http_method::put);
  // The slash and 2048 letters: the parser reports the length and does not act on it.
  EXPECT_EQ(req.url_len, 2049);
  // The parser leaves both attack fields empty, also for the unusual URLs below.
  EXPECT_EQ(req.attack, nullptr);
  EXPECT_EQ(req.attack_len, 0);
  EXPECT_EQ(parse.state, HTTP_STATE_PARSED);
  for (const char *special : {"/a;b", "/a%5C", "/a%00"}) {
    ASSERT_EQ(parse_request(std::string("GET ") + special + " HTTP/1.1\r\nHost: a\r\n\r\n"), ok) << special;
    EXPECT_EQ(req.attack, nullptr) << special;
  }
  // Without a host, and so in direct mode with nowhere to go.
  for (const char *line : {"GET /x HTTP/1.0", "GET /Cache_status HTTP/1.0", "GET /cache_status HTTP/1.0"}) {
    // A missing Host does not make the head bad, and the port gets its default all the same.
    ASSERT_EQ(parse_request(std::string(line) + "\r\n\r\n"), ok) << line;
    EXPECT_EQ(req.host_len, 0) << line;
    EXPECT_EQ(req.port, HTTP_DEFAULT_PORT) << line;
  }
}

TEST_F(RequestTest, MethodIds) {
  struct {
    const char *method;
    http_method id;
  } cases[] = {
      {"GET", http_method::get},
      {"HEAD", http_method::head},
      {"POST", http_method::post},
      {"PUT", http_method::put},
      {"OPTIONS", http_method::options},
      {"DELETE", http_method::delete_},
      {"TRACE", http_method::trace},
      {"CONNECT", http_method::connect},
      {"PATCH", http_method::patch},
      // Exact and case-sensitive: a prefix or another case is another method.
      {"get", http_method::other},
      {"Put", http_method::other},
      {"PUTS", http_method::other},
      {"GE", http_method::other},
      {"POSTX", http_method::other},
      {"M-SEARCH", http_method::other},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(std::string(c.method) + " /x HTTP/1.1\r\nHost: a\r\n\r\n"), ok) << c.method;
    EXPECT_EQ(req.method_id, c.id) << c.method;
    // The text is kept as sent, so an unlisted method can still be told by its name.
    EXPECT_EQ(text(req.method, req.method_len), c.method);
  }
}

// The body's type, whatever the method, from its Content-Type; the filters
// decide whether the form check runs (form_post).
TEST_F(RequestTest, BodyTypes) {
  // Mixed case and a parameter, so that the type has to be compared without regard to case and up
  // to the semicolon.
  const std::string form = "Content-Type: Application/X-WWW-Form-Urlencoded; charset=utf-8\r\n";
  struct {
    std::string line_and_headers;
    // A type ending in +json counts as json, but application/jsonx does not: the match is not a
    // mere prefix.
    http_body_type type;
  } cases[] = {
      {"POST /f HTTP/1.1\r\n" + form, http_body_type::urlencoded},
      {"post /f HTTP/1.1\r\n" + form, http_body_type::urlencoded},
      {"PATCH /f HTTP/1.1\r\n" + form, http_body_type::urlencoded},
      {"POST /f HTTP/1.1\r\n", http_body_type::urlencoded},  // no type: read as a form
      {"POST /f HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=x\r\n", http_body_type::multipart},
      {"POST /f HTTP/1.1\r\nContent-Type: application/json\r\n", http_body_type::json},
      {"POST /f HTTP/1.1\r\nContent-Type: Application/JSON; charset=utf-8\r\n", http_body_type::json},
      {"POST /f HTTP/1.1\r\nContent-Type: application/problem+json\r\n", http_body_type::json},
      {"POST /f HTTP/1.1\r\nContent-Type: application/jsonx\r\n", http_body_type::other},
      {"POST /f HTTP/1.1\r\nContent-Type: text/plain\r\n", http_body_type::other},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(c.line_and_headers + "Host: a\r\n\r\n"), ok) << c.line_and_headers;
    EXPECT_EQ(req.body_type, c.type) << c.line_and_headers;
    // 0 even for a urlencoded POST: the parser reports the type and does not touch this decision.
    EXPECT_EQ(req.form_post, 0) << c.line_and_headers;
  }
}

// Every byte value at the start, in the middle and at the end of a name, the
// middle one past the first 16 bytes: only token bytes are a name. ':' ends
// the name, and line ends and NUL have their own rules.
TEST_F(RequestTest, HeaderNameBytes) {
  // A second statement of the token rule, apart from the parser's own. The test for 0 is needed
  // because strchr also finds the terminating NUL of its string.
  auto is_token = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
  };
  for (int c = 0; c < 256; c++) {
    if (c == ':' || c == '\n' || c == '\r' || c == 0) continue;
    const std::string b(1, (char)c);
    const http_parse_result expected = is_token((unsigned char)c) ? ok : bad;
    // The middle byte has 18 characters in front of it. A token byte joined to Content-Length
    // makes another header name, so its 5 is then an ordinary value and the head passes.
    for (const std::string &name :
         {b + "Content-Length", "X-Some-Long-Header" + b + "Name", "Content-Length" + b}) {
      EXPECT_EQ(parse_request(with_headers(name + ": 5\r\n")), expected) << "byte " << c << " in " << name;
    }
  }
}

TEST_F(RequestTest, LineLimit) {
  std::string head = "GET / HTTP/1.1\r\nHost: a\r\n";
  // 97 lines and the Host make 98 headers; with the request line and the empty line the head is
  // 100 lines, the most that pass.
  for (int i = 0; i < 97; i++) head += "X-H: " + std::to_string(i) + "\r\n";
  EXPECT_EQ(parse_request(head + "\r\n"), ok);  // 98 header lines
  EXPECT_EQ(req.num_headers, 98);
  // Host is at index 0, so the line numbered 96 is at 97.
  EXPECT_EQ(text(req.headers[97].value, req.headers[97].value_len), "96");
  EXPECT_EQ(parse_request(head + "X-H: last\r\n\r\n"), bad);  // 99
  EXPECT_EQ(parse.num_lines, -1);
}

// Feeds the head a byte at a time into a buffer that grows (and moves) as it
// fills, and checks the result against a parse of the whole head at once.
TEST_F(RequestTest, ByteAtATime) {
  // Accepted, refused and unfinished heads, since feeding in pieces must not change any of the
  // three results.
  const std::string heads[] = {
      "GET http://[::1]:8080/a?b HTTP/1.0\r\nCookie: brondell=2\r\nRange: bytes=3-9\r\n\r\n",
      "POST /form HTTP/1.1\r\nHost: example:81\r\nContent-Length: 3\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\nabc",
      "GET / HTTP/1.0\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\rX-A: b\r\n\r\n",
      // Where a head ends, and the header lines that refuse it.
      "GET / HTTP/1.1\r\nHost: a\r\n\r\nX\n",
      "GET / HTTP/1.1\nHost: a\n\r\n",
      "GET / HTTP/1.0\nHost: a\nX\n",
      "GET / HTTP/1.0\nHost: a\nX\n\nbody",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nbroken\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nCookie\t: a\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n 6\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
  };
  for (const std::string &head : heads) {
    http_parse_result whole = parse_request(head);
    http_request once = req;
    // Taken before http_free_request drops the request's hold on the buffer; without it the
    // comparison below could read text that is gone.
    buffer *keep = buffer_ref(req.buffer);  // `once` points into it
    buffer *b = http_testing::make_buffer("");
    http_free_request(&req);
    http_init_request(&req, b, &parse);
    http_parse_result rc = more;
    size_t fed = 0;
    while (rc == more && fed < head.size()) {
      // Adding may move the storage, so what the parser carries from call to call must be
      // positions, not pointers.
      buffer_add(b, head.data() + fed++, 1);
      rc = http_parse_request(&req, &parse);
      if (rc == more) {
        // Each unfinished call must have scanned up to the last byte fed, or the next one would go
        // over bytes again.
        ASSERT_EQ(parse.offset, (int)fed);
      }
    }
    EXPECT_EQ(rc, whole) << head;
    EXPECT_EQ(req.body_start, once.body_start);
    if (rc == ok) expect_same_request(req, once);
    buffer_unref(keep);
  }
}

// The head ends at the first empty line, whatever its line ends; a one-byte
// line right after it is body.
TEST_F(RequestTest, OnlyAnEmptyLineEndsTheHead) {
  struct {
    std::string head;
    // For the first row, 14 bytes of request line and 2 for its end, 7 and 2 for the Host line and
    // 2 for the empty line make 27. Each line end without a carriage return takes one off.
    int body_start;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nX\n", 27},
      {"GET / HTTP/1.1\nHost: a\n\nX\n", 24},
      {"GET / HTTP/1.1\r\nHost: a\r\n\nX\n", 26},
      {"GET / HTTP/1.1\nHost: a\n\r\nX\n", 25},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(c.head), ok) << c.head;
    EXPECT_EQ(req.body_start, c.body_start) << c.head;
    // The X behind the empty line must not be counted as a header.
    EXPECT_EQ(req.num_headers, 1) << c.head;
    EXPECT_EQ(text(req.buffer->buf + req.body_start, req.buffer->size - req.body_start), "X\n");
  }
}

// The bare carriage return at every position within the scanner's blocks;
// a body byte after the head is never judged.
TEST_F(RequestTest, BareCarriageReturnAnywhere) {
  // The text before the padding is 32 bytes, so the carriage return moves over offsets 32 to 71,
  // through each place in a block of up to 32 bytes.
  for (int pad = 0; pad < 40; pad++) {
    std::string line = "X-Pad: " + std::string((size_t)pad, 'a');
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\n" + line + "\rb\r\n\r\n"), bad) << pad;
    // The same padding without the stray carriage return passes, so the refusal above is not due
    // to the line's length.
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n"), ok) << pad;
    // A carriage return and a NUL, both refused in a head, are allowed here since they come after
    // its end; the 3 keeps the NUL in the string.
    const std::string body("\r\0x", 3);
    EXPECT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\n" + line + "\r\n\r\n" + body), ok) << pad;
  }
}

TEST_F(RequestTest, ResumesWithoutRescanning) {
  buffer *b = http_testing::make_buffer("GET / HT");
  http_init_request(&req, b, &parse);
  EXPECT_EQ(http_parse_request(&req, &parse), more);
  // The 8 bytes so far have been scanned, and the next call begins behind them.
  EXPECT_EQ(parse.offset, 8);
  EXPECT_EQ(parse.state, HTTP_STATE_SCANNING);
  // Bytes before the saved offset are not looked at again: a line feed
  // planted there is never recorded.
  b->buf[3] = '\n';
  buffer_add(b, "TP/1.1\r\nHost: a\r\n\r\n", 19);
  // The result is not checked: the planted line feed has spoilt the request line. What counts is
  // what the scanner recorded.
  http_parse_request(&req, &parse);
  // The request line and the Host line; the planted line feed would have made it three.
  EXPECT_EQ(parse.num_lines, 2);
  // The line feed of GET / HTTP/1.1: 14 characters, then the carriage return at 14 and this at 15.
  EXPECT_EQ(parse.lines[0], 15);
}

TEST_F(RequestTest, PreconditionsAreFatal) {
  ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\n\r\n"), ok);
  // EXPECT_DEATH runs the call in a child process, so the request here is left as it was. The text
  // is a pattern for the failed condition as the check prints it, so rewording the condition
  // breaks the test.
  EXPECT_DEATH(http_parse_request(&req, &parse), "parse->state == 3");
  http_request empty{};
  http_parse fresh{};
  // With the state in order, the check on the state passes and the one on the buffer is reached.
  fresh.state = HTTP_STATE_SCANNING;
  EXPECT_DEATH(http_parse_request(&empty, &fresh), "request->buffer != \\(\\(void \\*\\)0\\)");
  http_reply none{};
  // fresh can be used again, since the death before it took place in the child.
  EXPECT_DEATH(http_parse_reply(&none, &fresh), "reply->buffer != \\(\\(void \\*\\)0\\)");
}

// Under the sanitizer build: every prefix of some heads, and random heads
// made of the bytes that matter to the parser, must parse without reading
// outside the buffer, and a complete result must point inside it.
TEST_F(RequestTest, TruncatedAndRandomHeads) {
  const std::string heads[] = {
      "GET http://[::1]:8080/a?b HTTP/1.0\r\nHost: x\r\nRange: bytes=1-2\r\n"
      "Cookie: brondell=12\r\nAuthorization: Basic dXNlcjpw\r\n\r\n",
      "POST http://h:1/ HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\nHost: [::1]:99\nConnection: close\nX\n",
  };
  for (const std::string &head : heads) {
    // n runs from no bytes to the whole head, and parse_request copies them to a buffer that ends
    // with them, so a read too far hits its end.
    for (size_t n = 0; n <= head.size(); n++) {
      http_parse_result rc = parse_request(std::string_view(head.data(), n));
      EXPECT_TRUE(is_result(rc)) << n;
    }
  }
  // Random heads built line by line from pieces that matter, then mutated;
  // each is parsed whole and again in three pieces, which must agree.
  std::mt19937 rng(12345);
  // Picks one piece at random; a piece listed twice comes up twice as often, which keeps enough
  // heads valid.
  auto pick = [&rng](std::initializer_list<const char *> choices) {
    return std::string(choices.begin()[rng() % choices.size()]);
  };
  int complete = 0;
  for (int round = 0; round < 20000; round++) {
    std::string head = pick({"GET", "GET", "POST", "PUT", " get", "G\tT", ""}) + pick({" ", " ", "  ", ""}) +
                       pick({"/", "/a;b", "http://h", "http://[::1]:80/x", "http://h:99999/", "/cache_status",
                             "http://:5/"}) +
                       pick({" HTTP/1.1", " HTTP/1.1", " HTTP/1.0", " http/1.1", " HTTP/2", ""}) +
                       pick({"\r\n", "\n"});
    int lines = (int)(rng() % 8);
    for (int i = 0; i < lines; i++) {
      head += pick({"Host", "Host", "Content-Length", "Transfer-Encoding", "Range", "Cookie", "Connection",
                    "X-A", "Host ", " Te", "Expect", "Authorization"}) +
              pick({": ", ": ", ":", " : ", ""}) +
              pick({"a", "[::1]:8", "5", "-1", "chunked", "bytes=1-2", "brondell=7", "close", "100-continue",
                    "Basic dXNlcjpw", "", "[::1"}) +
              pick({"\r\n", "\r\n", "\r\n", "\n", "\r", "\0\r\n"});
    }
    // The last piece decides whether the head ends at all; with X or nothing it may stay
    // unfinished and give more.
    head += pick({"\r\n", "\n", "X\n", ""});
    // m starts at -2 to 1, so about one head in four gets one byte replaced. The test for an empty
    // head avoids a remainder by zero.
    for (int m = (int)(rng() % 4) - 2; m > 0 && !head.empty(); m--)
      head[rng() % head.size()] = "\r\n\0 :[]-"[rng() % 9];

    http_parse_result rc = parse_request(head);
    ASSERT_TRUE(is_result(rc));
    int body_start = req.body_start;
    if (rc == ok) {
      complete++;
      // The end is that of the head, not of the buffer: host, URL and header values may not reach
      // into the body.
      const char *begin = req.buffer->buf, *end = begin + req.body_start;
      if (req.host_len > 0) {
        ASSERT_TRUE(req.host >= begin && req.host + req.host_len <= end);
      }
      // A one-byte URL is passed over: when the request line has no path, the parser gives /
      // although no such byte follows the host.
      if (req.url_len > 1) {
        ASSERT_TRUE(req.url >= begin && req.url + req.url_len <= end);
      }
      for (int i = 0; i < req.num_headers; i++)
        ASSERT_TRUE(req.headers[i].value + req.headers[i].value_len <= end);
    }

    buffer *b = http_testing::make_buffer("");
    http_free_request(&req);
    http_init_request(&req, b, &parse);
    // Two cuts in order, with cut1 from 0 to the size and cut2 from cut1 to the size, so a piece
    // may be empty and the parser may be called with nothing new.
    size_t cut1 = head.empty() ? 0 : rng() % (head.size() + 1);
    size_t cut2 = cut1 + (head.size() > cut1 ? rng() % (head.size() - cut1 + 1) : 0);
    http_parse_result split = more;
    size_t from = 0;
    for (size_t to : {cut1, cut2, head.size()}) {
      buffer_add(b, head.data() + from, (int)(to - from));
      from = to;
      split = http_parse_request(&req, &parse);
      // Once accepted, the head must not be parsed again: a call in the state PARSED is fatal.
      if (split != more) break;
    }
    ASSERT_EQ(split, rc) << head;
    if (rc != more) {
      ASSERT_EQ(req.body_start, body_start);
    }
  }
  EXPECT_GT(complete, 300);  // the generator reaches the decisions, not only the scanner
}

// urldecode works in place and returns the new length. A + becomes a space, %41 and %u0042 become
// A and B, and %zz loses its percent sign and gives zz, while a % or %4 cut short by the end stays
// as it is.
TEST(UrlDecodeTest, Escapes) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%41%u0042+%zz%", "aAB zz%"},
      {"%2f%2F", "//"},
      {"%", "%"},
      {"%4", "%4"},
      {"%u004", "%u004"},    // too short for %u00XX: copied unchanged
      {"%u1234", "%u1234"},  // not %u00XX: copied unchanged
      {"%U00zz", "%U00zz"},
      {"%00x", std::string("\0x", 2)},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto &c : cases) {
    std::string s = c.in + "#";  // room for the terminator
    // The size passed leaves out the added byte, so the terminator has room when nothing was
    // decoded: plain keeps its 5 bytes and the NUL takes the place of the #.
    int n = urldecode(s.data(), (int)c.in.size());
    // Built from the returned length, since the text may hold a NUL of its own: %00x gives 2
    // bytes.
    EXPECT_EQ(std::string(s.data(), (size_t)n), c.out) << c.in;
    EXPECT_EQ(s[(size_t)n], '\0');
  }
}

}  // namespace
