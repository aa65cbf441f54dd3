// The pure decisions of the connection code: status texts, which addresses
// count as local or as loopback targets, the cache key, and what the reply
// head we wrote promised about the connection.
// The request's road through real sockets is covered end to end in
// tests/e2e.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/buffer.h"
#include "core/addresses.h"
#include "core/conn.h"
#include "core/intake.h"
#include "core/loop.h"
#include "core/relay.h"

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
  EXPECT_STREQ(conn_status_string(conn_status::success), "Success");
  EXPECT_STREQ(conn_status_string(conn_status::bad_request), "Bad HTTP Request from client");
  EXPECT_STREQ(conn_status_string(conn_status::server_closed), "Server closed prematurely");
  EXPECT_STREQ(conn_status_string(conn_status::dns_failed), "DNS lookup failed");
  // The hidden backend 500 has no text of its own.
  EXPECT_STREQ(conn_status_string(conn_status::server_error_hidden), "");
}

TEST(Conn, LocalhostAndLoopbackTargets) {
  struct Case {
    const char *address;
    bool localhost;  // the status page's notion
    bool loopback;   // never connected to on a client's behalf
  };
  const Case cases[] = {
      {"127.0.0.1", true, true},         {"::1", true, true},
      {"127.0.0.2", false, true},        {"127.255.255.254", false, true},
      {"0.0.0.0", false, true},          {"::", false, true},
      {"::ffff:127.0.0.1", false, true}, {"::ffff:0.0.0.0", false, true},
      {"10.1.2.3", false, false},        {"198.18.0.2", false, false},
      {"128.0.0.1", false, false},       {"2001:db8::1", false, false},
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

// The two key pools on a loop of the test's own, handed back however the
// test ends.
struct KeyPools {
  loop s{};
  KeyPools() {
    bufferpool_init(&s.smallurlpool, 64, 4);
    bufferpool_init(&s.urlpool, 128, 4);
  }
  ~KeyPools() {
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
    http_request r{};
    r.host = k.host;
    r.host_len = static_cast<int>(std::strlen(k.host));
    r.port = k.port;
    r.url = k.url.data();
    r.url_len = static_cast<int>(k.url.size());
    buffer *key = intake_make_cache_key(&pools.s, &r);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key->buf, key->size), k.key);
    EXPECT_EQ(key->owner->blocksize, k.capacity) << k.key;
    buffer_unref(key);
  }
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
    EXPECT_EQ(relay_head_keeps_alive(&b), k.keeps) << head;
  }
}
