// Message writers against the exact bytes they must produce.

#include <arpa/inet.h>

#include <cstring>

#include "http_testing.h"

namespace {

using http_testing::HttpTest;
using http_testing::text;

// The IPv4 address is laid over sockaddr_in6 storage because http_write_request is handed its
// client in that type. The smaller sockaddr_in fits inside it, and the family field tells a reader
// which of the two layouts is there. The rest of the storage, port included, stays zero.
sockaddr_in6 ipv4(const char *a) {
  sockaddr_in6 storage{};
  sockaddr_in *in = reinterpret_cast<sockaddr_in *>(&storage);
  in->sin_family = AF_INET;
  inet_pton(AF_INET, a, &in->sin_addr);
  return storage;
}

sockaddr_in6 ipv6(const char *a) {
  sockaddr_in6 storage{};
  storage.sin6_family = AF_INET6;
  inet_pton(AF_INET6, a, &storage.sin6_addr);
  return storage;
}

class WriterTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    out = http_testing::make_buffer("");
  }
  // Undoes SetUp in reverse order, so the buffer is released while the base fixture still stands.
  void TearDown() override {
    buffer_unref(out);
    HttpTest::TearDown();
  }

  std::string write_request(const std::string &head, const sockaddr_in6 &client,
                            std::string_view request_id = {}) {
    EXPECT_EQ(parse_request(head), http_parse_result::ok) << head;
    buffer_reset(out);
    http_write_request(&req, out, &client, request_id);
    return std::string(text(out));
  }

  // Parses a request and a reply head, then writes the reply.
  std::string write_reply(const std::string &request, const std::string &reply, bool from_cache = false,
                          bool chunked = false, int session_id = 0, bool gzipped = false) {
    EXPECT_EQ(parse_request(request), http_parse_result::ok) << request;
    EXPECT_EQ(parse_reply(reply), http_parse_result::ok) << reply;
    // Set by hand once both heads are parsed: the writer reads this flag to add its own
    // "Content-Encoding: gzip" and "Vary" lines, whatever encoding the backend's head names.
    rep.gzipped = gzipped;
    buffer_reset(out);
    http_write_reply(&rep, &req, out, from_cache, chunked, session_id);
    return std::string(text(out));
  }

  buffer *out = nullptr;
};

TEST_F(WriterTest, RequestFromAbsoluteUrl) {
  const std::string head = "GET http://h:8080/x?y HTTP/1.0\r\nAccept: */*\r\n\r\n";
  EXPECT_EQ(write_request(head, ipv4("10.1.2.3")),
            "GET /x?y HTTP/1.0\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "Host: h:8080\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Forwarded-For: 10.1.2.3\r\n"
            "\r\n");
  settings.direct = false;
  http_init(settings);
  EXPECT_EQ(write_request(head, ipv4("10.1.2.3")),
            "GET /x?y HTTP/1.0\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "Host: h\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Forwarded-For: 10.1.2.3\r\n"
            "\r\n");
}

// An absolute URL whose query follows the host goes out with the "/" that
// the request line needs.
TEST_F(WriterTest, RequestQueryAfterHostGetsItsSlash) {
  settings.direct = false;
  http_init(settings);
  EXPECT_EQ(write_request("GET http://h?id=1' HTTP/1.1\r\n\r\n", ipv4("10.0.0.1")),
            "GET /?id=1' HTTP/1.1\r\n"
            "Connection: keep-alive\r\n"
            "Host: h\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Forwarded-For: 10.0.0.1\r\n"
            "\r\n");
}

// Connection, Proxy-Connection, Cache-Control and Host are taken out of the client's headers, and
// Connection and Host are then stated again after the remaining ones. The client's X-Forwarded-For
// stays, and the real peer gets a second line below it. Blanks before a value shrink to one, and
// the body is not part of the output. A POST gets no max-age line, unlike the GETs in the other
// tests.
TEST_F(WriterTest, RequestDropsHopHeadersAndStatesItsOwn) {
  EXPECT_EQ(write_request("POST /form HTTP/1.1\r\n"
                          "Connection: keep-alive\r\n"
                          "Proxy-Connection: keep-alive\r\n"
                          "Cache-Control: no-cache\r\n"
                          "Host: a\r\n"
                          "X-Forwarded-For: 1.1.1.1\r\n"
                          "Content-Length:   4\r\n"
                          "\r\nbody",
                          ipv4("192.168.1.5")),
            "POST /form HTTP/1.1\r\n"
            "X-Forwarded-For: 1.1.1.1\r\n"
            "Content-Length: 4\r\n"
            "Connection: keep-alive\r\n"
            "Host: a\r\n"
            "X-Forwarded-For: 192.168.1.5\r\n"
            "\r\n");
}

