// Header table, header index, lookups and the small decisions built on them.

#include <cstring>

#include "http_testing.h"

namespace {

using http_testing::HttpTest;
using http_testing::text;

TEST(HeaderIdTest, EveryKnownNameInAnyCase) {
  // Ids start at 1 because 0 is what the lookup returns for an unknown name. Each id is also the
  // index of its spelling in HeaderStrings, so a table entry that is out of step with the enum
  // fails here.
  for (int id = 1; id < HTTP_NUM_HEADER_IDS; id++) {
    std::string name = HeaderStrings[id], upper = name, lower = name;
    for (char &c : upper) c = (char)toupper(c);
    for (char &c : lower) c = (char)tolower(c);
    for (const std::string &n : {name, upper, lower})
      EXPECT_EQ(http_get_headerid(n.data(), (int)n.size()), id) << n;
  }
}

TEST(HeaderIdTest, UnknownAndNearNames) {
  // The near misses differ from a known name by a single trailing byte, a missing letter, or two
  // swapped letters at the same length ("Content-Lenght"), so matching on length or on a prefix
  // alone would not pass.
  struct {
    const char *name;
    int id;
  } cases[] = {
      {"X-Forwarded-For", 0},
      {"Host ", 0},
      {"Hos", 0},
      {"Te", HEADER_TE},
      {"TE", HEADER_TE},
      {"Tx", 0},
      {"T", 0},
      {"Content-Lengths", 0},
      {"Content-Lenght", 0},
      {"Vary\r", 0},
      {"content-type", HEADER_CONTENT_TYPE},
  };
  for (const auto &c : cases) EXPECT_EQ(http_get_headerid(c.name, (int)strlen(c.name)), c.id) << c.name;
  // The length decides, not the terminator: the pointer is to a known name, yet zero or negative
  // lengths match nothing.
  EXPECT_EQ(http_get_headerid("Host", 0), 0);
  EXPECT_EQ(http_get_headerid("Host", -1), 0);
}

TEST_F(HttpTest, IndexKeepsUnknownNamesAndRawValues) {
  // The Vary line ends in a bare LF and the Date line has nothing after its colon; both are still
  // accepted and indexed in a reply.
  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\n"
                        "X-Forwarded-For: 1.2.3.4\r\n"
                        "Host : a\r\n"
                        "Set-Cookie:   b=1  \r\n"
                        "Vary:\tAccept\n"
                        "Date:\r\n"
                        "\r\n"),
            http_parse_result::ok);
  // This has to be an ASSERT: the checks below read entries up to index 4, which mean nothing if
  // fewer were stored.
  ASSERT_EQ(rep.num_headers, 5);
  const http_header *h = rep.headers;
  EXPECT_EQ(h[0].id, 0);
  EXPECT_EQ(text(h[0].name, h[0].name_len), "X-Forwarded-For");
  EXPECT_EQ(text(h[0].value, h[0].value_len), "1.2.3.4");
  // The blank before the colon is no part of a reply header's name.
  EXPECT_EQ(h[1].id, HEADER_HOST);
  EXPECT_EQ(text(h[1].name, h[1].name_len), "Host");
  EXPECT_EQ(h[2].id, HEADER_SET_COOKIE);
  EXPECT_EQ(text(h[2].value, h[2].value_len), "b=1  ");     // trailing spaces stay
  EXPECT_EQ(text(h[3].value, h[3].value_len), "\tAccept");  // tabs are not skipped
  EXPECT_EQ(h[4].id, HEADER_DATE);
  EXPECT_EQ(h[4].value_len, 0);
}

// A line without a colon is no header, and the lines after it still are.
TEST_F(HttpTest, LineWithoutColonIsLeftOutOfTheIndex) {
  // The indented line has no colon either, so it is dropped as well and B directly follows A at
  // index 1.
  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nA: 1\r\nbroken line\r\n folded\r\nB: 2\r\n\r\n"),
            http_parse_result::ok);
  ASSERT_EQ(rep.num_headers, 2);
  EXPECT_EQ(text(rep.headers[0].name, rep.headers[0].name_len), "A");
  EXPECT_EQ(text(rep.headers[1].name, rep.headers[1].name_len), "B");
  EXPECT_EQ(text(rep.headers[1].value, rep.headers[1].value_len), "2");
}

