// Compressed replies: which replies the proxy gzips, how it frames them for
// each client version, and that every one inflates to the backend's body.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <thread>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr const char *COMPRESSION_ON = "enable_compression yes";
constexpr const char *ACCEPT_GZIP = "Accept-Encoding: gzip\r\n";
// Bodies of this size or less are never compressed.
constexpr size_t NEVER_COMPRESSED_UP_TO = 1024;
// Bound of a wait for a large reply.
constexpr int BIG_WAIT_MS = 20000;

// Text that compresses like a page does but is not one repeated pattern:
// words drawn by a generator seeded with `seed`, so bodies differ.
std::string text_body(size_t n, uint32_t seed) {
  static constexpr const char *WORDS[] = {"<p>", "the", "proxy", "relays", "a", "reply", "body", "</p>\n",
                                          "gzip", "chunk", "of", "text", "and", "more", "words", "<br>"};
  constexpr size_t NUM_WORDS = sizeof WORDS / sizeof WORDS[0];
  std::string s = "<!-- " + std::to_string(seed) + " -->\n";
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += WORDS[(x >> 16) % NUM_WORDS];
    s += (x >> 8) % 7 == 0 ? '\n' : ' ';
    if ((x >> 4) % 11 == 0) s += std::to_string(x % 100000);
  }
  s.resize(n);
  return s;
}

// Chunked framing of `body` with uneven chunk sizes (one byte, exactly a
// 4 KiB page, and sizes around it), ending with the zero-length chunk.
std::string chunked(std::string_view body) {
  static constexpr size_t SIZES[] = {1, 4096, 17, 9000, 4095, 300, 4097, 2};
  std::string s;
  size_t at = 0;
  for (size_t i = 0; at < body.size(); i++) {
    size_t n = std::min(SIZES[i % (sizeof SIZES / sizeof SIZES[0])], body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    s += line;
    s.append(body.substr(at, n));
    s += "\r\n";
    at += n;
  }
  return s + "0\r\n\r\n";
}

// The backend writes from a thread so that neither side blocks the other.
std::thread send_async(BackendConn &bc, std::string bytes, size_t piece, bool close_after) {
  return std::thread([&bc, bytes = std::move(bytes), piece, close_after] {
    bc.send_pieces(bytes, piece);
    if (close_after) bc.close();
  });
}

// What a compressed reply must be: gzip coding stated, no length of its
// own, framed by our chunks for HTTP/1.1 and by the close for HTTP/1.0,
// and the body inflating to exactly `body`. Returns "" when all holds.
std::string check_compressed(const Reply &r, const std::string &body, bool http11) {
  std::string why;
  if (r.header("Content-Encoding") != "gzip") why += "no Content-Encoding: gzip; ";
  if (r.header("Vary") != "Accept-Encoding") why += "no Vary: Accept-Encoding; ";
  if (r.has_header("Content-Length")) why += "a Content-Length; ";
  if (http11) {
    if (r.header("Transfer-Encoding") != "chunked") why += "not chunk-encoded; ";
    if (r.header("Connection") != "Keep-Alive") why += "Connection is not Keep-Alive; ";
    if (!r.complete) why += "no final zero-length chunk; ";
  } else {
    if (r.has_header("Transfer-Encoding")) why += "a Transfer-Encoding to an HTTP/1.0 client; ";
    if (r.header("Connection") != "Close") why += "Connection is not Close; ";
    if (!r.complete) why += "the connection did not close; ";
  }
  std::string plain;
  if (!inflate_gzip(r.body, plain))
    why += "the body is not one whole gzip file (" + std::to_string(r.body.size()) + " bytes); ";
  else if (plain != body)
    why += "inflates to " + std::to_string(plain.size()) + " bytes that differ from the backend's " +
           std::to_string(body.size()) + "; ";
  return why.empty() ? why : why + "head:\n" + r.head;
}

std::string gzip_get(std::string_view url, bool http11 = true) {
  // An HTTP/1.0 client asks to keep its connection: a compressed body has
  // no framing but the close, so it must not be kept anyway.
  return get(url, "h", http11 ? ACCEPT_GZIP : "Accept-Encoding: gzip\r\nConnection: keep-alive\r\n", http11);
}

}  // namespace

