// The main road: what the backend receives and what the client gets back,
// byte for byte, for each framing of the reply and each client version.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>

#include "e2e/harness.h"
#include "http/chunked.h"

using namespace e2e;

// The proxy drops the client's Connection, Proxy-Connection, Cache-Control and Host lines and
// appends its own Connection and Host behind the lines it keeps. Comparing the whole head fixes
// the order as well.
TEST(Relay, ForwardedRequestHeadIsRewritten) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(
      "GET /path?q=1 HTTP/1.1\r\n"
      "Host: www.example.com\r\n"
      "User-Agent: e2e\r\n"
      "Connection: keep-alive\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Cache-Control: no-cache\r\n"
      "X-Forwarded-For: 10.9.8.7\r\n"
      "Accept:   */*\r\n"
      "\r\n");
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  EXPECT_EQ(bc.read_head(),
            "GET /path?q=1 HTTP/1.1\r\n"
            "User-Agent: e2e\r\n"
            "X-Forwarded-For: 10.9.8.7\r\n"
            "Accept: */*\r\n"
            "Connection: keep-alive\r\n"
            "Host: www.example.com\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "\r\n");
}

// Two rewrites that depend on the request: a GET without Cache-Control gets a max-age line, a POST
// does not. The version is passed on as the client sent it.
TEST(Relay, CacheableHttp10RequestAndAbsoluteUrl) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  {
    Client c(proxy);
    c.send("GET /a.html HTTP/1.0\r\nHost: h\r\n\r\n");
    BackendConn bc = be.accept();
    // An HTTP/1.0 client that does not ask for keep-alive gets Connection: close passed to the
    // backend.
    EXPECT_EQ(bc.read_head(),
              "GET /a.html HTTP/1.0\r\n"
              "Connection: close\r\n"
              "Host: h\r\n"
              "Cache-Control: max-age=25200\r\n"
              "X-Forwarded-For: 127.0.0.1\r\n"
              "\r\n");
  }
  {
    // With backends configured the Host line carries no port.
    Client c(proxy);
    // There is no Host line, so the name must come from the URL. The backend gets only the path
    // and query, /x?y, with h as the Host.
    c.send("POST http://h:8080/x?y HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    BackendConn bc = be.accept();
    EXPECT_EQ(bc.read_head(),
              "POST /x?y HTTP/1.1\r\n"
              "Content-Length: 0\r\n"
              "Connection: keep-alive\r\n"
              "Host: h\r\n"
              "X-Forwarded-For: 127.0.0.1\r\n"
              "\r\n");
  }
}

// Connection handling is separate on the two sides: the backend's close is not handed to the
// client, because Content-Length already tells the client where the reply ends.
TEST(Relay, ReplyHeadIsRewrittenAndKeptAlive) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/one"));
  BackendConn bc = be.accept();
  bc.read_request();
  bc.send(
      "HTTP/1.0 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: 5\r\n"
      "Connection: close\r\n"
      "X-B: 1\r\n"
      "\r\n"
      "hello");
  Reply r = c.read_reply();
  // Besides the Connection line, which is replaced and moved to the end, the version changes from
  // 1.0 to 1.1. The other lines keep their order.
  EXPECT_EQ(r.raw,
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 5\r\n"
            "X-B: 1\r\n"
            "Connection: Keep-Alive\r\n"
            "\r\n"
            "hello");
  // The backend said close, so the next request needs a new backend
  // connection, on the same client connection.
  c.send(get("/two"));
  // The test still holds the first backend connection open, so a new one shows that the proxy
  // obeyed the reply's close and did not merely notice a dead socket.
  BackendConn bc2 = be.accept();
  ASSERT_GE(bc2.fd, 0);
  EXPECT_EQ(bc2.read_request().start_line, "GET /two HTTP/1.1");
  bc2.send(ok_reply("again"));
  EXPECT_EQ(c.read_reply().body, "again");
}

