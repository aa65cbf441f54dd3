// Backend connections through the real binary: pooled per backend and
// reused across clients, never after bytes nobody asked for, bounded by
// backend_keepalive and backend_maxconn (with its queue); replies read
// ahead of a client that does not read, and a client too slow for
// send_min_rate cut.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// How long a connection that should see nothing more is watched.
constexpr int QUIET_MS = 200;
// The shortest time a write to a client has under send_min_rate.
constexpr int RATE_WINDOW_MS = 10000;

std::string address(const Backend &be) { return be.host + ":" + std::to_string(be.port); }

std::string scrape(int port) {
  Client c("127.0.0.1", port);
  c.send(get("/metrics"));
  return c.read_to_eof();
}

std::string metric(int port, const std::string &series) { return metrics_series(scrape(port))[series]; }

// Polls until the series reads `value`, within the harness's wait.
bool metric_becomes(int port, const std::string &series, const std::string &value) {
  constexpr int POLL_US = 20000;
  for (int waited = 0; waited < WAIT_MS * 1000; waited += POLL_US) {
    if (metric(port, series) == value) return true;
    usleep(POLL_US);
  }
  return false;
}

std::string pattern_body(size_t n) {
  std::string body(n, ' ');
  for (size_t i = 0; i < n; i++) body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return body;
}

}  // namespace

TEST(Pool, IdleConnectionServesTheNextClientUnlessItGotUnsolicitedBytes) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  BackendConn bc;
  {
    Client a(proxy);
    a.send(get("/a"));
    bc = be.accept();
    ASSERT_EQ(bc.read_request().start_line, "GET /a HTTP/1.1");
    bc.send(ok_reply("a"));
    EXPECT_EQ(a.read_reply().body, "a");
  }
  // Another client, and the first one gone: its request comes on the same
  // backend connection.
  Client b(proxy);
  b.send(get("/b"));
  EXPECT_EQ(bc.read_request().start_line, "GET /b HTTP/1.1");
  EXPECT_FALSE(be.has_pending_connection());
  bc.send(ok_reply("b"));
  EXPECT_EQ(b.read_reply().body, "b");

  // Bytes on an idle connection answer nothing: it is closed, and the next
  // request goes on a new one.
  bc.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nforge");
  EXPECT_TRUE(bc.closed_within()) << "an idle connection that got bytes was kept";
  Client c(proxy);
  c.send(get("/c"));
  BackendConn fresh = be.accept();
  ASSERT_GE(fresh.fd, 0);
  EXPECT_EQ(fresh.read_request().start_line, "GET /c HTTP/1.1");
  fresh.send(ok_reply("c"));
  EXPECT_EQ(c.read_reply().body, "c");
}

// backend_keepalive bounds the idle connections; beyond it they close.
TEST(Pool, KeepaliveBoundsTheIdleConnections) {
  Backend be;
  Proxy proxy({be.webserver_line(), "backend_keepalive 1"});
  ASSERT_TRUE(proxy.started);
  Client a(proxy), b(proxy);
  a.send(get("/a"));
  BackendConn first = be.accept();
  ASSERT_FALSE(first.read_request().head.empty());
  b.send(get("/b"));
  BackendConn second = be.accept();
  ASSERT_FALSE(second.read_request().head.empty());
  first.send(ok_reply("a"));
  EXPECT_EQ(a.read_reply().body, "a");
  second.send(ok_reply("b"));
  EXPECT_EQ(b.read_reply().body, "b");
  // The newer one stays, the older is closed.
  EXPECT_TRUE(first.closed_within()) << "more idle connections than backend_keepalive";
  EXPECT_FALSE(second.closed_within(QUIET_MS));

  Proxy none({be.webserver_line(), "backend_keepalive 0"});
  ASSERT_TRUE(none.started);
  Client c(none);
  c.send(get("/c"));
  BackendConn bc = be.accept();
  ASSERT_FALSE(bc.read_request().head.empty());
  bc.send(ok_reply("c"));
  EXPECT_EQ(c.read_reply().body, "c");
  EXPECT_TRUE(bc.closed_within()) << "backend_keepalive 0 kept a connection";
}

