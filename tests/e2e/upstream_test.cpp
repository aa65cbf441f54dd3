// What the client gets when the backend side fails: the 503 and its error
// page, failover between two backends, the session cookie, cut-off and
// malformed replies, and peers that reset.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// The tests drive the proxy from both ends in one thread: a client sends a request, the test
// accepts the connection the proxy opens to a Backend, and a reply, a close or a reset is played
// on it by hand. What the client then reads shows how the proxy turned that event into a reply or
// a close. The order of the steps is part of each scenario, since a failure before the reply can
// become a 503 while one after the head can only cut the connection. Several tests end with a
// plain exchange to show that the proxy still serves.
const std::string ERROR_PAGE = "<html><body>Sorry, try again later.</body></html>\n";

// The 503 with the given page as its body, then the close.
void expect_503(Client &c, const std::string &page) {
  // Reading up to the close and comparing the whole stream catches stray bytes after the page,
  // such as part of the backend's own body, which a check of the status alone would miss.
  std::string all = c.read_to_eof();
  EXPECT_TRUE(c.eof) << "connection not closed";
  EXPECT_EQ(all, std::string(HEAD_503) + page);
}

// Only a config line is built and no Backend is created for the port, so the proxy's connect is
// expected to fail.
std::string down_backend_line() { return "webserver 127.0.0.1 " + std::to_string(free_port()); }

}  // namespace

TEST(Upstream, Status500IsHiddenBehind503) {
  Trio t({}, ERROR_PAGE);
  ASSERT_TRUE(t.proxy.started);
  t.forward(get("/boom", "h", "Connection: keep-alive\r\n"));
  t.bc.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 12\r\n\r\nstack trace!");
  expect_503(t.c, ERROR_PAGE);
}

TEST(Upstream, Status500PassesWhenTheRuleIsOff) {
  Trio t({"enable_sec_error no"}, ERROR_PAGE);
  ASSERT_TRUE(t.proxy.started);
  Reply r = t.exchange(get("/boom"),
                       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 12\r\n\r\nstack trace!");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "stack trace!");
}

TEST(Upstream, BackendDownGives503) {
  for (bool with_page : {false, true}) {
    SCOPED_TRACE(with_page ? "with error page" : "without error page");
    Proxy proxy({down_backend_line()}, with_page ? ERROR_PAGE : "");
    ASSERT_TRUE(proxy.started);
    Client c(proxy);
    c.send(get("/"));
    // Without a page the expected stream is the 503 head alone, with an empty body.
    expect_503(c, with_page ? ERROR_PAGE : "");
  }
}

TEST(Upstream, BackendFailuresBeforeTheReplyGive503) {
  enum Act { CloseSilently, ResetBeforeReply };
  for (Act act : {CloseSilently, ResetBeforeReply}) {
    SCOPED_TRACE(act);
    Trio t({}, ERROR_PAGE);
    ASSERT_TRUE(t.proxy.started);
    t.forward(get("/x"));
    if (act == CloseSilently)
      t.bc.close();
    else
      t.bc.reset();
    expect_503(t.c, ERROR_PAGE);
  }
}

TEST(Upstream, MalformedOrHugeReplyHeadIsRelayedAsIs) {
  const std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\nbody-bytes";
  const std::string cases[] = {
      "http/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",  // version in lower case
      "ICY 200 OK\r\n\r\nstream",
      huge,
  };
  for (const std::string &reply : cases) {
    SCOPED_TRACE(reply.substr(0, 20));
    Trio t;
    ASSERT_TRUE(t.proxy.started);
    t.forward(get("/odd"));
    t.bc.send(reply);
    t.bc.close();
    std::string all = t.c.read_to_eof();
    EXPECT_TRUE(t.c.eof);
    EXPECT_TRUE(all == reply) << "received " << all.size() << " bytes: " << all.substr(0, 80);
  }
}

// A reply head is taken up to 4096 bytes, however much of it one read
// brings; a longer one is relayed as it came.
TEST(Upstream, ReplyHeadOfFourKiBIsTheLongestTaken) {
  for (size_t head_len : {size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(head_len);
    const std::string start = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    const std::string head = start + std::string(head_len - start.size() - end.size(), 'p') + end;
    Trio t;
    ASSERT_TRUE(t.proxy.started);
    t.forward(get("/pad"));
    t.bc.send(head + "body");
    if (head_len == 4096) {
      Reply r = t.c.read_reply();
      EXPECT_EQ(r.body, "body");
      EXPECT_NE(r.raw.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << "our head, not the backend's";
    } else {
      t.bc.close();
      const std::string all = t.c.read_to_eof();
      EXPECT_TRUE(all == head + "body") << "received " << all.size() << " bytes";
    }
  }
}

TEST(Upstream, ReplyCutShortClosesTheClient) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "backend resets" : "backend closes");
    t.reconnect();
    t.forward(get("/short"));
    std::string part(3000, 'p');
    t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + part);
    std::string head = t.c.read_until("\r\n\r\n");
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_TRUE(t.c.read_exact(part.size()) == part) << "the first 3000 body bytes did not arrive";
    if (reset)
      t.bc.reset();
    else
      t.bc.close();
    EXPECT_TRUE(t.c.closed_within()) << "the client connection must close after a cut-off reply";
  }
  // Still serving.
  t.reconnect();
  EXPECT_EQ(t.exchange(get("/fine"), ok_reply("fine")).body, "fine");
}

