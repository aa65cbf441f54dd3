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

TEST(Relay, ForwardedRequestHeadIsRewritten) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  const Request r = t.forward(
      "GET /path?q=1 HTTP/1.1\r\n"
      "Host: www.example.com\r\n"
      "User-Agent: e2e\r\n"
      "Connection: keep-alive\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Cache-Control: no-cache\r\n"
      "X-Forwarded-For: 10.9.8.7\r\n"
      "Accept:   */*\r\n"
      "\r\n");
  ASSERT_GE(t.bc.fd, 0);
  EXPECT_EQ(mask_request_id(r.head),
            "GET /path?q=1 HTTP/1.1\r\n"
            "User-Agent: e2e\r\n"
            "X-Forwarded-For: 10.9.8.7\r\n"
            "Accept: */*\r\n"
            "Connection: keep-alive\r\n"
            "Host: www.example.com\r\n"
            "X-Request-Id: <id>\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "\r\n");
}

TEST(Relay, CacheableHttp10RequestAndAbsoluteUrl) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(mask_request_id(t.forward("GET /a.html HTTP/1.0\r\nHost: h\r\n\r\n").head),
            "GET /a.html HTTP/1.0\r\n"
            "Connection: close\r\n"
            "Host: h\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Request-Id: <id>\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "\r\n");
  // With backends configured the Host line carries no port.
  t.reconnect();
  EXPECT_EQ(mask_request_id(t.forward("POST http://h:8080/x?y HTTP/1.1\r\nContent-Length: 0\r\n\r\n").head),
            "POST /x?y HTTP/1.1\r\n"
            "Content-Length: 0\r\n"
            "Connection: keep-alive\r\n"
            "Host: h\r\n"
            "X-Request-Id: <id>\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "\r\n");
}

TEST(Relay, ReplyHeadIsRewrittenAndKeptAlive) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  Reply r = t.exchange(get("/one"),
                       "HTTP/1.0 200 OK\r\n"
                       "Content-Type: text/plain\r\n"
                       "Content-Length: 5\r\n"
                       "Connection: close\r\n"
                       "X-B: 1\r\n"
                       "\r\n"
                       "hello");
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
  t.c.send(get("/two"));
  BackendConn bc2 = t.be.accept();
  ASSERT_GE(bc2.fd, 0);
  EXPECT_EQ(bc2.read_request().start_line, "GET /two HTTP/1.1");
  bc2.send(ok_reply("again"));
  EXPECT_EQ(t.c.read_reply().body, "again");
}

TEST(Relay, KeepAliveReusesTheBackendConnection) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (int i = 0; i < 3; i++) {
    std::string url = "/k" + std::to_string(i);
    ASSERT_EQ(t.forward(get(url)).start_line, "GET " + url + " HTTP/1.1") << "request " << i;
    Reply r = t.answer(ok_reply("body" + std::to_string(i)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.body, "body" + std::to_string(i));
  }
  EXPECT_FALSE(t.be.has_pending_connection());
}

TEST(Relay, IdleBackendCloseIsNoticedBeforeTheNextRequest) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.exchange(get("/first"), ok_reply("1")).body, "1");
  t.bc.close();  // the kept backend connection goes away while idle
  EXPECT_EQ(t.forward(get("/second")).start_line, "GET /second HTTP/1.1");
  ASSERT_GE(t.bc.fd, 0);
  Reply r = t.answer(ok_reply("2"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "2");
}

TEST(Relay, PipelinedRequestsAreAnsweredInOrder) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.c.send(get("/p1") + get("/p2") + get("/p3"));
  t.bc = t.be.accept();
  for (int i = 1; i <= 3; i++) {
    Request req = t.bc.read_request();
    ASSERT_EQ(req.start_line, "GET /p" + std::to_string(i) + " HTTP/1.1");
    EXPECT_EQ(t.answer(ok_reply(std::string("r") += std::to_string(i))).body,
              std::string("r") += std::to_string(i));
  }
}

TEST(Relay, PipelinedRequestAfterABody) {
  struct Case {
    const char *framing;
    std::string body;  // as sent
  };
  const Case cases[] = {
      {"Content-Length: 5\r\n", "hello"},
      {"Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n"},
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.framing);
    t.reconnect();
    Request post = t.forward(std::string("POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n") +
                             k.framing + "\r\n" + k.body + get("/after-body"));
    EXPECT_EQ(post.start_line, "POST /form HTTP/1.1");
    EXPECT_EQ(post.body, "hello");
    EXPECT_EQ(t.answer(ok_reply("posted")).body, "posted");
    EXPECT_EQ(t.bc.read_request().start_line, "GET /after-body HTTP/1.1");
    EXPECT_EQ(t.answer(ok_reply("got")).body, "got");
  }
}