TEST(Relay, KeepAliveReusesTheBackendConnection) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  BackendConn bc;
  for (int i = 0; i < 3; i++) {
    std::string url = "/k" + std::to_string(i);
    c.send(get(url));
    // Accepted once. The later rounds read from the same connection, so a proxy that opened
    // another would leave read_request() without the expected request.
    if (i == 0) bc = be.accept();
    Request req = bc.read_request();
    ASSERT_EQ(req.start_line, "GET " + url + " HTTP/1.1") << "request " << i;
    bc.send(ok_reply("body" + std::to_string(i)));
    Reply r = c.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.body, "body" + std::to_string(i));
  }
  // Catches a spare connection that the proxy opened but did not use, which the loop would not
  // notice.
  EXPECT_FALSE(be.has_pending_connection());
}

// A kept connection can die while nobody is using it. The proxy has to find that out before it
// forwards the next request, open another connection and let the client see nothing but a normal
// reply.
TEST(Relay, IdleBackendCloseIsNoticedBeforeTheNextRequest) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/first"));
  BackendConn bc = be.accept();
  bc.read_request();
  bc.send(ok_reply("1"));
  EXPECT_EQ(c.read_reply().body, "1");
  // The order matters: the first reply has been read in full, so the close hits an idle connection
  // and not one in the middle of a reply.
  bc.close();  // the kept backend connection goes away while idle
  c.send(get("/second"));
  BackendConn bc2 = be.accept();
  ASSERT_GE(bc2.fd, 0);
  EXPECT_EQ(bc2.read_request().start_line, "GET /second HTTP/1.1");
  bc2.send(ok_reply("2"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "2");
}

TEST(Relay, PipelinedRequestsAreAnsweredInOrder) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  // All three heads go out in one send, so the proxy may read them together. It has to keep what
  // lies behind the first head for the next rounds.
  c.send(get("/p1") + get("/p2") + get("/p3"));
  BackendConn bc = be.accept();
  for (int i = 1; i <= 3; i++) {
    Request req = bc.read_request();
    ASSERT_EQ(req.start_line, "GET /p" + std::to_string(i) + " HTTP/1.1");
    bc.send(ok_reply(std::string("r") += std::to_string(i)));
    // Reading one reply per round ties reply i to request i; a mixed-up order fails in the round
    // where it happens.
    Reply r = c.read_reply();
    EXPECT_EQ(r.body, std::string("r") += std::to_string(i));
  }
}

// The second request begins on the byte after the body. If the proxy ended the body too early or
// too late, by length or by chunks, the next start line would be damaged.
TEST(Relay, PipelinedRequestAfterABody) {
  struct Case {
    const char *framing;
    std::string body;  // as sent
  };
  const Case cases[] = {
      {"Content-Length: 5\r\n", "hello"},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.framing);
    Client c(proxy);
    c.send(std::string("POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n") + k.framing +
           "\r\n" + k.body + get("/after-body"));
    BackendConn bc = be.accept();
    Request post = bc.read_request();
    EXPECT_EQ(post.start_line, "POST /form HTTP/1.1");
    // Both framings must give the same five bytes; the chunked case is decoded by read_request().
    EXPECT_EQ(post.body, "hello");
    bc.send(ok_reply("posted"));
    EXPECT_EQ(c.read_reply().body, "posted");
    // Read from the connection that carried the POST, so the backend side must be at a clean
    // request boundary too.
    Request next = bc.read_request();
    EXPECT_EQ(next.start_line, "GET /after-body HTTP/1.1");
    bc.send(ok_reply("got"));
    EXPECT_EQ(c.read_reply().body, "got");
  }
}