TEST_F(HttpTest, LookupsByIdAndByName) {
  ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\nCookie: first=1\r\nCookie: second=2\r\n"
                          "Content-Length: 42\r\nX-Other: z\r\n\r\n"),
            http_parse_result::ok);
  // With a repeated header the first occurrence wins, by id as well as by name.
  EXPECT_EQ(http_getheader(req.headers, req.num_headers, HEADER_COOKIE), "first=1");
  EXPECT_EQ(http_get_request_header(&req, "cookie"), "first=1");
  EXPECT_EQ(http_get_request_header(&req, "COOKIE"), "first=1");
  EXPECT_EQ(http_get_request_header(&req, "X-Other").data(), nullptr);  // not a known header
  // An absent header comes back as a view with null data, not as an error.
  std::string_view missing = http_getheader(req.headers, req.num_headers, HEADER_RANGE);
  EXPECT_EQ(missing.data(), nullptr);
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(http_hasheader(req.headers, req.num_headers, HEADER_HOST), 1);
  EXPECT_EQ(http_hasheader(req.headers, req.num_headers, HEADER_VARY), 0);
  EXPECT_EQ(http_getheader_int(req.headers, req.num_headers, HEADER_CONTENT_LENGTH), 42u);
  // An absent header reads as 0, the same as a header whose value is "0"; http_hasheader tells the
  // two apart.
  EXPECT_EQ(http_getheader_int(req.headers, req.num_headers, HEADER_RANGE), 0u);
}

TEST_F(HttpTest, HeaderIntAndDate) {
  // Reading stops at the first byte that is not a digit, so "123abc" gives 123 and "x" gives 0. A
  // minus sign wraps, -1 becoming 0xffffffff, while a value too large for 32 bits saturates at
  // that same number, so the maximum does not reveal which input produced it.
  struct {
    const char *value;
    uint32_t n;
  } ints[] = {
      {"0", 0},
      {"123abc", 123},
      {"-1", 0xffffffffu},
      {"4294967295", 0xffffffffu},
      {"4294967294", 4294967294u},
      {"99999999999999999999", 0xffffffffu},
      {"+7", 7},
      {"x", 0},
  };
  for (const auto &c : ints) {
    // Not a Content-Length: the reply parser refuses most of these there.
    ASSERT_EQ(parse_reply(std::string("HTTP/1.1 200 OK\r\nExpires: ") + c.value + "\r\n\r\n"),
              http_parse_result::ok);
    EXPECT_EQ(http_getheader_int(rep.headers, rep.num_headers, HEADER_EXPIRES), c.n) << c.value;
  }
  ASSERT_EQ(parse_reply("HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                        "Expires: soon\r\nLast-Modified:\r\n\r\n"),
            http_parse_result::ok);
  // Three outcomes are kept apart: a readable date gives its seconds, text that is no date gives
  // -1, and an empty or absent header gives 0.
  EXPECT_EQ(http_getheader_date(rep.headers, rep.num_headers, HEADER_DATE), 784111777);
  EXPECT_EQ(http_getheader_date(rep.headers, rep.num_headers, HEADER_EXPIRES), -1);
  EXPECT_EQ(http_getheader_date(rep.headers, rep.num_headers, HEADER_LAST_MODIFIED), 0);
  EXPECT_EQ(http_getheader_date(rep.headers, rep.num_headers, HEADER_COOKIE), 0);
}

TEST_F(HttpTest, KeepAliveDecision) {
  // Connection is consulted first, and its close beats a Proxy-Connection: keep-alive. If it holds
  // neither word, as with "TE" or an empty value, Proxy-Connection decides. Failing both, the
  // version does: 1.1 keeps the connection, 1.0 does not.
  struct {
    const char *version;
    const char *headers;
    int keepalive;
  } cases[] = {
      {"HTTP/1.1", "", 1},
      {"HTTP/1.0", "", 0},
      {"HTTP/1.1", "Connection: close\r\n", 0},
      {"HTTP/1.1", "Connection: CLOSE\r\n", 0},
      {"HTTP/1.0", "Connection: keep-alive\r\n", 1},
      {"HTTP/1.0", "Connection: Keep-Alive, TE\r\n", 1},
      {"HTTP/1.1", "Connection: TE\r\nProxy-Connection: close\r\n", 0},
      {"HTTP/1.0", "Connection:\r\nProxy-Connection: keep-alive\r\n", 1},
      {"HTTP/1.1", "Connection: close\r\nProxy-Connection: keep-alive\r\n", 0},
      {"HTTP/1.0", "Connection: upgrade\r\n", 0},
  };
  for (const auto &c : cases) {
    std::string head = std::string("HTTP") + (c.version + 4) + " 200 OK\r\n" + c.headers + "\r\n";
    ASSERT_EQ(parse_reply(head), http_parse_result::ok) << head;
    EXPECT_EQ(rep.keepalive, c.keepalive) << head;
    // The parser's stored decision and a direct call on the same headers must agree.
    EXPECT_EQ(http_can_keepalive(rep.headers, rep.num_headers, rep.http11), c.keepalive);
  }
}

TEST_F(HttpTest, BasicUserName) {
  struct {
    const char *authorization;
    int dstsize;
    const char *user;
  } cases[] = {
      {"Basic dXNlcjpzZWNyZXQ=", 64, "user"},    // user:secret
      {"basic   dXNlcjpzZWNyZXQ=", 64, "user"},  // any case, several spaces
      {"Basic dXNlcjpzZWNyZXQ=", 3, "us"},       // cut to the destination
      {"Basic bm9jb2xvbg==", 64, ""},            // "nocolon"
      {"Basic OnB3", 64, ""},                    // ":pw": empty name
      {"Basic dXM", 64, ""},                     // shorter than one group
      {"Basic ", 64, ""},
      {"Bearer dXNlcjpzZWNyZXQ=", 64, ""},
      {"Basic dXNlcjpzZWNyZXQ", 64, "user"},  // partial last group ignored
  };
  for (const auto &c : cases) {
    ASSERT_EQ(parse_request(std::string("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: ") + c.authorization +
                            "\r\n\r\n"),
              http_parse_result::ok);
    char dst[64];
    // The filler makes a missing terminator visible: the cases that expect an empty name pass only
    // if the call itself writes the zero byte.
    memset(dst, 'x', sizeof(dst));
    // The size includes the terminator, which is why a size of 3 leaves "us" from "user".
    http_get_username(&req, dst, c.dstsize);
    EXPECT_STREQ(dst, c.user) << c.authorization;
  }
  // At most 42 groups (126 bytes) are decoded: "aaa" * 42 then ":pw".
  std::string aaa;
  // Each "YWFh" decodes to "aaa", so 41 groups give 123 bytes. The "OnB3" appended below is then
  // group 42, the last one decoded, and its colon is still found.
  for (int i = 0; i < 41; i++) aaa += "YWFh";
  char dst[200];
  ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " + aaa + "OnB3\r\n\r\n"),
            http_parse_result::ok);
  http_get_username(&req, dst, sizeof(dst));
  EXPECT_EQ(std::string(dst), std::string(123, 'a'));
  // One more group pushes the colon into group 43, beyond what is decoded. Without a colon there
  // is no name, so the result is empty rather than a cut one, and it must overwrite the 123
  // letters left in dst.
  ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\nAuthorization: Basic " + aaa + "YWFhOnB3\r\n\r\n"),
            http_parse_result::ok);
  http_get_username(&req, dst, sizeof(dst));
  EXPECT_STREQ(dst, "");
}