TEST(Relay, ChunkedReplyIsRelayedUnchanged) {
  const std::string chunked = "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
  for (bool http11 : {true, false}) {
    SCOPED_TRACE(http11 ? "HTTP/1.1 client" : "HTTP/1.0 client");
    Trio t;
    ASSERT_TRUE(t.proxy.started);
    t.forward(get("/c", "h", http11 ? "" : "Connection: keep-alive\r\n", http11));
    t.bc.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    t.bc.send_pieces(chunked, 7);
    Reply r = t.c.read_reply();
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.raw,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: Keep-Alive\r\n\r\n" + chunked);
    EXPECT_EQ(r.body, "hello, world");
    // Kept alive: the next request goes through.
    const std::string again = get("/c2", "h", http11 ? "" : "Connection: keep-alive\r\n", http11);
    EXPECT_EQ(t.exchange(again, ok_reply("next")).body, "next");
  }
}

TEST(Relay, CloseDelimitedReplyToHttp11IsChunkEncoded) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.forward(get("/cd"));
  std::string body(10000, 'x');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + i % 26);
  t.bc.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
  t.bc.send_pieces(body, 3000);
  t.bc.close();
  Reply r = t.c.read_reply();
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(r.has_header("Content-Length"));
  EXPECT_TRUE(r.complete) << "no final zero-length chunk";
  EXPECT_EQ(r.body, body);
  // The proxy's chunks delimit the body, so the client keeps its connection.
  EXPECT_EQ(r.header("Connection"), "Keep-Alive");
  EXPECT_EQ(t.exchange(get("/after"), ok_reply("ok")).body, "ok");
}

TEST(Relay, CloseDelimitedReplyToHttp10IsRelayedUntilClose) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.forward(get("/cd10", "h", "Connection: keep-alive\r\n", false));
  std::string body(9000, 'z');
  t.bc.send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n");
  t.bc.send_pieces(body, 4000);
  t.bc.close();
  std::string all = t.c.read_to_eof();
  EXPECT_TRUE(t.c.eof) << "the client connection must close at the end";
  EXPECT_EQ(all, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: Close\r\n\r\n" + body);
}

TEST(Relay, LargeContentLengthReplyIsIntact) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.forward(get("/big"));
  std::string body(3 * 1024 * 1024 + 17, '\0');
  uint32_t x = 12345;
  for (auto &ch : body) {
    x = x * 1103515245 + 12345;
    ch = static_cast<char>(x >> 24);
  }
  // The backend writes from a thread so that neither side blocks the other.
  std::thread writer([&] { t.bc.send(ok_reply(body)); });
  Reply r = t.c.read_reply(BodyRule::Auto, 20000);
  writer.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.complete);
  EXPECT_TRUE(r.body == body) << "body differs (" << r.body.size() << " bytes received)";
}

TEST(Relay, RepliesWithoutBodyEndAfterTheHead) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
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
    t.reconnect();
    t.forward(k.request);
    Reply r = t.answer(k.reply, BodyRule::None);
    ASSERT_FALSE(r.head.empty()) << "no reply head";
    std::string status_line(k.reply, std::string_view(k.reply).find("\r\n"));
    EXPECT_EQ(r.start_line, status_line);
    // The relay ended after the head, without waiting for body bytes.
    // Whatever the head said about the connection holds: a kept
    // connection serves the next request at once, a closed one closes.
    EXPECT_EQ(t.connection_as_said(r), "");
  }
}

TEST(Relay, RequestBodyAfterTheHeadIsStreamed) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  std::string body(2 * 1024 * 1024 + 3, 'b');
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('0' + i % 10);
  t.c.send(
      "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  std::thread sender([&] { t.c.send(body); });
  t.bc = t.be.accept();
  Request req = t.bc.read_request(20000);
  sender.join();
  EXPECT_TRUE(req.complete);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(body.size()));
  EXPECT_TRUE(req.body == body) << "received " << req.body.size() << " bytes";
  EXPECT_EQ(t.answer(ok_reply("stored")).body, "stored");
}