TEST(Gzip, EachBackendFramingIsCompressedForEachClientVersion) {
  enum class Framing { Length, Chunked, UntilClose };
  struct Case {
    const char *name;
    Framing framing;
    size_t size;
  };
  const Case cases[] = {
      {"10 KB with Content-Length", Framing::Length, 10 * 1024},
      {"1 MB with Content-Length", Framing::Length, 1024 * 1024},
      {"chunked", Framing::Chunked, 100 * 1024},
      {"until the backend closes", Framing::UntilClose, 200 * 1024},
  };
  // Sends split chunk-size lines and the head across separate reads.
  constexpr size_t PIECE = 1000;
  Trio t({COMPRESSION_ON});
  ASSERT_TRUE(t.proxy.started);
  uint32_t seed = 1;
  for (const Case &k : cases) {
    for (bool http11 : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (http11 ? ", HTTP/1.1 client" : ", HTTP/1.0 client"));
      const std::string body = text_body(k.size, seed++);
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
      switch (k.framing) {
        case Framing::Length:
          reply += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
          break;
        case Framing::Chunked:
          reply += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body);
          break;
        case Framing::UntilClose:
          reply += "Connection: close\r\n\r\n" + body;
          break;
      }
      t.reconnect();
      EXPECT_EQ(t.forward(gzip_get("/page", http11)).header("Accept-Encoding"), "gzip");
      ASSERT_GE(t.bc.fd, 0);
      std::thread writer = send_async(t.bc, reply, k.framing == Framing::Chunked ? PIECE : reply.size(),
                                      k.framing == Framing::UntilClose);
      Reply r = t.c.read_reply(BodyRule::Auto, BIG_WAIT_MS);
      writer.join();
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(check_compressed(r, body, http11), "");
      if (!http11) {
        EXPECT_TRUE(t.c.eof);
        continue;
      }
      // Kept alive: the next reply on the connection is a gzip file of its own.
      t.c.send(gzip_get("/second"));
      ASSERT_EQ(next_request(t.be, t.bc).start_line, "GET /second HTTP/1.1");
      const std::string second = text_body(5000, seed++);
      const Reply next = t.answer(ok_reply(second, "Content-Type: text/plain\r\n"));
      EXPECT_EQ(check_compressed(next, second, true), "");
    }
  }
}

TEST(Gzip, CurlDecodesTheCompressedReply) {
  if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  Backend be;
  Proxy proxy({be.webserver_line(), COMPRESSION_ON});
  ASSERT_TRUE(proxy.started);
  TempDir out;
  const std::string body = text_body(1024 * 1024, 7);
  pid_t pid = spawn({"curl", "--compressed", "-s", "--noproxy", "*", "--max-time", "10", "--dump-header",
                     out.file("head"), "http://127.0.0.1:" + std::to_string(proxy.port) + "/big.html"},
                    out.file("stdout"));
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  Request req = bc.read_request();
  EXPECT_NE(req.header("Accept-Encoding").find("gzip"), std::string::npos) << req.head;
  std::thread writer = send_async(bc, ok_reply(body, "Content-Type: text/html\r\n"), 64 * 1024, false);
  EXPECT_EQ(wait_process(pid, BIG_WAIT_MS), 0);
  writer.join();
  const std::string got = read_file(out.file("stdout"));
  EXPECT_TRUE(got == body) << "curl wrote " << got.size() << " bytes";
  const std::string head = read_file(out.file("head"));
  EXPECT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
}

TEST(Gzip, ManyConcurrentRepliesAllDecode) {
  constexpr int CLIENTS = 50;
  constexpr size_t SIZE = 100 * 1024;
  Backend be;
  Proxy proxy({be.webserver_line(), COMPRESSION_ON});
  ASSERT_TRUE(proxy.started);
  std::vector<std::string> bodies;
  for (int i = 0; i < CLIENTS; i++) bodies.push_back(text_body(SIZE, 1000 + static_cast<uint32_t>(i)));

  std::vector<std::string> verdicts(CLIENTS, "not run");
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; i++)
    clients.emplace_back([&, i] {
      Client c(proxy);
      c.send(gzip_get("/c/" + std::to_string(i)));
      verdicts[i] = check_compressed(c.read_reply(BodyRule::Auto, BIG_WAIT_MS), bodies[i], true);
    });

  // Each backend connection answers with the body its URL names, from its
  // own thread, so that all replies are in flight together.
  std::vector<BackendConn> conns(CLIENTS);
  std::vector<std::thread> servers;
  std::atomic<int> bad_requests{0};
  for (int n = 0; n < CLIENTS; n++) {
    conns[n] = be.accept(BIG_WAIT_MS);
    if (conns[n].fd < 0) break;
    servers.emplace_back([&, n] {
      Request req = conns[n].read_request();
      const std::string prefix = "GET /c/";
      if (req.start_line.rfind(prefix, 0) != 0) {
        bad_requests++;
        return;
      }
      const int i = std::atoi(req.start_line.c_str() + prefix.size());
      if (i < 0 || i >= CLIENTS) {
        bad_requests++;
        return;
      }
      conns[n].send(ok_reply(bodies[i], "Content-Type: text/html\r\n"));
    });
  }
  for (auto &t : clients) t.join();
  for (auto &t : servers) t.join();
  EXPECT_EQ(servers.size(), static_cast<size_t>(CLIENTS)) << "backend connections";
  EXPECT_EQ(bad_requests.load(), 0);
  for (int i = 0; i < CLIENTS; i++) EXPECT_EQ(verdicts[i], "") << "client " << i;
  EXPECT_TRUE(proxy.stop()) << "exit status " << proxy.exit_status;
}

