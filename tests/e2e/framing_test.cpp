// Backend replies whose framing a client could read another way than the
// proxy: they reach no client (502 with the error page), the backend
// connection they came on is closed, and the metrics count them. Blanks
// before a colon are taken out of the line; a transfer coding that does not
// end in chunked is relayed as it came until the backend closes.

#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr std::string_view HEAD_502 =
    "HTTP/1.1 502 Bad Gateway\r\n"
    "Server: Brondell/3.5.1\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view ERROR_PAGE = "<p>unavailable</p>\n";
constexpr std::string_view FRAMING_SERIES = "brondell_backend_errors_total{kind=\"framing\"}";

std::string framing_errors(int metrics_port) {
  Client m("127.0.0.1", metrics_port);
  m.send("GET /metrics HTTP/1.0\r\n\r\n");
  return metrics_series(m.read_to_eof())[std::string(FRAMING_SERIES)];
}

}  // namespace

TEST(Framing, AmbiguousRepliesGet502AndCloseTheBackend) {
  struct Case {
    const char *name;
    std::string reply;
    size_t piece;  // sent in pieces of this many bytes; 0: in one send
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const Case cases[] = {
      {"lengths differ on two lines", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 0},
      {"lengths differ in a list", ok + "Content-Length: 5, 60\r\n\r\nhello", 0},
      {"negative length", ok + "Content-Length: -1\r\n\r\nhello", 0},
      {"length with a sign", ok + "Content-Length: +5\r\n\r\nhello", 0},
      {"length with junk", ok + "Content-Length: 5x\r\n\r\nhello", 0},
      {"empty length", ok + "Content-Length:\r\n\r\n", 0},
      {"lengths differ behind a blank", ok + "Content-Length : 5\r\nContent-Length: 6\r\n\r\nhello", 0},
      {"bare CR in the status line", "HTTP/1.1 200 O\rK\r\nContent-Length: 5\r\n\r\nhello", 0},
      {"bare CR in a value", ok + "X-A: a\rContent-Length: 99\r\nContent-Length: 5\r\n\r\nhello", 0},
      {"bare CR at a read's end", ok + "X-A: a\rb\r\nContent-Length: 5\r\n\r\nhello", ok.size() + 6},
      {"NUL in a value", ok + std::string("X-A: \0\r\n", 8) + "Content-Length: 5\r\n\r\nhello", 0},
      {"length a byte at a time", ok + "Content-Length: 5, 6\r\n\r\nhello", 1},
  };
  Backend be;
  const int mport = free_port();
  Proxy proxy({be.webserver_line(), "metrics_listen 127.0.0.1 " + std::to_string(mport)}, ERROR_PAGE);
  ASSERT_TRUE(proxy.started);
  ASSERT_EQ(framing_errors(mport), "0");
  int refused = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Client c(proxy);
    c.send(get("/r"));
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0);
    ASSERT_FALSE(bc.read_head().empty());
    // The proxy may close before the body's last pieces: their send fails.
    if (k.piece)
      bc.send_pieces(k.reply, k.piece);
    else
      bc.send(k.reply);
    EXPECT_EQ(c.read_to_eof(), std::string(HEAD_502) + std::string(ERROR_PAGE));
    EXPECT_TRUE(bc.closed_within()) << "the backend connection was kept";
    EXPECT_EQ(framing_errors(mport), std::to_string(++refused));
  }
  // The proxy goes on serving, on a fresh backend connection.
  Client c(proxy);
  c.send(get("/next"));
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  bc.read_request();
  bc.send(ok_reply("fine"));
  EXPECT_EQ(c.read_reply().body, "fine");
}

// Equal lengths are one length, sent once, and a blank before a colon is taken out:
// the header counts under its name and the client gets "name: value".
TEST(Framing, EqualLengthsAndBlanksBeforeTheColonAreRelayedFramed) {
  struct Case {
    const char *name;
    std::string head;
    std::string body;     // as sent
    std::string payload;  // what the client reads as the body
    std::string line;     // a line the client must get
  };
  const std::string chunks = "5\r\nhello\r\n0\r\n\r\n";
  const Case cases[] = {
      {"equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", "hello",
       "hello", "\r\nContent-Length: 5\r\n"},
      {"space before the colon of Transfer-Encoding",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 3\r\n\r\n", chunks, "hello",
       "\r\nTransfer-Encoding: chunked\r\n"},
      {"tab before the colon of Content-Length", "HTTP/1.1 200 OK\r\nContent-Length\t: 5\r\n\r\n", "hello",
       "hello", "\r\nContent-Length: 5\r\n"},
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    t.reconnect();
    t.forward(get("/r"));
    Reply r = t.answer(k.head + k.body);
    EXPECT_TRUE(r.complete);
    EXPECT_EQ(r.body, k.payload);
    EXPECT_NE(r.head.find(k.line), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find(" :"), std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("\t:"), std::string::npos) << r.head;
    EXPECT_FALSE(r.has_header("Content-Length") && r.has_header("Transfer-Encoding")) << r.head;
    EXPECT_EQ(r.head.find("Content-Length"), r.head.rfind("Content-Length")) << r.head;
    EXPECT_EQ(t.connection_as_said(r), "");
  }
}

// A coding other than chunked last: the body is what the backend sends until
// it closes (chunks inside it included), passed on as it came, coding named,
// and the client connection closes after it.
TEST(Framing, TransferCodingNotEndingInChunkedIsRelayedUntilTheClose) {
  const std::string inner = "3\r\nabc\r\n0\r\n\r\n";
  const std::string codings[] = {"gzip", "chunked, gzip"};
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const std::string &coding : codings) {
    SCOPED_TRACE(coding);
    t.reconnect();
    t.forward(get("/r"));
    t.bc.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: " + coding + "\r\nContent-Length: 3\r\n\r\n" + inner);
    const std::string head = t.c.read_until("\r\n\r\n");
    ASSERT_FALSE(head.empty());
    EXPECT_NE(head.find("\r\nTransfer-Encoding: " + coding + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: Close\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("chunked\r\nTransfer-Encoding"), std::string::npos) << head;
    EXPECT_EQ(t.c.read_exact(inner.size()), inner);
    t.bc.send("more");
    EXPECT_EQ(t.c.read_exact(4), "more");
    t.bc.close();
    EXPECT_EQ(t.c.read_to_eof(), "");
    EXPECT_TRUE(t.c.eof);
    t.bc = BackendConn();
  }
}