// The backend's framing passes through byte for byte, also for an HTTP/1.0 client that asked for
// keep-alive. This differs from chunked request bodies, which are framed anew.
TEST(Relay, ChunkedReplyIsRelayedUnchanged) {
  const std::string chunked = "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
  for (bool http11 : {true, false}) {
    SCOPED_TRACE(http11 ? "HTTP/1.1 client" : "HTTP/1.0 client");
    Backend be;
    Proxy proxy({be.webserver_line()});
    ASSERT_TRUE(proxy.started);
    Client c(proxy);
    c.send(get("/c", "h", http11 ? "" : "Connection: keep-alive\r\n", http11));
    BackendConn bc = be.accept();
    bc.read_request();
    bc.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Seven bytes a piece cuts across the chunk lines: the first piece is "5", CR LF and "hell".
    // The proxy has to follow the chunks over several reads to know where the reply ends.
    bc.send_pieces(chunked, 7);
    Reply r = c.read_reply();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.raw,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n" + chunked);
    EXPECT_EQ(r.body, "hello, world");
    // Kept alive: the next request goes through.
    c.send(get("/c2", "h", http11 ? "" : "Connection: keep-alive\r\n", http11));
    bc.read_request();
    bc.send(ok_reply("next"));
    EXPECT_EQ(c.read_reply().body, "next");
  }
}

// With neither a length nor chunks, the end of the backend connection is the end of the body. An
// HTTP/1.1 client can be told that end by chunks, so its own connection need not close.
TEST(Relay, CloseDelimitedReplyToHttp11IsChunkEncoded) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/cd"));
  BackendConn bc = be.accept();
  bc.read_request();
  std::string body(10000, 'x');
  // The alphabet repeats every 26 bytes and 3000 leaves a remainder of 10 by that, so a lost or
  // repeated 3000 byte piece shifts the letters and shows in the comparison.
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  bc.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
  bc.send_pieces(body, 3000);
  // Needed before the reply is read: until the close the proxy cannot know that the body is over,
  // and cannot write the final chunk.
  bc.close();
  Reply r = c.read_reply();
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_TRUE(r.complete) << "no final zero-length chunk";
  EXPECT_EQ(r.body, body);
  // The proxy's chunks delimit the body, so the client keeps its connection.
  EXPECT_EQ(r.header("Connection"), "Keep-Alive");
  c.send(get("/after"));
  BackendConn bc2 = be.accept();
  bc2.read_request();
  bc2.send(ok_reply("ok"));
  EXPECT_EQ(c.read_reply().body, "ok");
}

// The counterpart for HTTP/1.0: this body is not chunked, so closing the client connection is the
// one mark of its end.
TEST(Relay, CloseDelimitedReplyToHttp10IsRelayedUntilClose) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/cd10", "h", "Connection: keep-alive\r\n", false));
  BackendConn bc = be.accept();
  bc.read_request();
  std::string body(9000, 'z');
  bc.send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  bc.send_pieces(body, 4000);
  bc.close();
  std::string all = c.read_to_eof();
  EXPECT_TRUE(c.eof) << "the client connection must close at the end";
  // Connection says Close although the client asked for keep-alive. Promising to stay open would
  // leave the client waiting for an end that is not marked in any other way.
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n" + body);
}

// Pushes a body far larger than one read through the proxy and checks each byte. The odd 17 bytes
// keep the length from being a multiple of a round buffer size.
TEST(Relay, LargeContentLengthReplyIsIntact) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/big"));
  BackendConn bc = be.accept();
  bc.read_request();
  std::string body(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  for (auto &ch : body) {
    // Arithmetic on uint32_t wraps by definition, so the bytes are the same in each run. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  // The backend writes from a thread so that neither side blocks the other.
  std::thread writer([&] { bc.send(ok_reply(body)); });
  Reply r = c.read_reply(BodyRule::Auto, 20000);
  writer.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == body) << "body differs (" << r.body.size() << " bytes received)";
}