// The client's X-Request-Id headers, in any case and however many, give way
// to the one id the proxy sends.
TEST_F(WriterTest, RequestIdReplacesTheClients) {
  EXPECT_EQ(write_request("GET /a HTTP/1.1\r\n"
                          "X-Request-Id: forged\r\n"
                          "Accept: */*\r\n"
                          "x-request-id: again\r\n"
                          "Host: a\r\n"
                          "\r\n",
                          ipv4("10.0.0.2"), "0123456789abcdef"),
            "GET /a HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Connection: keep-alive\r\n"
            "Host: a\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Request-Id: 0123456789abcdef\r\n"
            "X-Forwarded-For: 10.0.0.2\r\n"
            "\r\n");
}

// An upgrade goes on with both of its headers; a request whose switch is not
// let through (the core cleared `upgrade`) loses its Upgrade line.
TEST_F(WriterTest, RequestUpgrade) {
  const std::string head =
      "GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: k\r\nsec-websocket-extensions: permessage-deflate\r\n\r\n";
  EXPECT_EQ(write_request(head, ipv4("10.0.0.2")),
            "GET /ws HTTP/1.1\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Key: k\r\n"
            "sec-websocket-extensions: permessage-deflate\r\n"
            "Connection: Upgrade\r\n"
            "Host: a\r\n"
            "X-Forwarded-For: 10.0.0.2\r\n"
            "\r\n");
  const sockaddr_in6 client = ipv4("10.0.0.2");
  req.drop_ws_extensions = 1;
  buffer_reset(out);
  http_write_request(&req, out, &client, {});
  EXPECT_EQ(std::string(text(out)).find("extensions"), std::string::npos);
  req.upgrade = 0;
  buffer_reset(out);
  http_write_request(&req, out, &client, {});
  EXPECT_EQ(std::string(text(out)),
            "GET /ws HTTP/1.1\r\n"
            "Sec-WebSocket-Key: k\r\n"
            "Connection: keep-alive\r\n"
            "Host: a\r\n"
            "X-Forwarded-For: 10.0.0.2\r\n"
            "\r\n");
}

// Over TLS the backend is told so, whatever the client claimed.
TEST_F(WriterTest, RequestOverTlsSaysHttps) {
  const std::string head = "GET /a HTTP/1.1\r\nHost: a\r\nX-Forwarded-Proto: http\r\nx-forwarded-proto: gopher\r\n\r\n";
  ASSERT_EQ(parse_request(head), http_parse_result::ok);
  const sockaddr_in6 client = ipv4("10.0.0.2");
  req.via_tls = 1;
  buffer_reset(out);
  http_write_request(&req, out, &client, {});
  EXPECT_EQ(std::string(text(out)),
            "GET /a HTTP/1.1\r\n"
            "Connection: keep-alive\r\n"
            "Host: a\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Forwarded-Proto: https\r\n"
            "X-Forwarded-For: 10.0.0.2\r\n"
            "\r\n");
  // A plain request keeps what the client sent: a terminator in front may
  // have set it.
  EXPECT_NE(write_request(head, client).find("X-Forwarded-Proto: http\r\n"), std::string::npos);
}

TEST_F(WriterTest, RequestChunkedAndIpv6) {
  EXPECT_EQ(write_request("POST /up HTTP/1.1\r\nHost: [::1]:8081\r\nTransfer-Encoding: chunked\r\n\r\n",
                          ipv6("2001:db8::7")),
            "POST /up HTTP/1.1\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: keep-alive\r\n"
            "Host: [::1]:8081\r\n"
            "X-Forwarded-For: 2001:db8::7\r\n"
            "\r\n");
  settings.direct = false;
  http_init(settings);
  EXPECT_EQ(write_request("GET / HTTP/1.0\r\n\r\n", ipv4("1.2.3.4")),
            "GET / HTTP/1.0\r\n"
            "Connection: close\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Forwarded-For: 1.2.3.4\r\n"
            "\r\n");
}

