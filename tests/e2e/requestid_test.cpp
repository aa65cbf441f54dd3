// Request ids as the backend, the logs and a refused client see them: one
// id per request, the same in every place, and the block reply that names it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr std::string_view SQL_ATTACK = "/a?id=1%27%20or%201=1";

// The request_id member of the JSON attack log's last entry, "" for none.
std::string last_logged_id(const std::string &log) {
  static const std::regex ID("\"request_id\":\"([^\"]*)\"");
  std::string id;
  for (std::sregex_iterator m(log.begin(), log.end(), ID), end; m != end; ++m) id = (*m)[1];
  return id;
}

// The last field of each line of the access log.
std::vector<std::string> access_log_ids(const std::string &log) {
  std::vector<std::string> ids;
  size_t from = 0;
  for (size_t eol; (eol = log.find('\n', from)) != std::string::npos; from = eol + 1) {
    const size_t blank = log.rfind(' ', eol);
    ids.push_back(log.substr(blank + 1, eol - blank - 1));
  }
  return ids;
}

// The id a 403 block page of ours names.
std::string page_id(const Reply &r) {
  static const std::regex ID("Request id: ([^<]*)<");
  std::smatch m;
  return std::regex_search(r.body, m, ID) ? std::string(m[1]) : std::string();
}

}  // namespace

TEST(RequestId, BackendAndAccessLogSeeOneIdPerRequestAndAForgedOneIsReplaced) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  std::vector<std::string> sent;
  {
    Trio t({"accesslog " + path});
    ASSERT_TRUE(t.proxy.started);
    for (std::string_view extra : {"", "X-Request-Id: forged\r\nx-request-id: again\r\n"}) {
      const Request r = t.forward(get("/p", "h", extra));
      ASSERT_GE(t.bc.fd, 0);
      EXPECT_TRUE(is_request_id(r.header("X-Request-Id"))) << r.head;
      // One X-Request-Id line, ours.
      EXPECT_EQ(r.head.find("forged"), std::string::npos) << r.head;
      EXPECT_EQ(r.head.find("again"), std::string::npos) << r.head;
      sent.push_back(r.header("X-Request-Id"));
      EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");
    }
    EXPECT_NE(sent[0], sent[1]);
    EXPECT_TRUE(t.proxy.stop());
  }
  EXPECT_EQ(access_log_ids(read_file(path)), sent) << read_file(path);
}

TEST(RequestId, TrustedClientValueIsKeptWhenItIsVisibleText) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  std::vector<std::string> sent;
  {
    Trio t({"trust_request_id yes", "accesslog " + path});
    ASSERT_TRUE(t.proxy.started);
    struct Case {
      std::string value;
      bool kept;
    } cases[] = {{"client-id-42", true},
                 {std::string(65, 'x'), false},
                 {"has\x01"
                  "control",
                  false}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.value);
      const Request r = t.forward(get("/p", "h", "X-Request-Id: " + c.value + "\r\n"));
      ASSERT_GE(t.bc.fd, 0);
      if (c.kept)
        EXPECT_EQ(r.header("X-Request-Id"), c.value);
      else
        EXPECT_TRUE(is_request_id(r.header("X-Request-Id"))) << r.head;
      sent.push_back(r.header("X-Request-Id"));
      EXPECT_EQ(t.answer(ok_reply("ok")).body, "ok");
    }
    EXPECT_TRUE(t.proxy.stop());
  }
  EXPECT_EQ(access_log_ids(read_file(path)), sent) << read_file(path);
}

TEST(RequestId, StatusBlockReplyNamesTheIdTheAttackLogHas) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  std::string id;
  {
    Trio t({"block_reply status 403", "attacklog_format json", "accesslog " + path});
    ASSERT_TRUE(t.proxy.started);
    t.c.send(get(SQL_ATTACK));
    const Reply r = t.c.read_reply();
    EXPECT_EQ(r.start_line, "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_TRUE(r.complete);
    id = page_id(r);
    EXPECT_TRUE(is_request_id(id)) << r.body;
    EXPECT_TRUE(t.c.closed_within());
    ASSERT_TRUE(t.proxy.wait_log("\"request_id\""));
    EXPECT_EQ(last_logged_id(t.proxy.attack_log()), id) << t.proxy.attack_log();
    EXPECT_TRUE(t.proxy.stop());
  }
  const std::string log = read_file(path);
  EXPECT_NE(log.find("\" 403 "), std::string::npos) << log;
  EXPECT_EQ(access_log_ids(log), std::vector<std::string>{id}) << log;
}

// The operator's page, every mark replaced, also after a refused body the
// client sends whole before it reads: the lingering close lets it read the
// reply instead of a reset.
TEST(RequestId, BlockpageFileIsSentWithTheIdAfterALingeringClose) {
  TempDir pages;
  const std::string page = pages.file("block.html");
  write_file(page, "<p>{request_id}</p><p>again {request_id}</p>\n");
  Trio t({"block_reply status 451", "blockpage_file " + page, "attacklog_format json"});
  ASSERT_TRUE(t.proxy.started);
  // Under body_inspect_limit, so the form check refuses it, not the 413.
  const std::string body = "q=1%27%20or%201%3D1&pad=" + std::string(600 << 10, 'x');
  EXPECT_TRUE(
      t.c.send("POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body));
  t.c.shutdown_write();
  const Reply r = t.c.read_reply();
  EXPECT_FALSE(t.c.error);
  EXPECT_EQ(r.start_line, "HTTP/1.1 451 Unavailable For Legal Reasons");
  ASSERT_TRUE(t.proxy.wait_log("\"request_id\""));
  const std::string id = last_logged_id(t.proxy.attack_log());
  EXPECT_TRUE(is_request_id(id)) << t.proxy.attack_log();
  EXPECT_EQ(r.body, "<p>" + id + "</p><p>again " + id + "</p>\n");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

// Without block_reply the refusal stays the redirect, and the JSON entry
// still carries the id.
TEST(RequestId, DefaultBlockReplyIsTheRedirect) {
  Trio t({"attacklog_format json"});
  ASSERT_TRUE(t.proxy.started);
  t.c.send(get(SQL_ATTACK));
  EXPECT_EQ(blocked(t.c), "");
  ASSERT_TRUE(t.proxy.wait_log("\"request_id\""));
  EXPECT_TRUE(is_request_id(last_logged_id(t.proxy.attack_log()))) << t.proxy.attack_log();
}