// For HEAD, 204 and 304 the head is the whole reply, whatever Content-Length says. A proxy that
// believed the 1234 or the 99 would wait for bytes that never come and hold up the client.
TEST(Relay, RepliesWithoutBodyEndAfterTheHead) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  struct Case {
    const char *request;
    const char *reply;
  };
  const Case cases[] = {
      {"HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
      {"GET /nc HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET /nm HTTP/1.1\r\nHost: h\r\nIf-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n"},
      {"GET /zero HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.request);
    Client c(proxy);
    c.send(k.request);
    BackendConn bc = be.accept();
    bc.read_request();
    bc.send(k.reply);
    // The reader has to be told as well, or it would itself wait for the announced length.
    Reply r = c.read_reply(BodyRule::None);
    ASSERT_FALSE(r.head.empty()) << "no reply head";
    // Takes the text up to the first CR LF, which is the status line the client should see
    // unchanged.
    std::string status_line(k.reply, std::string_view(k.reply).find("\r\n"));
    EXPECT_EQ(r.start_line, status_line);
    // The relay ended after the head, without waiting for body bytes.
    // Whatever the head said about the connection holds: a kept
    // connection serves the next request at once, a closed one closes.
    if (r.header("Connection") != "Keep-Alive") {
      EXPECT_EQ(r.header("Connection"), "Close");
      EXPECT_TRUE(c.closed_within()) << "the head said Close but the connection stays";
      // Nothing more can be asked on a closed connection; the next case starts with a new client.
      continue;
    }
    c.send(get("/next"));
    Request next = bc.read_request();
    // The proxy is free to keep or drop the backend connection. An empty head together with the
    // end of the connection means dropped, and then the request must arrive on a new one.
    if (next.head.empty() && bc.eof) {  // the backend connection was not kept
      bc = be.accept();
      next = bc.read_request();
    }
    ASSERT_EQ(next.start_line, "GET /next HTTP/1.1");
    bc.send(ok_reply("n"));
    Reply rn = c.read_reply();
    EXPECT_EQ(rn.start_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(rn.body, "n");
  }
}

TEST(Relay, RequestBodyAfterTheHeadIsStreamed) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  std::string body(2 * 1024 * 1024 + 3, 'b');
  // Every 997th byte becomes a digit, running 0, 7, 4, 1, 8 and so on, among the letters b. A
  // missing or repeated stretch therefore shows, which a body of equal bytes would hide unless its
  // length changed.
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('0' + i % 10);
  c.send(
      "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // The body of 2 MiB and 3 bytes may not fit in the socket buffers, so sending it here without a
  // reader at the backend could block for good.
  std::thread sender([&] { c.send(body); });
  BackendConn bc = be.accept();
  Request req = bc.read_request(20000);
  sender.join();
  EXPECT_TRUE(req.complete);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(req.body == body) << "received " << req.body.size() << " bytes";
  bc.send(ok_reply("stored"));
  EXPECT_EQ(c.read_reply().body, "stored");
}

// A chunked request body reaches the backend in the proxy's own framing:
// the client's chunk lines are never passed on for a backend to read
// another way.
TEST(Relay, ChunkedRequestBodyIsRelayedInOurOwnFraming) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  // The first chunk carries an extension and the end a trailer, neither of which may go on. The
  // size E is 14: 3 bytes for " in", 4 for two CR LF and 7 for "chunks.".
  const std::string chunks = "4;x=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: v\r\n\r\n";
  c.send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  BackendConn bc = be.accept();
  std::string head = bc.read_head();
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  c.send_pieces(chunks, 5);
  // The data itself contains an empty line, so waiting for a blank line alone would stop too
  // early. This longer mark does not occur in the data.
  const std::string got = bc.read_until("\r\n0\r\n\r\n");
  std::string data;
  chunkdecoder d;
  chunked_init(&d);
  const chunked_step step = chunked_decode(
      &d, got.data(), static_cast<int>(got.size()),
      [](void *arg, const char *p, int n) { static_cast<std::string *>(arg)->append(p, static_cast<size_t>(n)); },
      &data);
  EXPECT_EQ(step.result, chunked_result::complete) << got;
  // All bytes were used up, so nothing follows the final chunk that a backend could take for the
  // start of another request.
  EXPECT_EQ(step.used, static_cast<int>(got.size()));
  EXPECT_EQ(data, "Wikipedia in\r\n\r\nchunks.");
  // The data has no ';' of its own, so one found anywhere in the stream can only come from the
  // extension.
  EXPECT_EQ(got.find(';'), std::string::npos) << "a chunk extension went on: " << got;
  EXPECT_EQ(got.find("X-T"), std::string::npos) << "a trailer went on: " << got;
  bc.send(ok_reply("done"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.body, "done");
  // The body was complete, so the connection serves the next request.
  c.send(get("/after"));
  EXPECT_EQ(bc.read_request().start_line, "GET /after HTTP/1.1");
}

// The client sends its body only after the 100 has come back, so the proxy has to forward the head
// at once and relay the interim reply while the request is still unfinished.
TEST(Relay, ExpectContinueIsPassedOn) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  BackendConn bc = be.accept();
  std::string head = bc.read_head();
  EXPECT_NE(head.find("Expect: 100-continue\r\n"), std::string::npos) << head;
  bc.send("HTTP/1.1 100 Continue\r\n\r\n");
  // The interim head passes as it is, without the Connection line that final replies get.
  EXPECT_EQ(c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello world");
  EXPECT_EQ(bc.read_exact(11), "hello world");
  bc.send(ok_reply("thanks"));
  Reply r = c.read_reply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "thanks");
}

TEST(Relay, InterimReplyBeforeTheFinalOne) {
  // The body came with the head, so the proxy does not wait for the
  // backend's 100; a backend that still sends one before its real reply
  // must not leave the client without that reply.
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
  BackendConn bc = be.accept();
  Request req = bc.read_request();
  EXPECT_EQ(req.body, "hello");
  // Both replies go out in one send, so the proxy may find the final head right behind the interim
  // one in the same read.
  bc.send("HTTP/1.1 100 Continue\r\n\r\n" + ok_reply("final"));
  Reply r = c.read_reply();
  // Passing the 100 on and swallowing it are both accepted; the final reply has to arrive in
  // either case.
  if (r.status == 100) r = c.read_reply();
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "final");
}