TEST_F(WriterTest, ReplyGoesOutAsHttp11WithOwnConnectionLine) {
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n"
                        "Proxy-Connection: close\r\nSet-Cookie: s=1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 5\r\n"
            "Set-Cookie: s=1\r\n"
            "Connection: Keep-Alive\r\n"
            "Via: 1.1 proxy.local (brondell/3.2.5)\r\n"
            "\r\n");
  // Not delimited: the client connection cannot persist.
  settings.direct = false;
  http_init(settings);
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n",
                        "  HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html\r\n"
            "Proxy-Connection: Close\r\n"
            "\r\n");
}

TEST_F(WriterTest, ReplySwitchingProtocols) {
  EXPECT_EQ(write_reply("GET /ws HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
                        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: x\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\n"
            "Upgrade: websocket\r\n"
            "Sec-WebSocket-Accept: x\r\n"
            "Connection: Upgrade\r\n"
            "\r\n");
}

TEST_F(WriterTest, ReplyGzippedAndChunked) {
  settings.direct = false;
  http_init(settings);
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nContent-Type: text/html\r\n"
                        "Vary: Accept-Encoding\r\nContent-Encoding: identity\r\n"
                        "Transfer-Encoding: identity\r\n\r\n",
                        false, true, 0, true),
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/html\r\n"
            "Vary: Accept-Encoding\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Encoding: gzip\r\n"
            "Vary: Accept-Encoding\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n");
  // Compressed and ended by closing (an HTTP/1.0 client): the connection
  // cannot persist; the backend's own Vary stays beside ours.
  EXPECT_EQ(write_reply("GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\nVary: Cookie\r\n\r\n", false, false, 0, true),
            "HTTP/1.1 200 OK\r\n"
            "Vary: Cookie\r\n"
            "Connection: Close\r\n"
            "Content-Encoding: gzip\r\n"
            "Vary: Accept-Encoding\r\n"
            "\r\n");
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nVary: Cookie\r\n\r\n", false, true),
            "HTTP/1.1 200 OK\r\n"
            "Vary: Cookie\r\n"
            "Connection: Keep-Alive\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n");
  // Close-delimited, chunk-encoded by the proxy: delimited for the client.
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK\r\nVary: Cookie\r\n\r\n", false,
                        true),
            "HTTP/1.1 200 OK\r\n"
            "Vary: Cookie\r\n"
            "Connection: Keep-Alive\r\n"
            "Transfer-Encoding: chunked\r\n"
            "\r\n");
  // Relayed with its own chunks: a Content-Length beside them is not sent.
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Transfer-Encoding: chunked\r\n"
            "Connection: Keep-Alive\r\n"
            "\r\n");
}

// Blanks before a reply header's colon do not reach the client: the line goes
// out as "name: value", counted under its name (a Content-Length beside the
// chunks is dropped). A coding other than chunked last goes out named, with
// the connection closing after it. Equal Content-Length values go out as one.
TEST_F(WriterTest, ReplyFramingLinesGoOutAsTheyFrame) {
  settings.direct = false;
  http_init(settings);
  EXPECT_EQ(
      write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nX-A\t: 1\r\nContent-Length \t: 5\r\n"
                  "Connection : close\r\n\r\n"),
      "HTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\n"
      "X-A: 1\r\n"
      "Connection: Keep-Alive\r\n"
      "\r\n");
  EXPECT_EQ(rep.keepalive, 0);  // the backend's "Connection :" counts for its connection
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Transfer-Encoding: gzip\r\n"
            "Connection: Close\r\n"
            "\r\n");
  // Equal lengths are one, sent once.
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n",
                        "HTTP/1.1 200 OK\r\nContent-Length:  5 , 5\r\nX-A: 1\r\nContent-Length: 5\r\n\r\n"),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 5\r\n"
            "X-A: 1\r\n"
            "Connection: Keep-Alive\r\n"
            "\r\n");
}

