// Decisions of the connection code seen through the real binary: interim
// heads, backends that send more than they announce, a chunked request body
// followed by a pipelined request, and a kept backend connection that drops
// the request it was given. The same road with the loop turned inside the
// test process is in tests/core/loop_test.cpp.

#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// How long a connection that should see nothing more is watched.
constexpr int QUIET_MS = 200;

}  // namespace

TEST(RelayEdges, InterimHeadsAreDroppedAndTheReplyFollows) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  Reply r = t.exchange(get("/hints"),
                       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n"
                       "HTTP/1.1 100 Continue\r\n\r\n" +
                           ok_reply("final"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final");
  EXPECT_EQ(r.header("Connection"), "Keep-Alive");

  // Both connections carry on.
  EXPECT_EQ(t.forward(get("/again")).start_line, "GET /again HTTP/1.1");
  EXPECT_EQ(t.answer(ok_reply("2")).body, "2");
}

TEST(RelayEdges, BytesBeyondContentLengthNeverReachTheClient) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (bool with_head : {true, false}) {
    SCOPED_TRACE(with_head ? "extra bytes in the head's read" : "extra bytes in a later read");
    t.reconnect();
    t.forward(get("/over"));
    if (with_head) {
      t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbodyGARBAGE");
    } else {
      t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n");
      t.bc.send(std::string(4000, 'b') + "GARBAGE");
    }
    Reply r = t.c.read_reply();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body.size(), with_head ? 4u : 4000u);
    // The next request does not go to a backend connection that still
    // holds stray bytes.
    t.c.send(get("/next"));
    BackendConn next = t.be.accept();
    ASSERT_GE(next.fd, 0) << "the dirty backend connection was reused";
    EXPECT_EQ(next.read_request().start_line, "GET /next HTTP/1.1");
    next.send(ok_reply("n"));
    Reply rn = t.c.read_reply();
    EXPECT_EQ(rn.body, "n");
    EXPECT_EQ(rn.raw.find("GARBAGE"), std::string::npos);
  }
}

TEST(RelayEdges, ChunkedRequestBodyEndsWhereItsFramingEnds) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string pipelined = get("/second");

  // All in one read with the head: the pipelined request is answered next.
  EXPECT_EQ(t.forward(head + body + pipelined).body, "hello world");
  EXPECT_EQ(t.answer(ok_reply("first")).body, "first");
  EXPECT_EQ(t.bc.read_request().start_line, "GET /second HTTP/1.1");
  EXPECT_EQ(t.answer(ok_reply("second")).body, "second");

  // Body after the head, with the pipelined request in the body's last
  // read: the backend gets the body and nothing more; the client is told
  // the connection closes, and it does.
  t.reconnect();
  t.c.send(head);
  t.bc = t.be.accept();
  std::string forwarded = t.bc.read_head();
  ASSERT_FALSE(forwarded.empty());
  t.c.send(body + pipelined);
  EXPECT_EQ(t.bc.read_exact(body.size()), body);
  Reply r = t.answer(ok_reply("done"));
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "Close");
  EXPECT_TRUE(t.c.closed_within());
  // Nothing after the body reached the backend, whose connection stays
  // fit for another client's request.
  EXPECT_EQ(t.bc.read_some(QUIET_MS), "") << "bytes after the chunked body reached the backend";
}

TEST(RelayEdges, KeptBackendConnectionThatDropsTheRequestIsReplacedOnce) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.exchange(get("/one"), ok_reply("1")).body, "1");

  // The kept connection takes the next request and closes without a byte,
  // as a backend does whose idle time-out struck at that moment.
  EXPECT_EQ(t.forward(get("/two")).start_line, "GET /two HTTP/1.1");
  t.bc.close();
  t.bc = t.be.accept();
  ASSERT_GE(t.bc.fd, 0) << "the request was not sent again";
  EXPECT_EQ(t.bc.read_request().start_line, "GET /two HTTP/1.1");
  EXPECT_EQ(t.answer(ok_reply("2")).body, "2");

  // A request with a body is not repeated: the client gets the 503.
  EXPECT_EQ(t.forward("POST /three HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx").start_line,
            "POST /three HTTP/1.1");
  t.bc.close();
  EXPECT_EQ(t.c.read_to_eof(), std::string(HEAD_503));
  EXPECT_FALSE(t.be.has_pending_connection());
}