TEST(Relay, SlowClientAndSlowBackend) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  std::string request = get("/slow", "h", "X-Long: " + std::string(1500, 'q') + "\r\n");
  c.send_pieces(request, 1);  // one byte per segment, across a buffer growth
  BackendConn bc = be.accept();
  Request req = bc.read_request();
  EXPECT_EQ(req.start_line, "GET /slow HTTP/1.1");
  EXPECT_EQ(req.header("X-Long"), std::string(1500, 'q'));
  std::string reply = ok_reply(std::string(5000, 's'), "Content-Type: text/plain\r\n");
  // The piece size grows with the reply, which keeps the number of pieces at 40 or below. With at
  // least 5000 bytes, a piece has 126 bytes or more.
  bc.send_pieces(reply, 1 + reply.size() / 40);
  Reply r = c.read_reply();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, std::string(5000, 's'));
}

// The proxy answers this URL itself and then closes. The test's client connects from the loopback
// address, which is what makes it local.
TEST(Relay, StatusPageForLocalClients) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  {
    Client c(proxy);
    c.send(get("/cache_status"));
    std::string all = c.read_to_eof();
    EXPECT_TRUE(c.eof);
    // No cache configured: the head and an empty list.
    EXPECT_EQ(all, HEAD_STATUS_PAGE);
    EXPECT_FALSE(be.has_pending_connection());
  }
  {
    // Only the exact URL is the status page.
    Client c(proxy);
    c.send(get("/cache_status?x"));
    BackendConn bc = be.accept();
    EXPECT_EQ(bc.read_request().start_line, "GET /cache_status?x HTTP/1.1");
  }
}