TEST(Upstream, ClientThatGoesAwayMidReply) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "client resets" : "client closes");
    t.reconnect();
    t.forward(get("/long"));
    BackendConn &bc = t.bc;
    const size_t total = 64 * 1024 * 1024;
    bc.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    bc.send(std::string(100000, 'L'));
    EXPECT_FALSE(t.c.read_some().empty());
    if (reset)
      t.c.reset();
    else
      t.c.close();
    // The proxy drops the backend connection: our writes fail or it
    // closes, long before the 64 MiB are through.
    std::string chunk(65536, 'L');
    bool gone = false;
    for (size_t sent = 0; sent < total && !gone; sent += chunk.size()) {
      if (!bc.send(chunk)) gone = bc.last_errno == EPIPE || bc.last_errno == ECONNRESET;
      if (bc.last_errno == EAGAIN) break;
    }
    if (!gone) gone = bc.closed_within();
    EXPECT_TRUE(gone) << "backend connection kept after the client left";
  }
  t.reconnect();
  EXPECT_EQ(t.exchange(get("/next"), ok_reply("next")).body, "next");
}

TEST(Upstream, ClientThatClosesMidBodyEndsBothConnections) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.c.send(
      "POST /up HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\nContent-Length: "
      "100000\r\n\r\n");
  t.bc = t.be.accept();
  t.bc.read_head();
  t.c.send(std::string(1000, 'u'));
  EXPECT_EQ(t.bc.read_exact(1000), std::string(1000, 'u'));
  t.c.close();
  EXPECT_EQ(t.bc.read_to_eof(), "");
  EXPECT_TRUE(t.bc.eof) << "backend connection kept after the client left mid-body";
}

TEST(Upstream, FailoverToTheSecondBackend) {
  Backend be;
  // The down backend is listed first, so that reaching the working one takes a failover. The
  // second round repeats the request once the proxy has already met that failure.
  Proxy proxy({down_backend_line(), be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Client c(proxy);
    c.send(get("/fo"));
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0) << "no failover to the working backend";
    bc.read_request();
    bc.send(ok_reply("from two"));
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "from two");
  }
}

TEST(Upstream, BothBackendsDownGive503) {
  Proxy proxy({down_backend_line(), down_backend_line()}, ERROR_PAGE);
  ASSERT_TRUE(proxy.started);
  // Repeating the request checks that the answer stays a 503 after both backends have already
  // failed, with neither a hang nor a different reply.
  for (int i = 0; i < 3; i++) {
    Client c(proxy);
    c.send(get("/"));
    expect_503(c, ERROR_PAGE);
  }
}

TEST(Upstream, SessionCookieBindsTheClientToABackend) {
  Backend be1, be2;
  Proxy proxy({be1.webserver_line(), be2.webserver_line(), "enable_sessions yes"});
  ASSERT_TRUE(proxy.started);
  // No cookie: the balancer chooses and the reply names the choice.
  int chosen;
  {
    Client c(proxy);
    c.send(get("/s"));
    BackendConn bc;
    chosen = accept_any({&be1, &be2}, bc) + 1;
    ASSERT_GE(chosen, 1);
    bc.read_request();
    bc.send(ok_reply("s"));
    Reply r = c.read_reply();
    EXPECT_EQ(r.header("Set-Cookie"), "brondell=" + std::to_string(chosen) + std::string(COOKIE_ATTRIBUTES));
  }
  // A cookie for either backend is honoured, and no new cookie is set.
  for (int id : {1, 2, 2, 1}) {
    SCOPED_TRACE(id);
    Client c(proxy);
    c.send(get("/s", "h", "Cookie: theme=dark; brondell=" + std::to_string(id) + "\r\n"));
    BackendConn bc;
    EXPECT_EQ(accept_any({&be1, &be2}, bc) + 1, id);
    bc.read_request();
    bc.send(ok_reply("s"));
    Reply r = c.read_reply();
    EXPECT_FALSE(r.has_header("Set-Cookie")) << r.head;
  }
  // A forged id is ignored and replaced.
  Client c(proxy);
  c.send(get("/s", "h", "Cookie: brondell=9\r\n"));
  BackendConn bc;
  int got = accept_any({&be1, &be2}, bc) + 1;
  ASSERT_GE(got, 1);
  bc.read_request();
  bc.send(ok_reply("s"));
  EXPECT_EQ(c.read_reply().header("Set-Cookie"), "brondell=" + std::to_string(got) + std::string(COOKIE_ATTRIBUTES));
}

