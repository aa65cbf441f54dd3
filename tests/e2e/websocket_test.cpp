// Upgraded connections end to end: the handshake relayed with both of its
// headers, WebSocket frames both ways byte for byte, half closes, the idle
// cut, the switches that are not let through, and a 101 nobody asked for.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr char KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr char ACCEPT[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

std::string upgrade_request(std::string_view path = "/chat", std::string_view protocol = "websocket") {
  return std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, Upgrade\r\n" +
         "Upgrade: " + std::string(protocol) + "\r\nSec-WebSocket-Key: " + KEY +
         "\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string switching_reply(std::string_view protocol = "websocket") {
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: ") + std::string(protocol) +
         "\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + ACCEPT + "\r\n\r\n";
}

// A frame as a client sends it: masked, with the length in the form its
// size needs.
std::string client_frame(uint8_t opcode, std::string_view payload, bool fin = true, uint8_t rsv = 0) {
  std::string f;
  f += static_cast<char>((fin ? 0x80 : 0) | rsv | opcode);
  const uint64_t n = payload.size();
  if (n < 126) {
    f += static_cast<char>(0x80 | n);
  } else if (n < 65536) {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; i--) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  const char mask[4] = {0x12, 0x34, 0x56, 0x78};
  f.append(mask, 4);
  for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

// A frame as a server sends it: unmasked, payload under 126 bytes.
std::string server_frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  f += static_cast<char>(payload.size());
  f += payload;
  return f;
}

// The client's handshake through the proxy, answered by the backend with
// `reply`; the head the client got comes back.
std::string handshake(Trio &t, std::string_view reply = switching_reply(), Request *forwarded = nullptr) {
  const Request r = t.forward(upgrade_request());
  if (forwarded) *forwarded = r;
  if (r.start_line.empty()) return "";
  t.bc.send(reply);
  return t.c.read_until("\r\n\r\n");
}

int metric(int mport, const std::string &series) {
  Client scrape("127.0.0.1", mport);
  scrape.send("GET /metrics HTTP/1.0\r\n\r\n");
  std::map<std::string, std::string> m = metrics_series(scrape.read_to_eof());
  return m.count(series) ? std::stoi(m[series]) : -1;
}