// Started without a backend line: the test needs just the process, its pid file and its exit.
TEST(Relay, StopsCleanlyOnSigterm) {
  Proxy proxy;
  ASSERT_TRUE(proxy.started);
  // Shows that the file was there with the right number, so the empty read after the stop means it
  // was removed and not that it was never written.
  EXPECT_EQ(std::atoi(read_file(proxy.pid_path).c_str()), proxy.pid);
  EXPECT_TRUE(proxy.stop()) << "exit status " << proxy.exit_status;
  EXPECT_TRUE(read_file(proxy.pid_path).empty()) << "pid file left behind";
}

TEST(Relay, ConnectionClosesWhenTheHeadSaidClose) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  // Closing is the default of HTTP/1.0 and has to be asked for in HTTP/1.1; both ways must lead to
  // the same end.
  const std::string requests[] = {
      get("/plain10", "h", "", false),                // HTTP/1.0 without keep-alive
      get("/close11", "h", "Connection: close\r\n"),  // HTTP/1.1 asking to close
  };
  for (const std::string &request : requests) {
    SCOPED_TRACE(request.substr(0, 20));
    Client c(proxy);
    c.send(request);
    BackendConn bc = be.accept();
    bc.read_request();
    bc.send(ok_reply("bye"));
    Reply r = c.read_reply();
    EXPECT_EQ(r.header("Connection"), "Close");
    EXPECT_EQ(r.body, "bye");
    // The header and the behaviour are checked separately: a proxy that says Close but stays open
    // would leave a client waiting.
    EXPECT_TRUE(c.closed_within());
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Byte counts past 2^31 must not wrap. Skipped under the sanitizers, where
// it would be slow and where the release build already shows the fault.
TEST(Relay, ReplyOverTwoGigabytesIsRelayedWhole) {
  // That is 2147495993, or 12346 more than the largest signed 32 bit number, so a byte counter of
  // that type would overflow before the end.
  constexpr uint64_t total = (2ull << 30) + 12345;
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/huge"));
  BackendConn bc = be.accept();
  bc.read_request();
  bool send_ok = true;
  // Runs beside the reading loop below, because no socket buffer takes 2 GiB. A failed send stops
  // the loop through send_ok.
  std::thread writer([&] {
    send_ok = bc.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(total) + "\r\n\r\n");
    std::string block(1 << 20, 'd');
    for (uint64_t sent = 0; sent < total && send_ok;) {
      // The last block is cut to what remains: after 2048 blocks of 1 MiB, 12345 bytes are left.
      // Sending more would spoil the check that the connection can be used again.
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - sent));
      send_ok = bc.send(std::string_view(block).substr(0, n));
      sent += n;
    }
  });
  std::string head = c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(total) + "\r\n"), std::string::npos) << head;
  // read_until() may have read past the head. Those bytes belong to the body, so they are counted
  // first and then removed, or the total would be wrong.
  uint64_t got = c.pending.size();
  c.pending.clear();
  while (got < total) {
    std::string piece = c.read_some();
    // An empty piece means that no more data came. Leaving the loop lets the comparison below
    // report how much is missing.
    if (piece.empty()) break;
    got += piece.size();
  }
  // The join has to come before send_ok is read, since the writer thread sets it.
  writer.join();
  EXPECT_TRUE(send_ok);
  EXPECT_EQ(got, total);
  // The reply ended exactly at its length: the connection serves another.
  c.send(get("/after"));
  EXPECT_EQ(bc.read_request().start_line, "GET /after HTTP/1.1");
  bc.send(ok_reply("small"));
  EXPECT_EQ(c.read_reply().body, "small");
}
#endif

