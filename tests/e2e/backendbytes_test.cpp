// Bytes a backend sends that belong to no reply: past the end of the reply
// being relayed, or on its kept connection while it waits for the next
// request. A backend that does so may be trying to answer a request not yet
// asked (and another client's): the bytes reach no client, and the next
// request goes out on a fresh connection.

#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// A whole reply of its own, as a backend would smuggle it.
const std::string SMUGGLED = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";

// The client's next request reaches the backend on a new connection (never
// on t.bc, which holds the stray bytes) and its reply is the new
// connection's.
void next_is_fresh(Trio &t, const std::string &what) {
  SCOPED_TRACE(what);
  BackendConn fresh = t.be.accept();
  ASSERT_GE(fresh.fd, 0) << "no new backend connection";
  EXPECT_EQ(fresh.read_request().start_line, "GET /next HTTP/1.1");
  fresh.send(ok_reply("good"));
  Reply r = t.c.read_reply();
  EXPECT_EQ(r.body, "good");
  EXPECT_EQ(r.raw.find("EVIL"), std::string::npos);
  // The old connection was closed without a request on it.
  EXPECT_EQ(t.bc.read_to_eof(), "");
  EXPECT_TRUE(t.bc.eof);
  t.bc = std::move(fresh);
}

}  // namespace

// The stray bytes in the read of the reply's end, with the head or after
// it; the next request follows the reply at once (pipelined) or later.
TEST(BackendBytes, BeyondTheReplyReachNoClient) {
  struct Case {
    const char *name;
    std::string request;
    std::string head;   // sent alone; the client reads it before the rest is sent
    std::string rest;   // the reply's end, then the stray bytes
    std::string after;  // what the client gets after the head
  };
  const std::string big(4000, 'b');
  const std::string chunks = "4\r\nbody\r\n0\r\n\r\n";
  const std::string length4 = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length, with the head", get("/r"), length4, "body" + SMUGGLED, "body"},
      {"length, in a later read", get("/r"), "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n", big + SMUGGLED,
       big},
      {"chunked, with the head", get("/r"), chunked, chunks + SMUGGLED, chunks},
      {"chunked, in a later read", get("/r"), chunked, chunks + SMUGGLED, chunks},
      {"HEAD", "HEAD /r HTTP/1.1\r\nHost: h\r\n\r\n", length4, SMUGGLED, ""},
      {"204", get("/r"), "HTTP/1.1 204 No Content\r\n\r\n", SMUGGLED, ""},
      {"304", get("/r"), "HTTP/1.1 304 Not Modified\r\n\r\n", SMUGGLED, ""},
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const Case &k : cases) {
    const bool later = std::string_view(k.name).ends_with("later read");
    for (bool pipelined : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (pipelined ? ", pipelined" : ""));
      t.reconnect();
      t.c.send(k.request + (pipelined ? get("/next") : ""));
      t.bc = t.be.accept();
      ASSERT_GE(t.bc.fd, 0);
      ASSERT_FALSE(t.bc.read_head().empty());
      if (later) {
        t.bc.send(k.head);
        ASSERT_FALSE(t.c.read_until("\r\n\r\n").empty());
        t.bc.send(k.rest);
      } else {
        t.bc.send(k.head + k.rest);
        ASSERT_FALSE(t.c.read_until("\r\n\r\n").empty());
      }
      EXPECT_EQ(t.c.read_exact(k.after.size()), k.after);
      if (!pipelined) t.c.send(get("/next"));
      next_is_fresh(t, "next request");
    }
  }
}

// Bytes on a kept connection while no request is on it: the next request,
// one that could be sent again and one that could not, goes out once on a
// new connection.
TEST(BackendBytes, OnAnIdleKeptConnectionReachNoClient) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (bool with_body : {false, true}) {
    SCOPED_TRACE(with_body ? "POST" : "GET");
    t.reconnect();
    EXPECT_EQ(t.exchange(get("/first"), ok_reply("1")).body, "1");
    ASSERT_TRUE(t.bc.send(SMUGGLED));
    const std::string next = with_body ? "POST /next HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                                       : get("/next");
    t.c.send(next);
    BackendConn fresh = t.be.accept();
    ASSERT_GE(fresh.fd, 0) << "the request went out on the connection holding stray bytes";
    Request fwd = fresh.read_request();
    EXPECT_EQ(fwd.start_line, with_body ? "POST /next HTTP/1.1" : "GET /next HTTP/1.1");
    if (with_body) {
      EXPECT_EQ(fwd.body, "abc");
    }
    fresh.send(ok_reply("good"));
    Reply r = t.c.read_reply();
    EXPECT_EQ(r.body, "good");
    EXPECT_EQ(r.raw.find("EVIL"), std::string::npos);
    EXPECT_EQ(t.bc.read_to_eof(), "");
    // Sent once: nothing else reaches the backend.
    EXPECT_FALSE(t.be.has_pending_connection());
  }
}