TEST_F(WriterTest, CachedRangeIsFramedByTheRange) {
  settings.direct = false;
  http_init(settings);
  const std::string stored =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nSet-Cookie: s=1\r\n"
      "Content-Type: text/plain\r\n\r\n";
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=0-99\r\n\r\n", stored, true),
            "HTTP/1.1 206 OK\r\n"
            "Content-Type: text/plain\r\n"
            "Connection: Keep-Alive\r\n"
            "Content-Length: 100\r\n"
            "Content-Range: bytes 0-99/1000\r\n"
            "X-Cache: HIT\r\n"
            "\r\n");
  // The dispatcher fills an open end with the last byte; an end past the
  // stored body is cut to it.
  ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=990-5000\r\n\r\n"),
            http_parse_result::ok);
  ASSERT_EQ(parse_reply(stored), http_parse_result::ok);
  buffer_reset(out);
  http_write_reply(&rep, &req, out, true, false, 0);
  EXPECT_NE(text(out).find("Content-Length: 10\r\nContent-Range: bytes 990-999/1000\r\n"),
            std::string_view::npos);
  // Without a range, a cache hit keeps its length and loses its cookies.
  EXPECT_EQ(write_reply("GET / HTTP/1.1\r\nHost: a\r\n\r\n", stored, true),
            "HTTP/1.1 200 OK\r\n"
            "Content-Length: 1000\r\n"
            "Content-Type: text/plain\r\n"
            "Connection: Keep-Alive\r\n"
            "X-Cache: HIT\r\n"
            "\r\n");
}

// A range that starts at or past the end of the stored body cannot be
// served: the whole reply goes out as it was stored, never a 206 with a
// negative length.
TEST_F(WriterTest, CachedRangePastTheBodyIsIgnored) {
  settings.direct = false;
  http_init(settings);
  const std::string stored = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Type: text/plain\r\n\r\n";
  const std::string whole =
      "HTTP/1.1 200 OK\r\n"
      "Content-Length: 1000\r\n"
      "Content-Type: text/plain\r\n"
      "Connection: Keep-Alive\r\n"
      "X-Cache: HIT\r\n"
      "\r\n";
  for (const char *range : {"bytes=1000-", "bytes=1000-1005", "bytes=5000-6000"}) {
    ASSERT_EQ(parse_request(std::string("GET / HTTP/1.1\r\nHost: a\r\nRange: ") + range + "\r\n\r\n"),
              http_parse_result::ok);
    ASSERT_EQ(parse_reply(stored), http_parse_result::ok);
    if (req.range_end == 0) req.range_end = 999;  // as the dispatcher fills an open end
    EXPECT_FALSE(http_cached_range_applies(&rep, &req)) << range;
    buffer_reset(out);
    http_write_reply(&rep, &req, out, true, false, 0);
    EXPECT_EQ(text(out), whole) << range;
  }
  // The last byte is still a range of its own.
  ASSERT_EQ(parse_request("GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=999-999\r\n\r\n"),
            http_parse_result::ok);
  ASSERT_EQ(parse_reply(stored), http_parse_result::ok);
  EXPECT_TRUE(http_cached_range_applies(&rep, &req));
  buffer_reset(out);
  http_write_reply(&rep, &req, out, true, false, 0);
  EXPECT_NE(text(out).find("HTTP/1.1 206 OK\r\n"), std::string_view::npos);
  EXPECT_NE(text(out).find("Content-Length: 1\r\nContent-Range: bytes 999-999/1000\r\n"),
            std::string_view::npos);
}

TEST_F(WriterTest, SessionCookie) {
  settings.direct = false;
  http_init(settings);
  const std::string request = "GET / HTTP/1.0\r\nHost: a\r\n\r\n";
  const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(write_reply(request, reply, false, false, 2),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Length: 0\r\n"
            "Connection: Close\r\n"
            "Set-Cookie: brondell=2; Path=/; HttpOnly; SameSite=Lax\r\n"
            "\r\n");
  EXPECT_EQ(write_reply(request, reply, false, false, 0).find("brondell"), std::string::npos);
  settings.sessions = false;
  http_init(settings);
  EXPECT_EQ(write_reply(request, reply, false, false, 2).find("brondell"), std::string::npos);
}

}  // namespace