// SIGUSR1 works as a toggle: the first signal turns the debug lines on, the second turns them off
// again while the proxy keeps running.
TEST(Relay, DebugLinesFollowSigusr1) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  auto count = [&](std::string_view needle) {
    std::string log = proxy.attack_log();
    size_t n = 0;
    // Moves on by one byte after a hit and so finds each place where the text starts.
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  };
  // Connects anew on each call, since one of the lines looked for is written when a client is
  // accepted.
  auto exchange = [&](const std::string &url) {
    Client c(proxy);
    c.send(get(url, "h"));
    BackendConn bc = be.accept();
    bc.read_request();
    bc.send(ok_reply("d"));
    EXPECT_EQ(c.read_reply().body, "d");
  };
  // The signal is pending before our connection exists, so the proxy has
  // switched before it accepts it.
  ASSERT_EQ(kill(proxy.pid, SIGUSR1), 0);
  exchange("/dbg");
  EXPECT_TRUE(proxy.wait_log("Keeping client connection alive")) << proxy.attack_log();
  // Copied after the wait above. The keep-alive line is written once the reply is done, so the
  // lines about accepting, reading, connecting and replying should be in the log by then.
  std::string log = proxy.attack_log();
  for (const char *line : {"New client accepted.", "Read http request from client: status=Success, url=h/dbg",
                           "Connecting to server 127.0.0.1:", "Wrote server reply: status=Success"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The count to hold against the one at the end. It is taken before the second signal, while the
  // lines are still being written.
  size_t accepted = count("New client accepted.");

  ASSERT_EQ(kill(proxy.pid, SIGUSR1), 0);
  exchange("/quiet");
  // An attack entry marks the point by which any debug line of the
  // previous request would have been written.
  Client c(proxy);
  c.send(get("/mark?x='"));
  c.read_to_eof();
  EXPECT_TRUE(proxy.wait_log("GET SQL Attack:http://www.example.com/mark"));
  // The request for /mark also opened a connection, so it too would have raised the count if the
  // debug lines were still on.
  EXPECT_EQ(count("New client accepted."), accepted) << "debug lines still written after the second SIGUSR1";
  EXPECT_EQ(proxy.attack_log().find("url=h/quiet"), std::string::npos);
}

TEST(Relay, Ipv6ClientIsNamedInXForwardedFor) {
  Backend be;
  int port6 = free_port("::1");
  // A machine without IPv6 skips the test, since a failure there would say nothing about the
  // proxy.
  if (port6 < 0) GTEST_SKIP() << "no IPv6 loopback";
  Proxy proxy({be.webserver_line(), "listen ::1 " + std::to_string(port6)});
  ASSERT_TRUE(proxy.started);
  Client c("::1", port6);
  c.send(get("/six"));
  BackendConn bc = be.accept();
  Request req = bc.read_request();
  // The address appears bare, without the brackets that a URL would need.
  EXPECT_EQ(req.header("X-Forwarded-For"), "::1");
  bc.send(ok_reply("6"));
  EXPECT_EQ(c.read_reply().body, "6");
  // ::1 is this host too: the status page is served.
  Client local("::1", port6);
  local.send(get("/cache_status"));
  EXPECT_EQ(local.read_to_eof(), HEAD_STATUS_PAGE);
}

TEST(Relay, HeadsAreRebuiltAcrossReadsAndLineEnds) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  // Bare line feeds from the client; the backend gets a head with CR LF.
  c.send("GET /lf HTTP/1.1\nHost: h\nX-A: 1\n\n");
  BackendConn bc = be.accept();
  // Built anew and not copied: the client's bare line feeds are gone, and the usual lines are
  // appended as for a head with CR LF. Being a GET without Cache-Control, it gets the max-age
  // line.
  EXPECT_EQ(bc.read_head(),
            "GET /lf HTTP/1.1\r\n"
            "X-A: 1\r\n"
            "Connection: keep-alive\r\n"
            "Host: h\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "\r\n");
  // A reply head of 3000 bytes in small pieces outgrows the first buffer
  // and is still parsed and rewritten, not passed through as it is.
  std::string big(3000, 'v');
  // The head has 3047 bytes, so at 400 a piece its end comes with the eighth and last piece,
  // together with the body. Until then the proxy must hold the reply back, or the rewritten
  // version and Connection line could not appear.
  std::string reply = "HTTP/1.0 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 4\r\n\r\nbody";
  bc.send_pieces(reply, 400);
  Reply r = c.read_reply();
  EXPECT_EQ(r.start_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("X-Big"), big);
  EXPECT_EQ(r.header("Connection"), "Keep-Alive");
  EXPECT_EQ(r.body, "body");
}

TEST(Relay, ManyClientsAtOnce) {
  // More clients than the event loop treats as light load, each with its
  // own backend connection: every reply reaches the client that asked.
  constexpr int N = 40;
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  std::vector<std::unique_ptr<Client>> clients;
  // All clients send before any reply is given, so the 40 requests are open in the proxy at the
  // same time.
  for (int i = 0; i < N; i++) {
    clients.push_back(std::make_unique<Client>(proxy));
    clients.back()->send(get("/c" + std::to_string(i)));
  }
  std::vector<BackendConn> conns;
  for (int i = 0; i < N; i++) {
    conns.push_back(be.accept());
    // The connections may arrive in another order than the clients, so index i here says nothing
    // about client i.
    ASSERT_GE(conns.back().fd, 0) << "only " << i << " backend connections";
  }
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Answer with the URL each backend connection was asked for.
    for (auto &bc : conns) {
      Request req = bc.read_request();
      ASSERT_FALSE(req.head.empty());
      // Cuts the URL out from behind "GET ", which is 4 bytes long. In "GET /c7 HTTP/1.1" the next
      // space is at 7, and 7 - 4 = 3 bytes give "/c7".
      std::string url = req.start_line.substr(4, req.start_line.find(' ', 4) - 4);
      bc.send(ok_reply(url));
    }
    for (int i = 0; i < N; i++) {
      Reply r = clients[i]->read_reply();
      EXPECT_EQ(r.body, "/c" + std::to_string(i));
      // The second request follows only in the first round. It makes the second round run over
      // connections kept on both sides, where a mix-up between clients would show as a foreign
      // URL.
      if (round == 0) clients[i]->send(get("/c" + std::to_string(i)));
    }
  }
}