// A chunked request body reaches the backend in the proxy's own framing:
// the client's chunk lines are never passed on for a backend to read
// another way.
TEST(Relay, ChunkedRequestBodyIsRelayedInOurOwnFraming) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  const std::string chunks = "4;x=1\r\nWiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-T: v\r\n\r\n";
  t.c.send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
  t.bc = t.be.accept();
  std::string head = t.bc.read_head();
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  t.c.send_pieces(chunks, 5);
  const std::string got = t.bc.read_until("\r\n0\r\n\r\n");
  std::string data;
  chunkdecoder d;
  chunked_init(&d);
  const chunked_step step = chunked_decode(
      &d, got.data(), static_cast<int>(got.size()),
      [](void *arg, const char *p, int n) { static_cast<std::string *>(arg)->append(p, static_cast<size_t>(n)); },
      &data);
  EXPECT_EQ(step.result, chunked_result::complete) << got;
  EXPECT_EQ(step.used, static_cast<int>(got.size()));
  EXPECT_EQ(data, "Wikipedia in\r\n\r\nchunks.");
  EXPECT_EQ(got.find(';'), std::string::npos) << "a chunk extension went on: " << got;
  EXPECT_EQ(got.find("X-T"), std::string::npos) << "a trailer went on: " << got;
  EXPECT_EQ(t.answer(ok_reply("done")).body, "done");
  // The body was complete, so the connection serves the next request.
  EXPECT_EQ(t.forward(get("/after")).start_line, "GET /after HTTP/1.1");
}

TEST(Relay, ExpectContinueIsPassedOn) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.c.send(
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Content-Length: 11\r\nExpect: 100-continue\r\n\r\n");
  t.bc = t.be.accept();
  std::string head = t.bc.read_head();
  EXPECT_NE(head.find("Expect: 100-continue\r\n"), std::string::npos) << head;
  t.bc.send("HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(t.c.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  t.c.send("hello world");
  EXPECT_EQ(t.bc.read_exact(11), "hello world");
  Reply r = t.answer(ok_reply("thanks"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "thanks");
}

TEST(Relay, InterimReplyBeforeTheFinalOne) {
  // The body came with the head, so the proxy does not wait for the
  // backend's 100; a backend that still sends one before its real reply
  // must not leave the client without that reply.
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  Request req = t.forward(
      "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\n"
      "Content-Length: 5\r\nExpect: 100-continue\r\n\r\nhello");
  EXPECT_EQ(req.body, "hello");
  Reply r = t.answer("HTTP/1.1 100 Continue\r\n\r\n" + ok_reply("final"));
  if (r.status == 100) r = t.c.read_reply();
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "final");
}

TEST(Relay, SlowClientAndSlowBackend) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  std::string request = get("/slow", "h", "X-Long: " + std::string(1500, 'q') + "\r\n");
  t.c.send_pieces(request, 1);  // one byte per segment, across a buffer growth
  t.bc = t.be.accept();
  Request req = t.bc.read_request();
  EXPECT_EQ(req.start_line, "GET /slow HTTP/1.1");
  EXPECT_EQ(req.header("X-Long"), std::string(1500, 'q'));
  std::string reply = ok_reply(std::string(5000, 's'), "Content-Type: text/plain\r\n");
  t.bc.send_pieces(reply, 1 + reply.size() / 40);
  Reply r = t.c.read_reply();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, std::string(5000, 's'));
}

TEST(Relay, StatusPageForLocalClients) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.c.send(get("/cache_status"));
  std::string all = t.c.read_to_eof();
  EXPECT_TRUE(t.c.eof);
  // No cache configured: the head and an empty list.
  EXPECT_EQ(all, HEAD_STATUS_PAGE);
  EXPECT_FALSE(t.be.has_pending_connection());
  // Only the exact URL is the status page.
  t.reconnect();
  EXPECT_EQ(t.forward(get("/cache_status?x")).start_line, "GET /cache_status?x HTTP/1.1");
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
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  const std::string requests[] = {
      get("/plain10", "h", "", false),                // HTTP/1.0 without keep-alive
      get("/close11", "h", "Connection: close\r\n"),  // HTTP/1.1 asking to close
  };
  for (const std::string &request : requests) {
    SCOPED_TRACE(request.substr(0, 20));
    t.reconnect();
    Reply r = t.exchange(request, ok_reply("bye"));
    EXPECT_EQ(r.header("Connection"), "Close");
    EXPECT_EQ(r.body, "bye");
    EXPECT_TRUE(t.c.closed_within());
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Byte counts past 2^31 must not wrap. Skipped under the sanitizers, where
// it would be slow and where the release build already shows the fault.
TEST(Relay, ReplyOverTwoGigabytesIsRelayedWhole) {
  constexpr uint64_t total = (2ull << 30) + 12345;
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  t.forward(get("/huge"));
  bool send_ok = true;
  std::thread writer([&] {
    send_ok = t.bc.send("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                      std::to_string(total) + "\r\n\r\n");
    std::string block(1 << 20, 'd');
    for (uint64_t sent = 0; sent < total && send_ok;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), total - sent));
      send_ok = t.bc.send(std::string_view(block).substr(0, n));
      sent += n;
    }
  });
  std::string head = t.c.read_until("\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(total) + "\r\n"), std::string::npos) << head;
  uint64_t got = t.c.pending.size();
  t.c.pending.clear();
  while (got < total) {
    std::string piece = t.c.read_some();
    if (piece.empty()) break;
    got += piece.size();
  }
  writer.join();
  EXPECT_TRUE(send_ok);
  EXPECT_EQ(got, total);
  // The reply ended exactly at its length: the connection serves another.
  EXPECT_EQ(t.forward(get("/after")).start_line, "GET /after HTTP/1.1");
  EXPECT_EQ(t.answer(ok_reply("small")).body, "small");
}
#endif

