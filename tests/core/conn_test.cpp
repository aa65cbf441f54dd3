// The pure decisions of the connection code: status texts, which addresses
// count as local or as loopback targets, the cache key, where a chunked body
// ends, and what the reply head we wrote promised about the connection.
// The request's road through real sockets is covered end to end in
// tests/e2e.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/buffer.h"
#include "core/conn.h"
#include "core/server.h"
#include "http/chunked.h"

namespace {

sockaddr_28 addr(const char *text) {
  sockaddr_28 a{};
  if (std::strchr(text, ':')) {
    a.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a.sin6_addr), 1) << text;
  } else {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    v4->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
  }
  return a;
}

// A buffer record over a string's bytes, for functions that only read.
buffer view(std::string &s) {
  return buffer{s.data(), static_cast<int>(s.size()), static_cast<int>(s.size()), 1, nullptr};
}

}  // namespace

TEST(Conn, StatusTexts) {
  EXPECT_STREQ(conn_status_string(CONN_SUCCESS), "Success");
  EXPECT_STREQ(conn_status_string(CONN_BAD_REQUEST), "Bad HTTP Request from client");
  EXPECT_STREQ(conn_status_string(CONN_SERVER_CLOSED), "Server closed prematurely");
  EXPECT_STREQ(conn_status_string(CONN_DNS_FAILED), "DNS lookup failed");
  for (int other : {11, 500, -1}) EXPECT_STREQ(conn_status_string(other), "") << other;
}

TEST(Conn, LocalhostAndLoopbackTargets) {
  struct Case {
    const char *address;
    bool localhost;  // the status page's notion
    bool loopback;   // never connected to on a client's behalf
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},       {"::1", true, true},
      {"127.0.0.2", false, true},      {"127.255.255.254", false, true},
      {"0.0.0.0", false, true},        {"::", false, true},
      {"::ffff:127.0.0.1", false, true}, {"::ffff:0.0.0.0", false, true},
      {"10.1.2.3", false, false},      {"198.18.0.2", false, false},
      {"128.0.0.1", false, false},     {"2001:db8::1", false, false},
      {"::ffff:10.0.0.1", false, false},
  };
  for (const Case &k : cases) {
    sockaddr_28 a = addr(k.address);
    EXPECT_EQ(is_localhost(&a), k.localhost) << k.address;
    EXPECT_EQ(is_loopback_target(&a), k.loopback) << k.address;
  }
  sockaddr_28 unix_family{};
  unix_family.sin6_family = AF_UNIX;
  EXPECT_FALSE(is_localhost(&unix_family));
}

namespace {

// The two key pools on a server of the test's own, handed back (and the
// global restored) however the test ends.
struct KeyPools {
  server s{};
  server *saved = brondell;
  KeyPools() {
    bufferpool_init(&s.smallurlpool, 64, 4);
    bufferpool_init(&s.urlpool, 128, 4);
    brondell = &s;
  }
  ~KeyPools() {
    brondell = saved;
    bufferpool_release(&s.smallurlpool);
    bufferpool_release(&s.urlpool);
  }
};

}  // namespace

TEST(Conn, CacheKeyNamesThePortOnlyWhenNotEighty) {
  KeyPools pools;
  struct Case {
    const char *host;
    int port;
    std::string url;
    std::string key;
    int capacity;  // which pool the key came from
  };
  const std::string long_url = "/" + std::string(100, 'u');
  const Case cases[] = {
      {"10.1.2.3", 8080, "/a?b", "10.1.2.3:8080/a?b", 64},
      {"10.1.2.3", 80, "/a?b", "10.1.2.3/a?b", 64},
      {"www.example.com", 80, long_url, "www.example.com" + long_url, 128},
  };
  for (const Case &k : cases) {
    conn c{};
    c.request.host = k.host;
    c.request.host_len = static_cast<int>(std::strlen(k.host));
    c.request.port = k.port;
    c.request.url = k.url.data();
    c.request.url_len = static_cast<int>(k.url.size());
    conn_make_cache_key(&c);
    ASSERT_NE(c.request.cache_key, nullptr);
    EXPECT_EQ(std::string(c.request.cache_key->buf, c.request.cache_key->size), k.key);
    EXPECT_EQ(c.request.cache_key->owner->blocksize, k.capacity) << k.key;
    buffer_unref(c.request.cache_key);
  }
}

TEST(Conn, ChunkedBodyEndFindsTheFirstByteAfterTheBody) {
  struct Case {
    std::string bytes;
    size_t end;  // bytes that belong to the body
  };
  const std::string body = "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  const std::string trailer = "3\r\nabc\r\n0\r\nX-T: v\r\n\r\n";
  const Case cases[] = {
      {body, body.size()},
      {body + "GET / HTTP/1.1\r\n\r\n", body.size()},
      {trailer, trailer.size()},
      {trailer + "GET /", trailer.size()},
      // A next message may begin with a line end; it is not the body's.
      {body + "\r\nGET /", body.size()},
      {trailer + "\r\n", trailer.size()},
      {"0\r\n\r\n", 5},
  };
  for (const Case &k : cases) {
    std::string bytes = k.bytes;
    buffer in = view(bytes);
    chunkdecoder start{};
    chunked_init(&start);
    ASSERT_TRUE(chunked_is_done(&start, &in)) << bytes;
    EXPECT_EQ(conn_chunked_body_end(&start, &in), static_cast<int>(k.end)) << bytes;
  }

  // Resuming in the middle of a chunk: the decoder state carries over.
  std::string first = "5\r\nab";
  std::string rest = "cde\r\n0\r\n\r\nPOST";
  buffer in1 = view(first);
  buffer in2 = view(rest);
  chunkdecoder d{};
  chunked_init(&d);
  ASSERT_EQ(chunked_decode(&d, &in1, nullptr), CHUNKED_CONTINUE);
  EXPECT_EQ(conn_chunked_body_end(&d, &in2), static_cast<int>(rest.size() - 4));
}

TEST(Conn, HeadKeepsAliveOnlyWhenOurConnectionLineSaysSo) {
  struct Case {
    std::string head;
    bool keeps;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: Keep-Alive\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: Close\r\n\r\n", false},
      // A backend header whose value looks like our line is not our line.
      {"HTTP/1.1 200 OK\r\nX-Note: Connection: Keep-Alive\r\nConnection: Close\r\n\r\n", false},
  };
  for (const Case &k : cases) {
    std::string head = k.head;
    buffer b = view(head);
    EXPECT_EQ(conn_head_keeps_alive(&b), k.keeps) << head;
  }
}