// A client that does not read its reply holds no backend connection: the
// reply is read ahead of it, the connection serves the next client, and the
// slow client still gets every byte, in order, when it reads.
TEST(Pool, ReplyIsReadAheadOfAClientThatDoesNotRead) {
  struct Case {
    const char *name;
    std::string reply_head;  // the body follows, framed as the head says
  };
  const size_t size = 2u << 20;
  const std::string body = pattern_body(size);
  const std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Backend be;
    const int mport = free_port();
    Proxy proxy({be.webserver_line(), "reply_buffer 8192", "metrics_listen 127.0.0.1 " + std::to_string(mport)});
    ASSERT_TRUE(proxy.started);
    Client slow(proxy);
    slow.send(get("/big"));
    BackendConn bc = be.accept();
    ASSERT_FALSE(bc.read_request().head.empty());
    std::string wire = body;
    if (std::string(k.name) == "chunked") {
      wire.clear();
      for (size_t at = 0; at < size; at += 65536) {
        const size_t n = std::min<size_t>(65536, size - at);
        char line[16];
        snprintf(line, sizeof line, "%zx\r\n", n);
        wire += line + body.substr(at, n) + "\r\n";
      }
      wire += "0\r\n\r\n";
    }
    ASSERT_TRUE(bc.send(k.reply_head + wire)) << "the proxy stopped reading the reply";

    // The slow client has read nothing; the backend connection is free.
    EXPECT_TRUE(metric_becomes(mport, "brondell_backend_idle_connections{backend=\"" + address(be) + "\"}", "1"))
        << "the reply was not read ahead of the client";
    Client next(proxy);
    next.send(get("/next"));
    Request r = bc.read_request();
    EXPECT_EQ(r.start_line, "GET /next HTTP/1.1") << "the connection stayed with the slow client";
    EXPECT_FALSE(be.has_pending_connection());
    bc.send(ok_reply("next"));
    EXPECT_EQ(next.read_reply().body, "next");

    Reply got = slow.read_reply();
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == body) << "got " << got.body.size() << " of " << size << " bytes";
  }
}

// A close-delimited reply to an HTTP/1.1 client goes out in chunks of ours;
// read ahead, its pieces keep their order and the last chunk ends it.
TEST(Pool, CloseDelimitedReplyReadAheadKeepsItsChunks) {
  Backend be;
  Proxy proxy({be.webserver_line(), "reply_buffer 8192"});
  ASSERT_TRUE(proxy.started);
  const std::string body = pattern_body(1u << 20);
  Client slow(proxy);
  slow.send(get("/stream"));
  BackendConn bc = be.accept();
  ASSERT_FALSE(bc.read_request().head.empty());
  ASSERT_TRUE(bc.send("HTTP/1.1 200 OK\r\n\r\n" + body));
  bc.close();
  Reply got = slow.read_reply();
  EXPECT_EQ(got.header("Transfer-Encoding"), "chunked");
  EXPECT_TRUE(got.complete);
  EXPECT_TRUE(got.body == body) << "got " << got.body.size() << " bytes";
}