TEST(Relay, ExampleConfigurationServes) {
  // The shipped example, as the demo uses it: its own addresses and files
  // give way to the test's.
  std::string example = read_file(std::string(BRONDELL_SOURCE_DIR) + "/examples/brondell.conf");
  // An unreadable file would leave just the test's own line in the configuration, and the rest
  // would pass without having tried the example.
  ASSERT_FALSE(example.empty());
  Backend be;
  std::vector<std::string> lines;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    // The first word of the line names the setting. Without a blank or tab find_first_of() gives
    // npos, and the whole line is the word.
    std::string word = line.substr(0, line.find_first_of(" \t"));
    for (const char *own :
         {"listen", "webserver", "backendip", "attacklog", "errorpage", "pidfile", "daemon", "user"})
      if (word == own) word.clear();
    // A cleared word marks a setting to leave out. Empty lines also have an empty word, so they
    // are let through by the second condition.
    if (!word.empty() || line.empty()) lines.push_back(line);
  }
  // Added after the filtering, which would otherwise drop it along with the example's own
  // webserver lines.
  lines.push_back(be.webserver_line());
  Proxy proxy(lines);
  ASSERT_TRUE(proxy.started);
  Client c(proxy);
  c.send(get("/example"));
  BackendConn bc = be.accept();
  EXPECT_EQ(bc.read_request().start_line, "GET /example HTTP/1.1");
  bc.send(ok_reply("example"));
  EXPECT_EQ(c.read_reply().body, "example");
}
