// filter_mode detect and filter_exception as a client and a backend see
// them: what is only detected reaches the backend and the log; framing
// refusals block whatever the mode; an exception lets on only what it names.
#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

TEST(DetectMode, AnAttackIsForwardedAndLoggedAsDetected) {
  Trio t({"filter_mode detect", "attacklog_format json"});
  ASSERT_TRUE(t.proxy.started);
  const Request r = t.forward(get("/a?id=1%27%20or%201=1"));
  EXPECT_EQ(r.start_line, "GET /a?id=1%27%20or%201=1 HTTP/1.1");
  EXPECT_TRUE(t.proxy.wait_log("\"check\":\"GET SQL Attack\",\"data\":\"/a?id=1' or 1=1\",\"action\":\"detected\"}"))
      << t.proxy.attack_log();
  EXPECT_EQ(t.answer(ok_reply("fine")).status, 200);
}

TEST(DetectMode, MalformedRequestsAreStillRefused) {
  Trio t({"filter_mode detect"});
  ASSERT_TRUE(t.proxy.started);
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
  t.c.send(get("/search?q=x&n=1%27%20or%201=1"));
  EXPECT_EQ(blocked(t.c), "");
}