// A compressed reply is read ahead too: the stream's output waits for the
// client, the backend connection is free, and the client gets a whole gzip
// file of the body.
TEST(Pool, CompressedReplyIsReadAheadOfAClientThatDoesNotRead) {
  Backend be;
  const int mport = free_port();
  Proxy proxy({be.webserver_line(), "enable_compression yes", "reply_buffer 8192",
               "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(proxy.started);
  // Letters from a small generator: text that compresses, but not to nothing.
  std::string body(2u << 20, ' ');
  uint32_t x = 12345;
  for (char &ch : body) {
    x = x * 1103515245u + 12345u;
    ch = static_cast<char>('a' + (x >> 16) % 26);
  }
  Client slow(proxy);
  slow.send(get("/text", "www.example.com", "Accept-Encoding: gzip\r\n"));
  BackendConn bc = be.accept();
  ASSERT_FALSE(bc.read_request().head.empty());
  ASSERT_TRUE(bc.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body));
  EXPECT_TRUE(metric_becomes(mport, "brondell_backend_idle_connections{backend=\"" + address(be) + "\"}", "1"))
      << "the compressed reply was not read ahead of the client";
  Reply got = slow.read_reply();
  EXPECT_EQ(got.header("Content-Encoding"), "gzip");
  std::string plain;
  ASSERT_TRUE(inflate_gzip(got.body, plain));
  EXPECT_TRUE(plain == body) << "got " << plain.size() << " of " << body.size() << " bytes";
}

// Many readers that take nothing hold no backend connection: their replies
// are read ahead, every connection goes back to the pool, and a normal
// client is served on one of them.
TEST(Pool, SlowReadersHoldNoBackendConnection) {
  constexpr int READERS = 20;
  const std::string body = pattern_body(256u << 10);
  Backend be;
  const int mport = free_port();
  Proxy proxy({be.webserver_line(), "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(proxy.started);
  std::vector<Client> readers;
  readers.reserve(READERS);
  for (int i = 0; i < READERS; i++) {
    readers.emplace_back(proxy);
    readers.back().send(get("/big" + std::to_string(i)));
  }
  std::vector<BackendConn> conns;
  for (int i = 0; i < READERS; i++) {
    size_t on = 0;
    Request r = next_request_any(be, conns, &on);
    ASSERT_FALSE(r.head.empty()) << "request " << i;
    ASSERT_TRUE(conns[on].send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  const std::string idle = "brondell_backend_idle_connections{backend=\"" + address(be) + "\"}";
  EXPECT_TRUE(metric_becomes(mport, idle, std::to_string(conns.size())))
      << "backend connections still held for readers that take nothing";
  Client normal(proxy);
  normal.send(get("/normal"));
  size_t on = 0;
  Request r = next_request_any(be, conns, &on);
  EXPECT_EQ(r.start_line, "GET /normal HTTP/1.1");
  EXPECT_EQ(conns.size(), static_cast<size_t>(READERS)) << "a new backend connection for the normal client";
  conns[on].send(ok_reply("normal"));
  EXPECT_EQ(normal.read_reply().body, "normal");
  for (Client &c : readers) EXPECT_TRUE(c.read_reply().body == body);
}

// backend_maxconn 1: a second exchange waits for the one connection and
// takes it when it comes free; one that waits past `timeout queue` gets 503.
TEST(Pool, BackendMaxconnQueuesThenRefuses) {
  Backend be;
  const int mport = free_port();
  Proxy proxy({be.webserver_line(), "backend_maxconn 1", "timeout queue 1",
               "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(proxy.started);
  Client a(proxy), b(proxy);
  a.send(get("/a"));
  BackendConn bc = be.accept();
  ASSERT_EQ(bc.read_request().start_line, "GET /a HTTP/1.1");
  b.send(get("/b"));

  EXPECT_TRUE(bc.read_some(QUIET_MS).empty());
  EXPECT_FALSE(be.has_pending_connection()) << "a second connection beyond backend_maxconn";
  EXPECT_EQ(metric(mport, "brondell_backend_queue_length{backend=\"" + address(be) + "\"}"), "1");
  bc.send(ok_reply("a"));
  EXPECT_EQ(a.read_reply().body, "a");
  // The waiting exchange takes the connection as it comes back.
  EXPECT_EQ(bc.read_request().start_line, "GET /b HTTP/1.1");
  bc.send(ok_reply("b"));
  EXPECT_EQ(b.read_reply().body, "b");

  // Held past the wait: 503, counted.
  a.send(get("/held"));
  ASSERT_EQ(bc.read_request().start_line, "GET /held HTTP/1.1");
  b.send(get("/late"));
  Reply late = b.read_reply();
  EXPECT_EQ(late.status, 503);

  EXPECT_FALSE(be.has_pending_connection());
  bc.send(ok_reply("held"));
  EXPECT_EQ(a.read_reply().body, "held");
  EXPECT_EQ(metric(mport, "brondell_refused_connections_total{limit=\"backend_queue\"}"), "1");
  EXPECT_EQ(metric(mport, "brondell_backend_queue_length{backend=\"" + address(be) + "\"}"), "0");
}

// A client that takes nothing of a large reply is cut once its write has
// had the time send_min_rate allows; the backend connection closes with it.
TEST(Pool, ClientBelowSendMinRateIsCut) {
  Backend be;
  Proxy proxy({be.webserver_line(), "send_min_rate 100000", "reply_buffer 64"});
  ASSERT_TRUE(proxy.started);
  Client idle(proxy);
  idle.send(get("/huge"));
  BackendConn bc = be.accept();
  ASSERT_FALSE(bc.read_request().head.empty());
  const size_t total = 256u << 20;
  bc.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
  const std::string block(1 << 20, 'x');
  bool gone = false;
  for (size_t sent = 0; sent < total && !gone;) {
    if (!bc.send(block)) {
      gone = bc.last_errno == EPIPE || bc.last_errno == ECONNRESET;
      if (!gone) break;
    }
    sent += block.size();
  }
  // The write the proxy is stuck in has at least the rate window; the
  // connections end soon after it.
  if (!gone) gone = bc.closed_within(3 * RATE_WINDOW_MS);
  EXPECT_TRUE(gone) << "a client that took nothing was kept";
}
