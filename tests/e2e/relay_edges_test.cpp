// Decisions of the connection code seen through the real binary: interim
// heads, backends that send more than they announce, a chunked request body
// followed by a pipelined request, and a kept backend connection that drops
// the request it was given. The same road with the loop turned inside the
// test process is in tests/core/loop_test.cpp.

#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

TEST(RelayEdges, InterimHeadsAreDroppedAndTheReplyFollows) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/hints"));
  BackendConn bc = be.accept();
  bc.read_request();
  bc.send(
      "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 100 Continue\r\n\r\n" +
      ok_reply("final"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final");
  EXPECT_EQ(r.header("Connection"), "Keep-Alive");

  // Both connections carry on.
  c.send(get("/again"));
  EXPECT_EQ(bc.read_request().start_line, "GET /again HTTP/1.1");
  bc.send(ok_reply("2"));
  EXPECT_EQ(c.read_reply().body, "2");
}

TEST(RelayEdges, BytesBeyondContentLengthNeverReachTheClient) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  for (bool with_head : {true, false}) {
    SCOPED_TRACE(with_head ? "extra bytes in the head's read" : "extra bytes in a later read");
    Client c(proxy);
    c.send(get("/over"));
    BackendConn bc = be.accept();
    bc.read_request();
    if (with_head) {
      bc.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyGARBAGE");
    } else {
      bc.send("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n");
      bc.send(std::string(4000, 'b') + "GARBAGE");
    }
    Reply r = c.read_reply();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), with_head ? 4u : 4000u);
    // The next request does not go to a backend connection that still
    // holds stray bytes.
    c.send(get("/next"));
    BackendConn next = be.accept();
    ASSERT_GE(next.fd, 0) << "the dirty backend connection was reused";
    EXPECT_EQ(next.read_request().start_line, "GET /next HTTP/1.1");
    next.send(ok_reply("n"));
    Reply rn = c.read_reply();
    EXPECT_EQ(rn.body, "n");
    EXPECT_EQ(rn.raw.find("GARBAGE"), std::string::npos);
  }
}

TEST(RelayEdges, ChunkedRequestBodyEndsWhereItsFramingEnds) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string pipelined = get("/second");

  // All in one read with the head: the pipelined request is answered next.
  {
    Client c(proxy);
    c.send(head + body + pipelined);
    BackendConn bc = be.accept();
    Request r = bc.read_request();
    EXPECT_EQ(r.body, "hello world");
    bc.send(ok_reply("first"));
    EXPECT_EQ(c.read_reply().body, "first");
    Request second = bc.read_request();
    EXPECT_EQ(second.start_line, "GET /second HTTP/1.1");
    bc.send(ok_reply("second"));
    EXPECT_EQ(c.read_reply().body, "second");
  }
  // Body after the head, with the pipelined request in the body's last
  // read: the backend gets the body and nothing more; the client is told
  // the connection closes, and it does.
  {
    Client c(proxy);
    c.send(head);
    BackendConn bc = be.accept();
    std::string forwarded = bc.read_head();
    ASSERT_FALSE(forwarded.empty());
    c.send(body + pipelined);
    EXPECT_EQ(bc.read_exact(body.size()), body);
    bc.send(ok_reply("done"));
    Reply r = c.read_reply();
    EXPECT_EQ(r.body, "done");
    EXPECT_EQ(r.header("Connection"), "Close");
    EXPECT_TRUE(c.closed_within());
    // The proxy closed the backend connection too; nothing else came.
    EXPECT_EQ(bc.read_to_eof(), "") << "bytes after the chunked body reached the backend";
    EXPECT_TRUE(bc.eof);
  }
}

TEST(RelayEdges, KeptBackendConnectionThatDropsTheRequestIsReplacedOnce) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/one"));
  BackendConn first = be.accept();
  first.read_request();
  first.send(ok_reply("1"));
  EXPECT_EQ(c.read_reply().body, "1");

  // The kept connection takes the next request and closes without a byte,
  // as a backend does whose idle time-out struck at that moment.
  c.send(get("/two"));
  EXPECT_EQ(first.read_request().start_line, "GET /two HTTP/1.1");
  first.close();
  BackendConn second = be.accept();
  ASSERT_GE(second.fd, 0) << "the request was not sent again";
  EXPECT_EQ(second.read_request().start_line, "GET /two HTTP/1.1");
  second.send(ok_reply("2"));
  EXPECT_EQ(c.read_reply().body, "2");

  // A request with a body is not repeated: the client gets the 503.
  c.send("POST /three HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx");
  EXPECT_EQ(second.read_request().start_line, "POST /three HTTP/1.1");
  second.close();
  EXPECT_EQ(c.read_to_eof(), std::string(HEAD_503));
  EXPECT_FALSE(be.has_pending_connection());
}
