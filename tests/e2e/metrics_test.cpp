// The metrics listener as a monitoring system sees it: the exposition text
// after forwarded, refused and failed requests, the 404 for anything else,
// promtool's verdict on the text, and a listener that cannot bind.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// Bounds the wait for a child process to exit: promtool, and the proxy binary that is expected to
// end by itself.
constexpr int TOOL_WAIT_MS = 20000;

std::string metrics_line(int port) { return "metrics_listen 127.0.0.1 " + std::to_string(port); }

// The whole reply to one request on the metrics port.
std::string ask(int port, std::string_view request) {
  // The reply is read until the listener closes, so each call needs a connection of its own and a
  // listener that ends it after one answer.
  Client c("127.0.0.1", port);
  c.send(request);
  return c.read_to_eof();
}

// A 500 hidden behind our 503.
void serve_500(Backend &be, Client &c) {
  // The caller must have sent its request on c already, or there is nothing to accept and read
  // here. The client's reply is dropped; reading it to the end makes sure the proxy has answered
  // and closed before the counts are looked at.
  BackendConn bc = be.accept();
  bc.read_request();
  bc.send("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\nno");
  c.read_to_eof();
}

}  // namespace

// Sends six requests with known outcomes between two scrapes: two forwarded, three refused, one
// failed. Each part closes its client before the next begins, so the final values are exact and a
// request added here changes several of them.
TEST(Metrics, CountsForwardedRefusedAndErrorRequests) {
  Backend be;
  const int mport = free_port();
  Proxy proxy({be.webserver_line(), metrics_line(mport), "enable_sec_cookiexss yes", "max_url_length 100"});
  ASSERT_TRUE(proxy.started);
  const std::string backend = "backend=\"127.0.0.1:" + std::to_string(be.port) + "\"";

  // Before anything happened every series is there, at 0.
  std::map<std::string, std::string> m = metrics_series(ask(mport, "GET /metrics HTTP/1.0\r\n\r\n"));
  // A series that is missing from the text reads as an empty string through operator[], so
  // comparing with "0" checks its presence as well as its value.
  for (const char *name :
       {"brondell_requests_total{outcome=\"forwarded\"}", "brondell_requests_total{outcome=\"cache_hit\"}",
        "brondell_refused_total{check=\"malformed\"}", "brondell_refused_total{check=\"header_sql\"}",
        "brondell_refused_total{check=\"header_xss\"}", "brondell_replies_total{class=\"1xx\"}",
        "brondell_client_connections", "brondell_request_duration_seconds_count",
        "brondell_attacklog_dropped_total", "brondell_cache_lookups_total{result=\"miss\"}",
        "brondell_gzip_streams", "brondell_cache_bytes"})
    EXPECT_EQ(m[name], "0") << name;
  EXPECT_EQ(m["brondell_backend_up{" + backend + "}"], "1");

  {
    // Two requests on one kept connection: the second goes out on the kept
    // backend connection, and the backend's count has both.
    Client c(proxy);
    c.send(get("/ok"));
    // The one accept for both requests: the second read_request on bc gets its request only if the
    // proxy reuses this connection.
    BackendConn bc = be.accept();
    bc.read_request();
    bc.send(ok_reply("hello"));
    EXPECT_EQ(c.read_reply().body, "hello");
    c.send(get("/ok", "www.example.com", "Connection: close\r\n"));
    bc.read_request();
    bc.send(ok_reply("again", "Connection: close\r\n"));
    EXPECT_EQ(c.read_reply().body, "again");
    bc.close();
  }
  {
    Client c(proxy);
    // Decodes to id=1' or 1=1 and is expected under check="url_sql".
    c.send(get("/c?id=1%27%20or%201=1"));
    EXPECT_EQ(check_block_redirect(c.read_to_eof()), "");
  }
  {
    Client c(proxy);
    // The cookie decodes to an img tag with an onerror handler; it is expected under check="xss",
    // not "header_xss".
    c.send(get("/x", "h", "Cookie: s=%3Cimg+src%3Dx+onerror%3Dalert(1)%3E\r\n"));
    EXPECT_EQ(check_block_redirect(c.read_to_eof()), "");
  }
  {
    Client c(proxy);  // longer than max_url_length: malformed
    // 201 characters of path against the limit of 100.
    c.send(get("/" + std::string(200, 'u')));
    EXPECT_EQ(check_block_redirect(c.read_to_eof()), "");
  }
  {
    Client c(proxy);
    c.send(get("/boom"));
    serve_500(be, c);
  }
  // The gauges for client and backend connections are expected at 0 below, so the scrape has to
  // wait until the proxy has let go of the last client.
  ASSERT_TRUE(proxy.wait_clients_held(0));

  const std::string reply = ask(mport, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  // Compares the whole head up to its blank line, so an added or reordered header fails too. There
  // is no Content-Length: the body ends where the connection does.
  EXPECT_EQ(reply.rfind(
                "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n\r\n", 0),
            0u)
      << reply;
  m = metrics_series(reply);
  // The three refusals are the three 3xx redirects, and the hidden 500 is the single 5xx. That
  // request counts as an error and not as forwarded, so the backend's count stays at 2 although it
  // read three requests. Durations cover all of them: 2 + 3 + 1 = 6. The scraping connection
  // itself is left out of brondell_client_connections.
  const std::map<std::string, std::string> want = {
      {"brondell_requests_total{outcome=\"forwarded\"}", "2"},
      {"brondell_requests_total{outcome=\"refused\"}", "3"},
      {"brondell_requests_total{outcome=\"error\"}", "1"},
      {"brondell_requests_total{outcome=\"cache_hit\"}", "0"},
      {"brondell_refused_total{check=\"url_sql\"}", "1"},
      {"brondell_refused_total{check=\"xss\"}", "1"},
      {"brondell_refused_total{check=\"malformed\"}", "1"},
      {"brondell_replies_total{class=\"2xx\"}", "2"},
      {"brondell_replies_total{class=\"3xx\"}", "3"},
      {"brondell_replies_total{class=\"5xx\"}", "1"},
      {"brondell_backend_requests_total{" + backend + "}", "2"},
      {"brondell_backend_connect_failures_total{" + backend + "}", "0"},
      {"brondell_backend_active_connections{" + backend + "}", "0"},
      {"brondell_client_connections", "0"},
      {"brondell_request_duration_seconds_count", "6"},
      {"brondell_request_duration_seconds_bucket{le=\"+Inf\"}", "6"},
  };
  for (const auto &[name, value] : want) EXPECT_EQ(m[name], value) << name;
  EXPECT_NE(m["brondell_received_bytes_total"], "0");
  EXPECT_NE(m["brondell_sent_bytes_total"], "0");

  // Without promtool installed this part is skipped and the test can still pass.
  if (have_program("promtool")) {
    TempDir dir;
    const std::string text = dir.file("metrics.txt");
    // The 4 steps over the blank line's \r\n\r\n, leaving the body alone.
    write_file(text, reply.substr(reply.find("\r\n\r\n") + 4));
    const pid_t pid = spawn({"sh", "-c", "promtool check metrics < " + text + " 2>&1"}, dir.file("out.txt"));
    EXPECT_EQ(wait_process(pid, TOOL_WAIT_MS), 0) << read_file(dir.file("out.txt"));
  }
}

// Nothing listens on the backend's port, so a single request gives the 503, one connect failure
// and a backend shown as down, with no health check configured.
TEST(Metrics, DownBackendAndOtherRequests) {
  const int down = free_port();
  const int mport = free_port();
  Proxy proxy({"webserver 127.0.0.1 " + std::to_string(down), metrics_line(mport)});
  ASSERT_TRUE(proxy.started);
  {
    Client c(proxy);
    c.send(get("/"));
    EXPECT_EQ(c.read_to_eof().rfind("HTTP/1.1 503", 0), 0u);
  }
  const std::map<std::string, std::string> m = metrics_series(ask(mport, "GET /metrics HTTP/1.0\r\n\r\n"));
  const std::string backend = "backend=\"127.0.0.1:" + std::to_string(down) + "\"";
  // The map is const, so at() is used: a missing series throws and fails the test.
  EXPECT_EQ(m.at("brondell_backend_up{" + backend + "}"), "0");
  EXPECT_EQ(m.at("brondell_backend_connect_failures_total{" + backend + "}"), "1");
  EXPECT_EQ(m.at("brondell_requests_total{outcome=\"error\"}"), "1");

  // Another path, another method, garbage, and a head past 8 KiB: a short
  // 404 each, never the proxy's block redirect.
  const std::string NOT_FOUND = "HTTP/1.1 404 Not Found\r\n";
  // The last request carries a 9000-byte header value, past the 8192 bytes of 8 KiB, although its
  // path and method are the right ones.
  for (const std::string &request :
       {std::string("GET /other HTTP/1.0\r\n\r\n"), std::string("POST /metrics HTTP/1.1\r\nHost: x\r\n\r\n"),
        std::string("\x01\x02 nonsense\r\n\r\n"),
        "GET /metrics HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"}) {
    // Cut to 30 characters, so a failure names the request without printing thousands of letters.
    SCOPED_TRACE(request.substr(0, 30));
    EXPECT_EQ(ask(mport, request).rfind(NOT_FOUND, 0), 0u);
  }
  EXPECT_TRUE(proxy.alive());
}

TEST(Metrics, ListenerThatCannotBindEndsStartUp) {
  // A listening socket of ours holds the metrics port.
  Backend holder;
  ASSERT_GE(holder.listenfd, 0);
  // The holder keeps listening until the process has ended, so the port cannot become free during
  // start-up.
  const int held = holder.port;

  TempDir dir;
  const std::string conf = dir.file("brondell.conf");
  // The listen port is a free one, which leaves the metrics port as the address expected to fail.
  write_file(conf, "daemon no\npidfile " + dir.file("pid") + "\nlisten 127.0.0.1 " +
                       std::to_string(free_port()) + "\nmetrics_listen 127.0.0.1 " + std::to_string(held) +
                       "\n");
  const std::string err = dir.file("stderr.txt");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child, standard error goes to a file that the parent compares afterwards.
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(BRONDELL_BINARY, "brondell", conf.c_str(), static_cast<char *>(nullptr));
    // Reached only when exec fails. _exit leaves without running the test program's exit handlers
    // in the child, and 127 cannot be mistaken for the 255 expected below.
    _exit(127);
  }
  const int status = wait_process(pid, TOOL_WAIT_MS);
  holder.stop();
  EXPECT_EQ(status, 255);
  // Equality with the whole file: this one line and nothing else may be written to standard error.
  EXPECT_EQ(read_file(err),
            "ERROR: Cannot bind to 127.0.0.1:" + std::to_string(held) + ", Address already in use\n");
}