TEST(Upstream, SessionForADownBackendMovesTheClient) {
  Backend be;
  Proxy proxy({down_backend_line(), be.webserver_line(), "enable_sessions yes"});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/s", "h", "Cookie: brondell=1\r\n"));
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  bc.read_request();
  bc.send(ok_reply("moved"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.body, "moved");
  EXPECT_EQ(r.header("Set-Cookie"), "brondell=2" + std::string(COOKIE_ATTRIBUTES));
}

TEST(Upstream, ReplyOnAKeptConnectionAfterTheBackendIsGone) {
  // The backend closes its kept connection and stops listening: the next
  // request on the client connection gets the 503, not a hang.
  Trio t({}, ERROR_PAGE);
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.exchange(get("/1"), ok_reply("1")).body, "1");
  t.bc.close();
  t.be.stop();
  t.c.send(get("/2"));
  expect_503(t.c, ERROR_PAGE);
}

TEST(Upstream, ErrorEndsDoNotSkewTheBalancer) {
  // Requests pinned to backend 1 by their cookie all end in error replies.
  // If those ends left backend 1's count of active connections raised,
  // the balancer would then send two simultaneous requests both to 2.
  Backend be1, be2;
  Proxy proxy({be1.webserver_line(), be2.webserver_line(), "enable_sessions yes"}, ERROR_PAGE);
  ASSERT_TRUE(proxy.started);
  enum End { Hidden500, CloseBeforeReply, ResetBeforeReply };
  // All four requests are pinned to backend 1, so a count that was not lowered at these ends would
  // stand at up to 4 against 0 for backend 2.
  for (End end : {Hidden500, CloseBeforeReply, ResetBeforeReply, Hidden500}) {
    SCOPED_TRACE(end);
    Client c(proxy);
    c.send(get("/err", "h", "Cookie: brondell=1\r\n"));
    BackendConn bc = be1.accept();
    ASSERT_GE(bc.fd, 0);
    bc.read_request();
    if (end == Hidden500)
      bc.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
    else if (end == CloseBeforeReply)
      bc.close();
    else
      bc.reset();
    expect_503(c, ERROR_PAGE);
  }
  Client a(proxy), b(proxy);
  a.send(get("/a"));
  BackendConn ca;
  // The request of a is accepted but left unanswered, so it still counts as active when b sends.
  // From counts 0 and 0 the two requests must split; from 4 and 0 both would go to backend 2.
  int first = accept_any({&be1, &be2}, ca);
  ASSERT_GE(first, 0);
  b.send(get("/b"));
  BackendConn cb;
  int second = accept_any({&be1, &be2}, cb);
  ASSERT_GE(second, 0);
  EXPECT_NE(first, second) << "both simultaneous requests went to backend " << first + 1;
}

TEST(Upstream, KeptConnectionToADeadBackendFailsOver) {
  // The kept connection to backend 1 dies with its backend; the next
  // request on the client connection has no balancer id to fail over
  // from, and is sent to backend 2 instead of failing.
  auto be1 = std::make_unique<Backend>();
  Backend be2;
  Proxy proxy({be1->webserver_line(), be2.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/1"));
  BackendConn bc;
  int first = accept_any({be1.get(), &be2}, bc);
  // The scenario depends on this: had the first request gone to backend 2, taking backend 1 away
  // would test nothing.
  ASSERT_EQ(first, 0) << "the first request goes to backend 1";
  bc.read_request();
  bc.send(ok_reply("1"));
  EXPECT_EQ(c.read_reply().body, "1");
  bc.close();
  be1.reset();  // nothing listens on backend 1's port any more
  c.send(get("/2"));
  BackendConn bc2 = be2.accept();
  ASSERT_GE(bc2.fd, 0) << "the request did not fail over to backend 2";
  // Checking the start line shows that the second request itself arrived on the new connection,
  // not a replay of the first.
  EXPECT_EQ(bc2.read_request().start_line, "GET /2 HTTP/1.1");
  bc2.send(ok_reply("2"));
  EXPECT_EQ(c.read_reply().body, "2");
}