// Clients that go away with a reset in the middle of a compressed reply,
// more of them than the proxy has compression streams: each one's stream
// must come back, or later replies would quietly go out uncompressed.
TEST(Gzip, ClientResetsMidReplyLeaveTheProxyServing) {
  constexpr int RESETS = 210;
  constexpr size_t SIZE = 256 * 1024;
  constexpr size_t READ_BEFORE_RESET[] = {0, 1, 20000};
  Backend be;
  Proxy proxy({be.webserver_line(), COMPRESSION_ON});
  ASSERT_TRUE(proxy.started);
  const std::string reply = ok_reply(text_body(SIZE, 99), "Content-Type: text/plain\r\n");
  for (int i = 0; i < RESETS; i++) {
    SCOPED_TRACE("reset " + std::to_string(i));
    Client c(proxy);
    c.send(gzip_get("/reset"));
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0);
    bc.read_request();
    // The send ends early when the proxy drops the backend, or completes
    // when it reads the reply out; a proxy that does neither fails it on
    // the send time-out.
    std::thread writer = send_async(bc, reply, reply.size(), false);
    std::string head = c.read_until("\r\n\r\n");
    const size_t more = READ_BEFORE_RESET[static_cast<size_t>(i) % std::size(READ_BEFORE_RESET)];
    if (more > 0) c.read_exact(more);
    c.reset();
    writer.join();
    ASSERT_NE(head.find("Content-Encoding: gzip\r\n"), std::string::npos) << head;
    ASSERT_NE(bc.last_errno, EAGAIN) << "the proxy neither read nor dropped the backend connection";
  }
  EXPECT_TRUE(proxy.alive());
  EXPECT_TRUE(proxy.wait_clients_held(0)) << proxy.clients_held() << " client connections still held";
  for (int i = 0; i < 3; i++) {
    Client c(proxy);
    c.send(gzip_get("/after"));
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0);
    bc.read_request();
    const std::string body = text_body(SIZE, 500 + static_cast<uint32_t>(i));
    std::thread writer = send_async(bc, ok_reply(body, "Content-Type: text/plain\r\n"), body.size(), false);
    Reply r = c.read_reply(BodyRule::Auto, BIG_WAIT_MS);
    writer.join();
    EXPECT_EQ(check_compressed(r, body, true), "");
  }
  EXPECT_TRUE(proxy.stop()) << "exit status " << proxy.exit_status;
}

