// The access log as an operator reads it: one line per request in the
// combined log format plus the backend, the duration and the request id, for relayed
// replies (kept-alive ones too), refused requests and the proxy's own 503,
// with the client's quotes and control bytes escaped so every line parses.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

struct Line {
  std::string client, date, request, status, bytes, referer, agent, backend, ms, id;
};

// Splits the log into its lines' fields; a line that does not parse fails
// the test.
std::vector<Line> parse_log(const std::string &text) {
  static const std::regex LINE(
      R"re(^(\S+) - - \[(\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4})\] "([^"]*)" (\d{3}) (\d+|-) )re"
      R"re("([^"]*)" "([^"]*)" (\S+) (\d+) (\S+)$)re");
  std::vector<Line> lines;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_match(l, m, LINE)) {
      ADD_FAILURE() << "line does not parse: " << l;
      continue;
    }
    lines.push_back({m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8], m[9], m[10]});
  }
  return lines;
}

}  // namespace

TEST(AccessLog, OneLinePerRequestWithStatusBytesBackendAndEscapes) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  std::string backend;
  {
    Trio t({"accesslog " + path});
    ASSERT_TRUE(t.proxy.started);
    Proxy &proxy = t.proxy;
    backend = "127.0.0.1:" + std::to_string(t.be.port);

    // Two requests on one kept-alive connection; the first one's Referer
    // holds a quote and its User-Agent a control byte.
    t.forward(get("/a?x=1", "www.example.com", "Referer: http://r/\"q\"\r\nUser-Agent: ua\x01v\r\n"));
    ASSERT_GE(t.bc.fd, 0);
    EXPECT_EQ(t.answer(ok_reply("hello")).body, "hello");
    EXPECT_EQ(t.exchange(get("/b", "www.example.com", "Connection: close\r\n", false),
                         "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nno")
                  .status,
              404);

    // Refused by the SQL check: our block redirect, no backend.
    Client r(proxy);
    r.send(get("/c?id=1%27%20or%201=1"));
    EXPECT_EQ(check_block_redirect(r.read_to_eof()), "");

    // A connection that never completes its head is not logged.
    Client idle(proxy);
    idle.send("GET /never");
    idle.close();
    EXPECT_TRUE(proxy.stop());  // the writer empties its queue on the way out
  }

  const std::vector<Line> lines = parse_log(read_file(path));
  ASSERT_EQ(lines.size(), 3u) << read_file(path);
  EXPECT_EQ(lines[0].client, "127.0.0.1");
  EXPECT_EQ(lines[0].request, "GET /a?x=1 HTTP/1.1");
  EXPECT_EQ(lines[0].status, "200");
  EXPECT_EQ(lines[0].bytes, "5");
  EXPECT_EQ(lines[0].referer, "http://r/\\x22q\\x22");
  EXPECT_EQ(lines[0].agent, "ua\\x01v");
  EXPECT_EQ(lines[0].backend, backend);

  EXPECT_EQ(lines[1].request, "GET /b HTTP/1.0");
  EXPECT_EQ(lines[1].status, "404");
  EXPECT_EQ(lines[1].bytes, "2");
  EXPECT_EQ(lines[1].referer, "-");
  EXPECT_EQ(lines[1].agent, "-");
  EXPECT_EQ(lines[1].backend, backend);

  EXPECT_EQ(lines[2].request, "GET /c?id=1%27%20or%201=1 HTTP/1.1");
  EXPECT_EQ(lines[2].status, "302");
  EXPECT_EQ(lines[2].bytes, "-");
  EXPECT_EQ(lines[2].backend, "-");
  // Each request, the refused one too, has an id of its own.
  for (const Line &l : lines) EXPECT_TRUE(is_request_id(l.id)) << l.id;
  EXPECT_NE(lines[0].id, lines[1].id);
  EXPECT_NE(lines[1].id, lines[2].id);
}

TEST(AccessLog, BackendDownIsOur503WithTheErrorPageBytes) {
  TempDir logs;
  const std::string path = logs.file("access.log");
  Backend be;
  be.stop();
  const std::string page = "<p>down</p>";
  {
    Proxy proxy({be.webserver_line(), "accesslog " + path}, page);
    ASSERT_TRUE(proxy.started);
    Client c(proxy);
    c.send(get("/d"));
    EXPECT_EQ(c.read_to_eof(), std::string(HEAD_503) + page);
    EXPECT_TRUE(proxy.stop());
  }
  const std::vector<Line> lines = parse_log(read_file(path));
  ASSERT_EQ(lines.size(), 1u) << read_file(path);
  EXPECT_EQ(lines[0].request, "GET /d HTTP/1.1");
  EXPECT_EQ(lines[0].status, "503");
  EXPECT_EQ(lines[0].bytes, std::to_string(page.size()));
  EXPECT_EQ(lines[0].backend, "-");
}