TEST(WebSocket, HandshakeAndFramesBothWays) {
  const int mport = free_port();
  TempDir logs;
  const std::string access = logs.file("access.log");
  Trio t({"metrics_listen 127.0.0.1 " + std::to_string(mport), "accesslog " + access});
  ASSERT_TRUE(t.proxy.started);
  Request forwarded;
  // The backend's first frame comes in the same send as its 101.
  const std::string hello = server_frame(0x1, "hello");
  const std::string head = handshake(t, switching_reply() + hello, &forwarded);
  EXPECT_TRUE(forwarded.has_header("Upgrade"));
  EXPECT_EQ(forwarded.header("Upgrade"), "websocket");
  EXPECT_EQ(forwarded.header("Connection"), "Upgrade");
  EXPECT_EQ(forwarded.header("Sec-WebSocket-Key"), KEY);
  EXPECT_TRUE(is_request_id(forwarded.header("X-Request-Id")));
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 101 Switching Protocols");
  EXPECT_NE(head.find("\r\nConnection: Upgrade\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUpgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find(std::string("\r\nSec-WebSocket-Accept: ") + ACCEPT + "\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
  EXPECT_EQ(t.c.read_exact(hello.size()), hello);
  EXPECT_EQ(metric(mport, "brondell_tunnels_open"), 1);

  // Text, ping and pong pass as they were sent, masks and all.
  const std::string text = client_frame(0x1, "how are you");
  ASSERT_TRUE(t.c.send(text));
  EXPECT_EQ(t.bc.read_exact(text.size()), text);
  const std::string ping = server_frame(0x9, "p");
  ASSERT_TRUE(t.bc.send(ping));
  EXPECT_EQ(t.c.read_exact(ping.size()), ping);
  const std::string pong = client_frame(0xA, "p");
  ASSERT_TRUE(t.c.send(pong));
  EXPECT_EQ(t.bc.read_exact(pong.size()), pong);

  // Both ways at once, more than any buffer holds: neither side waits for
  // the other to read, and every byte arrives in order.
  std::string up, down;
  for (int i = 0; up.size() < 3 * 1024 * 1024; i++) up += client_frame(0x2, std::string(1000, static_cast<char>(i)));
  for (int i = 0; down.size() < 3 * 1024 * 1024; i++) down += std::string(4096, static_cast<char>('a' + i % 26));
  std::string got_up, got_down;
  std::thread backend_side([&] {
    std::thread reader([&] { got_up = t.bc.read_exact(up.size(), 20000); });
    t.bc.send(down);
    reader.join();
  });
  std::thread reader([&] { got_down = t.c.read_exact(down.size(), 20000); });
  t.c.send(up);
  reader.join();
  backend_side.join();
  EXPECT_TRUE(got_up == up) << got_up.size() << " of " << up.size();
  EXPECT_TRUE(got_down == down) << got_down.size() << " of " << down.size();

  // The closing handshake, then the backend closes: so does the client's
  // connection, and the tunnel is gone.
  const std::string close = client_frame(0x8, std::string("\x03\xe8", 2));
  ASSERT_TRUE(t.c.send(close));
  EXPECT_EQ(t.bc.read_exact(close.size()), close);
  const std::string close_back = server_frame(0x8, std::string("\x03\xe8", 2));
  t.bc.send(close_back);
  t.bc.close();
  EXPECT_EQ(t.c.read_to_eof(), close_back);
  EXPECT_TRUE(t.c.eof);
  t.c.close();
  for (int i = 0; i < 50 && metric(mport, "brondell_tunnels_open") != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(metric(mport, "brondell_tunnels_open"), 0);
  // One access-log line for the whole tunnel, with its status.
  for (int i = 0; i < 50 && read_file(access).find(" 101 ") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(read_file(access).find("\"GET /chat HTTP/1.1\" 101 "), std::string::npos) << read_file(access);
}

// Each side's close reaches the other as an end of its input, while the
// other way goes on until it closes too.
TEST(WebSocket, HalfCloseEitherWay) {
  for (bool client_first : {true, false}) {
    Trio t;
    ASSERT_TRUE(t.proxy.started);
    ASSERT_FALSE(handshake(t).empty());
    Peer &first = client_first ? static_cast<Peer &>(t.c) : t.bc;
    Peer &second = client_first ? static_cast<Peer &>(t.bc) : t.c;
    first.send("last words");
    first.shutdown_write();
    EXPECT_EQ(second.read_to_eof(), "last words") << client_first;
    EXPECT_TRUE(second.eof) << client_first;
    ASSERT_TRUE(second.send("an answer")) << client_first;
    EXPECT_EQ(first.read_exact(9), "an answer") << client_first;
    second.shutdown_write();
    EXPECT_TRUE(first.closed_within()) << client_first;
  }
}

TEST(WebSocket, IdleTunnelIsCutAtItsTimeout) {
  Trio t({"timeout tunnel 2"});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_FALSE(handshake(t).empty());
  // Traffic one way keeps the tunnel alive past the timeout.
  for (int i = 0; i < 4; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_TRUE(t.bc.send("tick")) << i;
    EXPECT_EQ(t.c.read_exact(4), "tick") << i;
  }
  const int64_t start = now_ms();
  EXPECT_TRUE(t.c.closed_within(6000));
  const int64_t took = now_ms() - start;
  EXPECT_GE(took, 1000);
  EXPECT_LE(took, 5000);
  EXPECT_TRUE(t.bc.closed_within(2000));
}

// A switch the proxy does not carry goes on as a plain request: without its
// Upgrade line, so the backend cannot switch.
TEST(WebSocket, SwitchesNotLetThroughLoseTheirUpgradeLine) {
  struct upgrade_case {
    std::vector<std::string> lines;
    const char *protocol;
    bool passes;
  } cases[] = {
      {{}, "h2c", false},
      {{}, "foo", false},
      {{"enable_upgrade_any yes"}, "foo", true},
      {{"enable_upgrade_any yes"}, "h2c", false},
  };
  for (const upgrade_case &c : cases) {
    Trio t(c.lines);
    ASSERT_TRUE(t.proxy.started);
    const Request r = t.forward(upgrade_request("/x", c.protocol));
    EXPECT_EQ(r.has_header("Upgrade"), c.passes) << c.protocol;
    EXPECT_EQ(r.header("Connection"), c.passes ? "Upgrade" : "keep-alive") << c.protocol;
    if (!c.passes) continue;
    t.bc.send(switching_reply(c.protocol));
    EXPECT_NE(t.c.read_until("\r\n\r\n").find("101 Switching"), std::string::npos);
    t.c.send("raw bytes");
    EXPECT_EQ(t.bc.read_exact(9), "raw bytes");
  }
}

// A backend that switches protocols for a request that asked for none
// speaks something nobody expects: the client gets 502.
TEST(WebSocket, UnaskedSwitchIsABadReply) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  ASSERT_FALSE(t.forward(get("/plain", "h")).start_line.empty());
  t.bc.send(switching_reply() + server_frame(0x1, "surprise"));
  const Reply r = t.c.read_reply();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.find("surprise"), std::string::npos);
}

// With enable_sec_websocket the client's text messages are read by the
// token detectors: a refused one never reaches the backend whole, and the
// client gets a close frame with the code that says why.
TEST(WebSocket, ExaminedMessages) {
  const std::string close_policy("\x88\x02\x03\xf0", 4);
  const std::string close_protocol("\x88\x02\x03\xea", 4);
  struct message_case {
    const char *name;
    std::string passes;   // frames the backend gets as they are
    std::string refused;  // the frame that ends the tunnel
    std::string close;    // what the client gets then
    const char *logged;
  } cases[] = {
      {"sql split over two fragments", client_frame(0x1, "id=1", false), client_frame(0x0, "' or 1=1--"),
       close_policy, "WebSocket SQL Attack:"},
      {"xss", client_frame(0x1, "hello") + client_frame(0x2, "' or 1=1--"),
       client_frame(0x1, "<img src=x onerror=alert(1)>"), close_policy, "WebSocket XSS Attack:"},
      {"a compressed frame nobody negotiated", "", client_frame(0x1, "x", true, 0x40), close_protocol, nullptr},
  };
  for (const message_case &c : cases) {
    Trio t({"enable_sec_websocket yes"});
    ASSERT_TRUE(t.proxy.started);
    const Request r = t.forward(upgrade_request() + "");
    ASSERT_FALSE(r.start_line.empty()) << c.name;
    t.bc.send(switching_reply());
    ASSERT_FALSE(t.c.read_until("\r\n\r\n").empty()) << c.name;
    if (!c.passes.empty()) {
      ASSERT_TRUE(t.c.send(c.passes));
      EXPECT_EQ(t.bc.read_exact(c.passes.size()), c.passes) << c.name;
    }
    ASSERT_TRUE(t.c.send(c.refused));
    EXPECT_EQ(t.c.read_to_eof(), c.close) << c.name;
    EXPECT_EQ(t.bc.read_to_eof(), "") << c.name;
    EXPECT_TRUE(t.bc.eof) << c.name;
    if (c.logged) {
      EXPECT_TRUE(t.proxy.wait_log(c.logged)) << c.name << t.proxy.attack_log();
    }
  }
}

// The handshake offers the backend no compression while messages are
// examined; in detect mode an attack is logged and goes on.
TEST(WebSocket, ExaminedHandshakeAndDetectMode) {
  const int mport = free_port();
  Trio t({"enable_sec_websocket yes", "filter_mode detect", "attacklog_format json",
          "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(t.proxy.started);
  std::string request = upgrade_request();
  request.insert(request.size() - 2, "Sec-WebSocket-Extensions: permessage-deflate\r\n");
  const Request r = t.forward(request);
  EXPECT_FALSE(r.has_header("Sec-WebSocket-Extensions"));
  t.bc.send(switching_reply());
  ASSERT_FALSE(t.c.read_until("\r\n\r\n").empty());
  const std::string attack = client_frame(0x1, "1' or 1=1--");
  ASSERT_TRUE(t.c.send(attack));
  EXPECT_EQ(t.bc.read_exact(attack.size()), attack);
  EXPECT_TRUE(t.proxy.wait_log("\"action\":\"detected\"")) << t.proxy.attack_log();
  EXPECT_NE(t.proxy.attack_log().find("WebSocket SQL Attack"), std::string::npos) << t.proxy.attack_log();
  EXPECT_EQ(metric(mport, "brondell_detected_total{check=\"websocket_sql\"}"), 1);
}

}  // namespace