TEST(Relay, DebugLinesFollowSigusr1) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  Proxy &proxy = t.proxy;
  auto count = [&](std::string_view needle) {
    std::string log = proxy.attack_log();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  };
  auto exchange = [&](const std::string &url) {
    t.reconnect();
    EXPECT_EQ(t.exchange(get(url, "h"), ok_reply("d")).body, "d");
  };
  // The attack log says when the switch has turned.
  ASSERT_EQ(kill(proxy.pid, SIGUSR1), 0);
  ASSERT_TRUE(proxy.wait_log("Debug lines on")) << proxy.attack_log();
  exchange("/dbg");
  EXPECT_TRUE(proxy.wait_log("Keeping client connection alive")) << proxy.attack_log();
  std::string log = proxy.attack_log();
  for (const char *line : {"New client accepted.", "Read http request from client: status=Success, url=h/dbg",
                           "Connecting to server 127.0.0.1:", "Wrote server reply: status=Success"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  size_t accepted = count("New client accepted.");

  ASSERT_EQ(kill(proxy.pid, SIGUSR1), 0);
  ASSERT_TRUE(proxy.wait_log("Debug lines off")) << proxy.attack_log();
  exchange("/quiet");
  // An attack entry marks the point by which any debug line of the
  // previous request would have been written.
  Client c(proxy);
  c.send(get("/mark?x='"));
  c.read_to_eof();
  EXPECT_TRUE(proxy.wait_log("GET SQL Attack:http://www.example.com/mark"));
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
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  // Bare line feeds from the client; the backend gets a head with CR LF.
  EXPECT_EQ(mask_request_id(t.forward("GET /lf HTTP/1.1\nHost: h\nX-A: 1\n\n").head),
            "GET /lf HTTP/1.1\r\n"
            "X-A: 1\r\n"
            "Connection: keep-alive\r\n"
            "Host: h\r\n"
            "Cache-Control: max-age=25200\r\n"
            "X-Request-Id: <id>\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "\r\n");
  // A reply head of 3000 bytes in small pieces outgrows the first buffer
  // and is still parsed and rewritten, not passed through as it is.
  std::string big(3000, 'v');
  std::string reply = "HTTP/1.0 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 4\r\n\r\nbody";
  t.bc.send_pieces(reply, 400);
  Reply r = t.c.read_reply();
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
  for (int i = 0; i < N; i++) {
    clients.push_back(std::make_unique<Client>(proxy));
    clients.back()->send(get("/c" + std::to_string(i)));
  }
  std::vector<BackendConn> conns;
  for (int i = 0; i < N; i++) {
    conns.push_back(be.accept());
    ASSERT_GE(conns.back().fd, 0) << "only " << i << " backend connections";
  }
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    // Answer with the URL each request asked for, on the backend connection
    // it came on: in the second round, any the first left idle.
    for (int i = 0; i < N; i++) {
      size_t on = 0;
      Request req = next_request_any(be, conns, &on);
      ASSERT_FALSE(req.head.empty());
      std::string url = req.start_line.substr(4, req.start_line.find(' ', 4) - 4);
      conns[on].send(ok_reply(url));
    }
    for (int i = 0; i < N; i++) {
      Reply r = clients[i]->read_reply();
      EXPECT_EQ(r.body, "/c" + std::to_string(i));
      if (round == 0) clients[i]->send(get("/c" + std::to_string(i)));
    }
  }
}

TEST(Relay, ExampleConfigurationServes) {
  // The shipped example, as the demo uses it: its own addresses and files
  // give way to the test's.
  std::string example = read_file(std::string(BRONDELL_SOURCE_DIR) + "/examples/brondell.conf");
  ASSERT_FALSE(example.empty());
  std::vector<std::string> lines;
  std::istringstream in(example);
  for (std::string line; std::getline(in, line);) {
    std::string word = line.substr(0, line.find_first_of(" \t"));
    for (const char *own :
         {"listen", "webserver", "backendip", "attacklog", "errorpage", "pidfile", "daemon", "user"})
      if (word == own) word.clear();
    if (!word.empty() || line.empty()) lines.push_back(line);
  }
  Trio t(lines);
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.forward(get("/example")).start_line, "GET /example HTTP/1.1");
  EXPECT_EQ(t.answer(ok_reply("example")).body, "example");
}
