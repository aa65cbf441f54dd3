// A few checks with a real HTTP client in front of the proxy.
#include <gtest/gtest.h>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// Drives a proxy with a spawned curl process while the test plays the backend. Where a request is
// forwarded, the test accepts the backend connection, checks what arrived and replies; a refused
// one is judged from curl's output alone. curl writes to a file, so each test waits for its exit
// code before calling output(), or the file could still be incomplete. The same temporary
// directory holds the upload body and the cookie jar.
class Curl : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running, so a machine without curl reports a
    // skip instead of failures.
    if (!have_program("curl")) GTEST_SKIP() << "curl is not installed";
  }
  TempDir out;

  // Starts curl with the given arguments; its standard output goes to a file.
  pid_t curl(std::vector<std::string> args) {
    // The "*" makes curl ignore proxy settings from the environment, which could otherwise divert
    // the request; the time limit ends a curl whose reply does not come.
    std::vector<std::string> argv = {"curl", "--silent", "--noproxy", "*", "--max-time", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(argv, out.file("stdout"));
  }
  std::string output() { return read_file(out.file("stdout")); }
};

}  // namespace

TEST_F(Curl, FetchesPagesOverOneConnection) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  std::string base = "http://127.0.0.1:" + std::to_string(proxy.port);
  // Both URLs go to one process because curl can reuse a connection only within a run; --include
  // puts the status line into the output for the check below.
  pid_t pid = curl({"--include", base + "/one.html", base + "/two.html"});
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  // Both requests are read from the one accepted connection, so a second backend connection would
  // leave the second read without its request.
  for (const char *page : {"/one.html", "/two.html"}) {
    Request req = bc.read_request();
    EXPECT_EQ(req.start_line, std::string("GET ") + page + " HTTP/1.1");
    EXPECT_EQ(req.header("X-Forwarded-For"), "127.0.0.1");
    bc.send(ok_reply(std::string("<p>") + page + "</p>\n", "Content-Type: text/html\r\n"));
  }
  EXPECT_EQ(wait_process(pid, 10000), 0);
  std::string o = output();
  EXPECT_NE(o.find("HTTP/1.1 200 OK"), std::string::npos) << o;
  EXPECT_NE(o.find("<p>/one.html</p>"), std::string::npos) << o;
  EXPECT_NE(o.find("<p>/two.html</p>"), std::string::npos) << o;
  EXPECT_FALSE(be.has_pending_connection()) << "curl's second request did not reuse the connection";
}

TEST_F(Curl, SeesTheBlockRedirectForAnInjection) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  // The query decodes to 1' or '1'='1. With the body discarded, the output is just the status and
  // the redirect target, which curl reports but does not follow.
  pid_t pid = curl({"--output", "/dev/null", "--write-out", "%{http_code} %{redirect_url}",
                    "http://127.0.0.1:" + std::to_string(proxy.port) + "/item?id=1%27%20or%20%271%27=%271"});
  EXPECT_EQ(wait_process(pid, 10000), 0);
  std::string o = output();
  EXPECT_EQ(o.substr(0, 4), "302 ") << o;
  EXPECT_NE(o.find("/firewall.htm"), std::string::npos) << o;
  EXPECT_FALSE(be.has_pending_connection());
  EXPECT_TRUE(proxy.wait_log("GET SQL Attack:"));
}

TEST_F(Curl, UploadsABodyWithExpectContinue) {
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  std::string body(2 * 1024 * 1024, 'c');
  write_file(out.file("body"), body);
  pid_t pid = curl({"--header", "Expect: 100-continue", "--header", "Content-Type: application/octet-stream",
                    "--data-binary", std::string("@") += out.file("body"),
                    "http://127.0.0.1:" + std::to_string(proxy.port) + "/put-it"});
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  std::string head = bc.read_head();
  EXPECT_NE(head.find("Expect: 100-continue\r\n"), std::string::npos) << head;
  // curl holds the body back for a short while after sending this header, so the interim reply has
  // to go out before the body is read.
  bc.send("HTTP/1.1 100 Continue\r\n\r\n");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of 2 MiB.
  EXPECT_TRUE(bc.read_exact(body.size(), 10000) == body);
  bc.send(ok_reply("uploaded"));
  EXPECT_EQ(wait_process(pid, 10000), 0);
  EXPECT_EQ(output(), "uploaded");
}

// The session cookie holds for the whole site: a client that first came in
// under /book/ sends it back for a page elsewhere and stays on its backend.
TEST_F(Curl, KeepsTheSessionCookieAcrossPaths) {
  Backend be1, be2;
  Proxy proxy({be1.webserver_line(), be2.webserver_line(), "enable_sessions yes"});
  ASSERT_TRUE(proxy.started);
  const std::string base = "http://127.0.0.1:" + std::to_string(proxy.port);
  const std::string jar = out.file("jar");
  int chosen = -1;
  for (const char *page : {"/book/chapter1", "/cart"}) {
    SCOPED_TRACE(page);
    // Each page gets a new curl process, so the jar file is all that carries the cookie over. curl
    // writes it when it finishes, which is why the loop waits for the exit before the next page.
    pid_t pid = curl({"--cookie-jar", jar, "--cookie", jar, base + page});
    BackendConn bc;
    const int got = accept_any({&be1, &be2}, bc);
    ASSERT_GE(got, 0);
    Request req = bc.read_request();
    if (chosen < 0) {
      chosen = got;
      EXPECT_FALSE(req.has_header("Cookie")) << req.head;
    } else {
      EXPECT_EQ(got, chosen);
      // The cookie counts backends from 1 while accept_any counts from 0: index 0 gives
      // brondell=1.
      EXPECT_EQ(req.header("Cookie"), "brondell=" + std::to_string(chosen + 1));
    }
    bc.send(ok_reply(page));
    EXPECT_EQ(wait_process(pid, 10000), 0);
    EXPECT_EQ(output(), page);
  }
  // curl marks a cookie scripts may not read in its jar.
  EXPECT_NE(read_file(jar).find("#HttpOnly_127.0.0.1"), std::string::npos) << read_file(jar);
}
