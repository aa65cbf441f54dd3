// Request bodies refused for what they are rather than what they say: a body
// on GET or HEAD (allow_get_body), and a form body over body_inspect_limit
// (body_over_limit refuse: 413; pass: the rest goes on unexamined).

#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr std::string_view HEAD_413 =
    "HTTP/1.1 413 Content Too Large\r\n"
    "Server: Brondell/3.5.1\r\n"
    "Content-Type: text/plain\r\n"
    "Content-Length: 31\r\n"
    "Connection: close\r\n\r\n"
    "The request body is too large.\n";

std::string form_head(std::string_view framing, std::string_view extra = {}) {
  return "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n" + std::string(extra) +
         std::string(framing) + "\r\n";
}

std::string length_line(size_t n) { return "Content-Length: " + std::to_string(n) + "\r\n"; }

std::string chunk(const std::string &data) {
  char size[16];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

constexpr std::string_view CHUNKED = "Transfer-Encoding: chunked\r\n";

}  // namespace

TEST(BodyLimits, BodyOnGetOrHeadIsRefusedUnlessAllowed) {
  const std::string with_body[] = {
      get("/g", "h", "Content-Length: 5\r\n") + "hello",
      "HEAD /g HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "get /g HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
  };
  {
    Trio t;
    ASSERT_TRUE(t.proxy.started);
    for (const std::string &request : with_body) {
      SCOPED_TRACE(request.substr(0, 40));
      t.reconnect();
      t.c.send(request);
      EXPECT_EQ(blocked(t.c), "");
      EXPECT_FALSE(t.be.has_pending_connection());
    }
    // An empty body is no body.
    t.reconnect();
    EXPECT_EQ(t.exchange(get("/g", "h", "Content-Length: 0\r\n"), ok_reply("ok")).body, "ok");
    // Refused as malformed: no attack log entry.
    EXPECT_EQ(t.proxy.attack_log(), "");
  }
  Trio t({"allow_get_body yes"});
  ASSERT_TRUE(t.proxy.started);
  Request r = t.forward(with_body[0]);
  EXPECT_EQ(r.start_line, "GET /g HTTP/1.1");
  EXPECT_EQ(r.body, "hello");
  EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");
}

TEST(BodyLimits, FormBodyOverTheLimitGets413) {
  const int mport = free_port();
  Trio t({"body_inspect_limit 1", "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(t.proxy.started);

  // From its head, before anything is forwarded; a client waiting for
  // "100 Continue" gets the 413 instead.
  for (std::string_view extra : {"", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    t.reconnect();
    t.c.send(form_head(length_line(1025), extra));
    EXPECT_EQ(t.c.read_to_eof(), HEAD_413);
    EXPECT_FALSE(t.be.has_pending_connection());
  }
  EXPECT_TRUE(t.proxy.wait_log("Post Body Too Large:http://h/f\n{AttackIP}:127.0.0.1\n{DenyData}:1025\n"));

  // A body of the limit exactly passes, in either framing.
  const std::string at_limit = "a=" + std::string(1022, 'x');
  t.reconnect();
  EXPECT_EQ(t.forward(form_head(length_line(at_limit.size())) + at_limit).body, at_limit);
  EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");
  t.reconnect();
  EXPECT_EQ(t.forward(form_head(CHUNKED) + chunk(at_limit) + "0\r\n\r\n").body, at_limit);
  EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");

  // Chunked: refused at the piece whose data passes the limit, which never
  // reaches the backend; the backend connection is closed.
  t.reconnect();
  const std::string first = "a=" + std::string(998, 'x');
  t.c.send(form_head(CHUNKED) + chunk(first));
  t.bc = t.be.accept();
  ASSERT_GE(t.bc.fd, 0);
  ASSERT_FALSE(t.bc.read_head().empty());
  EXPECT_EQ(t.bc.read_exact(chunk(first).size()), chunk(first));
  t.c.send(chunk(std::string(100, 'y')));
  EXPECT_EQ(t.c.read_to_eof(), HEAD_413);
  EXPECT_EQ(t.bc.read_to_eof(), "");
  EXPECT_TRUE(t.bc.eof);
  EXPECT_TRUE(t.proxy.wait_log("{DenyData}:1100\n"));

  // A body that is not examined has no limit.
  t.reconnect();
  const std::string blob(5000, 'z');
  EXPECT_EQ(t.forward("POST /b HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n" +
                      length_line(blob.size()) + "\r\n" + blob)
                .body,
            blob);
  EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");

  Client m("127.0.0.1", mport);
  m.send("GET /metrics HTTP/1.0\r\n\r\n");
  std::map<std::string, std::string> series = metrics_series(m.read_to_eof());
  EXPECT_EQ(series["brondell_refused_total{check=\"body_limit\"}"], "3");
  EXPECT_EQ(series["brondell_requests_total{outcome=\"refused\"}"], "3");
  EXPECT_EQ(series["brondell_replies_total{class=\"4xx\"}"], "3");
}

TEST(BodyLimits, PassModeForwardsWhatLiesPastTheLimit) {
  Trio t({"body_inspect_limit 1", "body_over_limit pass"});
  ASSERT_TRUE(t.proxy.started);
  const std::string attack = "&b=1'--";
  const std::string past = "a=" + std::string(2000, 'x') + attack;
  const std::string within = "a=" + std::string(500, 'x') + attack + std::string(2000, 'x');
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "Content-Length");
    auto request = [&](const std::string &body) {
      return chunked ? form_head(CHUNKED) + chunk(body) + "0\r\n\r\n" : form_head(length_line(body.size())) + body;
    };
    t.reconnect();
    EXPECT_EQ(t.forward(request(past)).body, past);
    EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");
    t.reconnect();
    t.c.send(request(within));
    t.bc = t.be.accept();  // the head went on; the piece with the attack does not
    EXPECT_EQ(blocked(t.c), "");
    EXPECT_EQ(t.bc.read_to_eof().find(attack), std::string::npos);
  }
}

// A client that sends its whole body before it reads the reply (as browsers
// do) must still get the 413: the proxy reads and drops the rest of the body
// after its reply instead of closing on it, which would reset the connection.
TEST(BodyLimits, RefusedBodyIsDrainedSoTheClientReadsTheReply) {
  Trio t({"body_inspect_limit 1"});
  ASSERT_TRUE(t.proxy.started);
  const std::string body = "a=" + std::string(2 << 20, 'x');
  EXPECT_TRUE(t.c.send(form_head(length_line(body.size())) + body));
  EXPECT_FALSE(t.c.error);
  t.c.shutdown_write();
  EXPECT_EQ(t.c.read_to_eof(), HEAD_413);
  EXPECT_TRUE(t.c.eof);
  EXPECT_FALSE(t.c.error);
}