TEST(FindStringTest, BoundsAndCase) {
  const char *s = "Cache-Control: No-Cache";
  int end = (int)strlen(s);
  // The result is an offset from the start of the string, not from the position where the search
  // began.
  EXPECT_EQ(findstring(s, 0, end, "no-cache"), 15);
  EXPECT_EQ(findstring(s, 16, end, "no-cache"), -1);
  EXPECT_EQ(findstring(s, 0, end - 1, "no-cache"), -1);  // must lie wholly inside
  EXPECT_EQ(findstring(s, 0, end, "CACHE"), 0);
  // The needle is longer than the range, so the search must give up before comparing beyond it.
  EXPECT_EQ(findstring(s, 0, 3, "Cache-Control: No-Cache and more"), -1);
  EXPECT_EQ(findstring(s, 0, end, "absent"), -1);
}

TEST_F(HttpTest, FreeDropsReferences) {
  buffer *b = http_testing::make_buffer("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  buffer *key = http_testing::make_buffer("a/");
  // The extra references are the ones the request will own. The test keeps its own, so the buffers
  // are still alive when their counts are read after the free.
  buffer_ref(b);
  buffer_ref(key);
  http_init_request(&req, b, &parse);
  EXPECT_EQ(parse.state, HTTP_STATE_SCANNING);
  EXPECT_EQ(parse.offset, 0);
  // Plain assignment hands the reference over without raising the count; http_free_request drops
  // it together with the one on the buffer.
  req.cache_key = key;
  http_free_request(&req);
  EXPECT_EQ(req.buffer, nullptr);
  EXPECT_EQ(b->refcount, 1);
  EXPECT_EQ(key->refcount, 1);
  // A second drop here would consume the test's own references and leave the two unrefs below
  // working on freed buffers.
  http_free_request(&req);  // a zeroed record is fine
  buffer_unref(b);
  buffer_unref(key);
}

}  // namespace
