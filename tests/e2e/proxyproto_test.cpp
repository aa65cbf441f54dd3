// Clients behind a TCP balancer: connections from a proxy_protocol_from
// source begin with a PROXY protocol header, whose address is the client
// for X-Forwarded-For, the access log and client_maxconn; anyone else's
// header, and a listed source's request without one, are refused like a
// malformed request.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

using namespace e2e;

namespace {

using std::string_literals::operator""s;

const std::string V1_HEADER = "PROXY TCP4 192.0.2.7 127.0.0.1 56324 80\r\n";
// v2, PROXY over TCP6: 2001:db8::7 port 443 to 2001:db8::1 port 80.
const std::string V2_HEADER =
    "\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x24"s
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07"s
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"s
    "\x01\xbb\x00\x50"s;
// v2 LOCAL: the balancer's own check, no client address.
const std::string V2_LOCAL = "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00"s;

std::string v1_from(const std::string &client) { return "PROXY TCP4 " + client + " 127.0.0.1 40000 80\r\n"; }

}  // namespace

TEST(ProxyProtocol, HeadersOfBothVersionsNameTheClient) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  Trio t({"proxy_protocol_from 10.0.0.0/8 127.0.0.1/32 ::1", "accesslog " + path});
  ASSERT_TRUE(t.proxy.started);

  // v1 split over reads, then two requests in one read with it: what
  // follows the header is the client's, none of it lost.
  ASSERT_TRUE(t.c.send_pieces(V1_HEADER, 5));
  Request r = t.forward(get("/v1"));
  EXPECT_EQ(r.start_line, "GET /v1 HTTP/1.1");
  EXPECT_EQ(r.header("X-Forwarded-For"), "192.0.2.7");
  EXPECT_EQ(t.answer(ok_reply("one")).body, "one");

  t.reconnect();
  t.c.send(V2_HEADER + get("/v2a") + get("/v2b"));
  t.bc = t.be.accept();
  ASSERT_GE(t.bc.fd, 0);
  r = t.bc.read_request();
  EXPECT_EQ(r.start_line, "GET /v2a HTTP/1.1");
  EXPECT_EQ(r.header("X-Forwarded-For"), "2001:db8::7");
  EXPECT_EQ(t.answer(ok_reply("a")).body, "a");
  r = next_request(t.be, t.bc);
  EXPECT_EQ(r.start_line, "GET /v2b HTTP/1.1");
  EXPECT_EQ(t.answer(ok_reply("b")).body, "b");

  // LOCAL keeps the connection's own address.
  t.reconnect();
  EXPECT_EQ(t.exchange(V2_LOCAL + get("/local"), ok_reply("l")).body, "l");
  ASSERT_TRUE(t.proxy.stop());

  const std::string log = read_file(path);
  EXPECT_NE(log.find("192.0.2.7 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("2001:db8::7 - - ["), std::string::npos) << log;
  EXPECT_NE(log.find("\n127.0.0.1 - - ["), std::string::npos) << log;
  EXPECT_EQ(log.find("PROXY"), std::string::npos) << log;
}

// A header from a source not listed is no header: the request is malformed.
TEST(ProxyProtocol, HeaderFromAnUnlistedSourceIsRefused) {
  for (const std::string &header : {V1_HEADER, V2_HEADER}) {
    Trio t({"proxy_protocol_from 127.0.0.2 10.0.0.0/8"});
    ASSERT_TRUE(t.proxy.started);
    t.c.send(header + get("/"));
    EXPECT_EQ(blocked(t.c), "");
    EXPECT_FALSE(t.be.has_pending_connection());
  }
}

TEST(ProxyProtocol, ListedSourceWithoutAValidHeaderIsRefused) {
  const std::string cases[] = {get("/"), "PROXY TCP4 192.0.2.7 127.0.0.1 1 80\n" + get("/"),
                               "PROXY TCP4 " + std::string(200, '1')};
  for (const std::string &bytes : cases) {
    Trio t({"proxy_protocol_from 127.0.0.0/8"});
    ASSERT_TRUE(t.proxy.started);
    t.c.send(bytes);
    EXPECT_EQ(blocked(t.c), "") << bytes;
    EXPECT_FALSE(t.be.has_pending_connection());
  }
}

// A header that never completes is cut at the head deadline.
TEST(ProxyProtocol, HeaderIsBoundByTheHeadDeadline) {
  Trio t({"proxy_protocol_from 127.0.0.1", "timeout head 1"});
  ASSERT_TRUE(t.proxy.started);
  t.c.send("PROXY TCP4 192.0.2.7");
  const int64_t start = now_ms();
  EXPECT_TRUE(t.c.closed_within(3000));
  EXPECT_GE(now_ms() - start, 500);
}

// The balancer's connections are counted by the client each one names.
TEST(ProxyProtocol, ClientMaxconnCountsTheAddressTheHeaderNames) {
  Trio t({"proxy_protocol_from 127.0.0.1", "client_maxconn 1"});
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.exchange(v1_from("192.0.2.7") + get("/a"), ok_reply("a")).body, "a");

  Client other(t.proxy);
  other.send(v1_from("192.0.2.8") + get("/b"));
  EXPECT_EQ(next_request(t.be, t.bc).start_line, "GET /b HTTP/1.1");
  t.bc.send(ok_reply("b"));
  EXPECT_EQ(other.read_reply().body, "b");

  // 192.0.2.7 holds its one connection (t.c, kept alive): a second is closed.
  Client again(t.proxy);
  again.send(v1_from("192.0.2.7") + get("/c"));
  EXPECT_TRUE(again.closed_within());
  EXPECT_EQ(again.pending, "");

  // Once it goes, its count is given back under the same address: a new
  // connection is admitted as soon as the proxy has seen the close.
  t.c.close();
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; attempt++) {
    Client later(t.proxy);
    later.send(v1_from("192.0.2.7") + get("/d", "www.example.com", "Connection: close\r\n"));
    if (later.closed_within(200)) continue;
    EXPECT_EQ(next_request(t.be, t.bc).start_line, "GET /d HTTP/1.1");
    t.bc.send(ok_reply("d"));
    served = later.read_reply().body == "d";
  }
  EXPECT_TRUE(served);
}
