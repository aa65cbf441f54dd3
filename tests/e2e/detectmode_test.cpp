// filter_mode detect and filter_exception as a client and a backend see
// them: what is only detected reaches the backend and the log; framing
// refusals block whatever the mode; an exception lets on only what it names.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "e2e/harness.h"

using namespace e2e;

// Checks which requests still get through when filtering is relaxed, either for the whole proxy by
// detect mode or for one path or field by an exception. In these tests forward() sends a request
// and returns it as the backend read it, answer() completes the exchange, and blocked() gives an
// empty string when the client got the refusal. The exception tests pair a request that passes
// with a close variant that must be refused, so an exception that reaches too far fails.
TEST(DetectMode, AnAttackIsForwardedLoggedAndCountedAsDetected) {
  const int mport = free_port();
  Trio t({"filter_mode detect", "attacklog_format json",
          "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(t.proxy.started);
  const Request r = t.forward(get("/a?id=1%27%20or%201=1"));
  EXPECT_EQ(r.start_line, "GET /a?id=1%27%20or%201=1 HTTP/1.1");
  EXPECT_TRUE(t.proxy.wait_log(
      "\"check\":\"GET SQL Attack\",\"data\":\"/a?id=1' or 1=1\",\"action\":\"detected\"}"))
      << t.proxy.attack_log();
  EXPECT_EQ(t.answer(ok_reply("fine")).status, 200);
  Client scrape("127.0.0.1", mport);
  // HTTP/1.0 without keep-alive has the server close after the reply, which lets read_to_eof()
  // return the whole page.
  scrape.send("GET /metrics HTTP/1.0\r\n\r\n");
  std::map<std::string, std::string> m = metrics_series(scrape.read_to_eof());
  EXPECT_EQ(m["brondell_detected_total{check=\"url_sql\"}"], "1");
  // A missing series would read as an empty string from the map, so this also requires the counter
  // to be listed while it is zero.
  EXPECT_EQ(m["brondell_refused_total{check=\"url_sql\"}"], "0");
  EXPECT_EQ(m["brondell_requests_total{outcome=\"forwarded\"}"], "1");
}

TEST(DetectMode, AFormBodyGoesOnWhole) {
  Trio t({"filter_mode detect"});
  ASSERT_TRUE(t.proxy.started);
  // The attack sits in the first 16 bytes and the filler brings the body to 20016, so the proxy
  // has to keep forwarding long after the match for the full Content-Length to arrive.
  const std::string body = "a=1%27+or+1=1&b=" + std::string(20000, 'x');
  const Request r = t.forward(
      "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.body, body);
  EXPECT_TRUE(t.proxy.wait_log("Post SQL Attack:")) << t.proxy.attack_log();
}

TEST(DetectMode, MalformedRequestsAreStillRefused) {
  Trio t({"filter_mode detect"});
  ASSERT_TRUE(t.proxy.started);
  // The path is 2049 bytes long and holds no attack, so the refusal comes from the request's form,
  // which detect mode does not relax.
  t.c.send(get(std::string("/") += std::string(2048, 'u')));
  EXPECT_EQ(blocked(t.c), "");
  EXPECT_FALSE(t.be.has_pending_connection());
}

TEST(FilterException, ByPathLetsARefusedRequestOn) {
  Trio t({"filter_exception /search url_sql"});
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.forward(get("/search?q=1%27%20or%201=1")).start_line, "GET /search?q=1%27%20or%201=1 HTTP/1.1");
  t.answer(ok_reply("ok"));
  t.reconnect();
  // The query is the same as above and only the path differs, so the exception must depend on
  // /search.
  t.c.send(get("/other?q=1%27%20or%201=1"));
  EXPECT_EQ(blocked(t.c), "");
}

TEST(FilterException, ByFieldNameLetsOnOnlyThatField) {
  Trio t({"detection tokens", "filter_exception /search url_sql q"});
  ASSERT_TRUE(t.proxy.started);
  EXPECT_EQ(t.forward(get("/search?q=1%27%20or%201=1&n=2")).start_line,
            "GET /search?q=1%27%20or%201=1&n=2 HTTP/1.1");
  t.answer(ok_reply("ok"));
  t.reconnect();
  // The path matches and q is present, but the attack has moved to n, which the exception does not
  // name.
  t.c.send(get("/search?q=x&n=1%27%20or%201=1"));
  EXPECT_EQ(blocked(t.c), "");
}

TEST(FilterException, AFormFieldWithTheDefaultDetection) {
  Trio t({"filter_exception /search form_sql comment"});
  ASSERT_TRUE(t.proxy.started);
  // Content-Length is computed from each body, so both requests are well framed and only the field
  // contents decide the outcome.
  const auto post = [](const std::string &body) {
    return "POST /search HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string exempt = "comment=1%27+or+1=1&n=2";
  EXPECT_EQ(t.forward(post(exempt)).body, exempt);
  t.answer(ok_reply("ok"));
  t.reconnect();
  // The exempt field comes first and is harmless; the scan must go on past it to find 1' or 1=1 in
  // n.
  t.c.send(post("comment=fine&n=1%27+or+1=1"));
  EXPECT_EQ(blocked(t.c), "");
  EXPECT_TRUE(t.proxy.wait_log("Post SQL Attack:")) << t.proxy.attack_log();
}