// Which replies are compressed. Every reply not compressed must reach the
// client as the backend sent it: same body, same length, its own coding.
TEST(Gzip, OnlyTextRepliesWithABodyToAClientThatAcceptsGzipAreCompressed) {
  struct Case {
    const char *name;
    std::string method;          // GET or HEAD
    const char *accept;          // the request's Accept-Encoding line, or ""
    const char *status_line;     // of the backend reply
    const char *headers;         // backend headers other than Content-Length
    size_t size;                 // body size
    bool length;                 // the backend states a Content-Length
    bool body_sent;              // the backend sends body bytes
    bool compressed;             // expected
  };
  constexpr size_t SIZE = 10 * 1024;
  const char *ok = "HTTP/1.1 200 OK";
  const char *html = "Content-Type: text/html\r\n";
  const Case cases[] = {
      {"1025 bytes", "GET", ACCEPT_GZIP, ok, html, NEVER_COMPRESSED_UP_TO + 1, true, true, true},
      {"gzip last in the list", "GET", "Accept-Encoding: deflate, br, gzip\r\n", ok, html, SIZE, true, true, true},
      {"gzip with a weight", "GET", "Accept-Encoding: gzip;q=0.8, deflate\r\n", ok, html, SIZE, true, true, true},
      {"Content-Encoding identity", "GET", ACCEPT_GZIP, ok,
       "Content-Type: text/plain\r\nContent-Encoding: identity\r\n", SIZE, true, true, true},
      {"text/css with a charset", "GET", ACCEPT_GZIP, ok, "Content-Type: text/css; charset=utf-8\r\n", SIZE, true,
       true, true},
      {"application/javascript", "GET", ACCEPT_GZIP, ok, "Content-Type: application/javascript\r\n", SIZE, true,
       true, true},
      {"exactly 1024 bytes", "GET", ACCEPT_GZIP, ok, html, NEVER_COMPRESSED_UP_TO, true, true, false},
      {"image/png", "GET", ACCEPT_GZIP, ok, "Content-Type: image/png\r\n", SIZE, true, true, false},
      {"application/octet-stream", "GET", ACCEPT_GZIP, ok, "Content-Type: application/octet-stream\r\n", SIZE,
       true, true, false},
      {"no Content-Type", "GET", ACCEPT_GZIP, ok, "", SIZE, true, true, false},
      {"already br", "GET", ACCEPT_GZIP, ok, "Content-Type: text/html\r\nContent-Encoding: br\r\n", SIZE, true,
       true, false},
      {"already gzip", "GET", ACCEPT_GZIP, ok, "Content-Type: text/html\r\nContent-Encoding: gzip\r\n", SIZE, true,
       true, false},
      {"no Accept-Encoding", "GET", "", ok, html, SIZE, true, true, false},
      {"Accept-Encoding identity", "GET", "Accept-Encoding: identity\r\n", ok, html, SIZE, true, true, false},
      {"Accept-Encoding deflate only", "GET", "Accept-Encoding: deflate\r\n", ok, html, SIZE, true, true, false},
      {"HEAD", "HEAD", ACCEPT_GZIP, ok, html, SIZE, true, false, false},
      {"HEAD without a length", "HEAD", ACCEPT_GZIP, ok, html, 0, false, false, false},
      {"204", "GET", ACCEPT_GZIP, "HTTP/1.1 204 No Content", html, 0, false, false, false},
      {"304 with a length", "GET", ACCEPT_GZIP, "HTTP/1.1 304 Not Modified", html, SIZE, true, false, false},
      {"304", "GET", ACCEPT_GZIP, "HTTP/1.1 304 Not Modified", html, 0, false, false, false},
      {"206 with Content-Range", "GET", ACCEPT_GZIP, "HTTP/1.1 206 Partial Content",
       "Content-Type: text/html\r\nContent-Range: bytes 0-10239/30000\r\n", SIZE, true, true, false},
  };
  Trio t({COMPRESSION_ON});
  ASSERT_TRUE(t.proxy.started);
  uint32_t seed = 200;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string body = text_body(k.size, seed++);
    std::string reply = std::string(k.status_line) + "\r\n" + k.headers;
    if (k.length) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    reply += "\r\n";
    if (k.body_sent) reply += body;

    t.reconnect();
    t.forward(k.method + " /decide HTTP/1.1\r\nHost: h\r\n" + k.accept + "\r\n");
    ASSERT_GE(t.bc.fd, 0);
    Reply r = t.answer(reply, k.body_sent ? BodyRule::Auto : BodyRule::None);
    ASSERT_FALSE(r.head.empty()) << "no reply head";
    EXPECT_EQ(r.start_line, k.status_line);
    if (k.compressed) {
      EXPECT_EQ(check_compressed(r, body, true), "");
    } else {
      const std::string_view headers(k.headers);
      const size_t coding = headers.find("Content-Encoding: ");
      const std::string own_coding =
          coding == std::string_view::npos
              ? ""
              : std::string(headers.substr(coding + 18, headers.find("\r\n", coding) - coding - 18));
      EXPECT_EQ(r.header("Content-Encoding"), own_coding) << r.head;
      EXPECT_FALSE(r.has_header("Vary")) << r.head;
      EXPECT_EQ(r.header("Content-Length"), k.length ? std::to_string(body.size()) : "") << r.head;
      EXPECT_FALSE(r.has_header("Transfer-Encoding")) << r.head;
      EXPECT_TRUE(r.body == (k.body_sent ? body : "")) << r.body.size() << " body bytes; head:\n" << r.head;
    }
    // Whatever the head said about the connection holds; a kept one shows
    // by its next reply that no stray body bytes came before it.
    EXPECT_EQ(t.connection_as_said(r), "");
  }
}
