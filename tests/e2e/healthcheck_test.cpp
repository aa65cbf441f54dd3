// HTTP health checks as an operator sees them: a backend that answers its
// health path with 500, or never answers, is taken out (requests go
// elsewhere, the attack log and the metrics say so) and comes back once it
// answers 200 again; the checks' requests as a backend sees them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr int ACCEPT_POLL_MS = 20;
constexpr int HEAD_WAIT_MS = 2000;
// Bound of each wait for a state the checks reach: a round each second,
// a check that hangs ends after up to 2 s, two in a row count.
constexpr int STATE_WAIT_MS = 12000;
const std::string HEALTH_PATH = "/health";
const std::string FAST_CHECKS = "healthcheck " + HEALTH_PATH + " 1 1";

// A backend that answers on a thread of its own: the health path with
// `health_status` (0: holds the connection and never answers), every other
// request with its name as the body. Connections are served one at a time
// and closed after the answer.
struct AnsweringBackend {
  Backend be;
  std::string name;
  std::atomic<int> health_status{200};
  std::atomic<int> checks{0};
  std::mutex lock;
  std::string last_check;  // the head of the latest health request
  std::atomic<bool> stopping{false};
  std::vector<BackendConn> held;  // the thread's hanging connections
  std::thread thread;

  explicit AnsweringBackend(std::string n) : name(std::move(n)) {
    thread = std::thread([this] { serve(); });
  }
  ~AnsweringBackend() {
    stopping = true;
    thread.join();
  }

  void serve() {
    while (!stopping) {
      BackendConn bc = be.accept(ACCEPT_POLL_MS);
      if (bc.fd < 0) continue;
      const std::string head = bc.read_head(HEAD_WAIT_MS);
      if (head.rfind("GET " + HEALTH_PATH + " ", 0) == 0) {
        {
          std::lock_guard<std::mutex> g(lock);
          last_check = head;
        }
        checks++;
        const int status = health_status;
        if (status == 0) {
          held.push_back(std::move(bc));
          continue;
        }
        bc.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      } else if (!head.empty()) {
        bc.send(ok_reply(name, "Connection: close\r\n"));
      }
    }
  }
  std::string check_head() {
    std::lock_guard<std::mutex> g(lock);
    return last_check;
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(be.port); }
};

std::string metrics_line(int port) { return "metrics_listen 127.0.0.1 " + std::to_string(port); }

std::map<std::string, std::string> scrape(int port) {
  Client c("127.0.0.1", port);
  c.send("GET /metrics HTTP/1.0\r\n\r\n");
  return metrics_series(c.read_to_eof());
}

std::string series(const std::string &name, const AnsweringBackend &b, const std::string &more = "") {
  return name + "{backend=\"" + b.address() + "\"" + more + "}";
}

// The body of the reply to one request on a fresh client connection.
std::string served_by(const Proxy &proxy) {
  Client c(proxy);
  c.send(get("/page"));
  return c.read_reply().body;
}

}  // namespace

TEST(HealthCheck, FailingBackendIsTakenOutAndComesBack) {
  AnsweringBackend a("A"), b("B");
  b.health_status = 500;
  const int mport = free_port();
  Proxy proxy({a.be.webserver_line(), b.be.webserver_line(), FAST_CHECKS, metrics_line(mport)});
  ASSERT_TRUE(proxy.started);

  const std::string down = "Webserver " + b.address() + " is down: health check failed (status 500)";
  ASSERT_TRUE(proxy.wait_log(down, STATE_WAIT_MS)) << proxy.attack_log();
  for (int i = 0; i < 6; i++) EXPECT_EQ(served_by(proxy), "A") << "request " << i;
  std::map<std::string, std::string> m = scrape(mport);
  EXPECT_EQ(m[series("brondell_backend_up", b)], "0");
  EXPECT_EQ(m[series("brondell_backend_up", a)], "1");
  EXPECT_EQ(m[series("brondell_backend_health_transitions_total", b, ",to=\"down\"")], "1");
  EXPECT_EQ(m[series("brondell_backend_health_transitions_total", b, ",to=\"up\"")], "0");
  EXPECT_EQ(m[series("brondell_backend_health_transitions_total", a, ",to=\"down\"")], "0");

  // B accepts connections all along: only passed checks bring it back.
  b.health_status = 200;
  const std::string up = "Webserver " + b.address() + " is up: health check passed";
  ASSERT_TRUE(proxy.wait_log(up, STATE_WAIT_MS)) << proxy.attack_log();
  m = scrape(mport);
  EXPECT_EQ(m[series("brondell_backend_up", b)], "1");
  EXPECT_EQ(m[series("brondell_backend_health_transitions_total", b, ",to=\"up\"")], "1");
  bool b_serves = false;
  for (int i = 0; i < 6 && !b_serves; i++) b_serves = served_by(proxy) == "B";
  EXPECT_TRUE(b_serves);

  // Transitions only: the checks between them leave no line.
  const std::string log = proxy.attack_log();
  EXPECT_EQ(log.find(down), log.rfind(down));
  EXPECT_EQ(log.find("is down", log.find(down) + down.size()), std::string::npos);
  EXPECT_EQ(log.find(a.address() + " is"), std::string::npos);
  EXPECT_TRUE(proxy.stop());
}

TEST(HealthCheck, HangingBackendIsMarkedDownAfterTheTimeouts) {
  AnsweringBackend a("A"), b("B");
  b.health_status = 0;
  Proxy proxy({a.be.webserver_line() + " app.example www.example", b.be.webserver_line(), FAST_CHECKS});
  ASSERT_TRUE(proxy.started);
  const int64_t start = now_ms();
  ASSERT_TRUE(proxy.wait_log("Webserver " + b.address() + " is down: health check failed (timed out)",
                             STATE_WAIT_MS))
      << proxy.attack_log();
  // Two checks of one second each, at the least.
  EXPECT_GE(now_ms() - start, 1500);
  // One check at a time: the hanging one is not doubled by later rounds.
  EXPECT_LE(b.checks.load(), 3);

  // What a backend sees: its first host name, or its address.
  const std::string named = a.check_head();
  EXPECT_EQ(named.rfind("GET /health HTTP/1.1\r\n", 0), 0u) << named;
  EXPECT_NE(named.find("\r\nHost: app.example\r\n"), std::string::npos) << named;
  EXPECT_NE(named.find("\r\nConnection: close\r\n"), std::string::npos) << named;
  EXPECT_NE(named.find("\r\nUser-Agent: Brondell-Health-Check/"), std::string::npos) << named;
  EXPECT_NE(b.check_head().find("\r\nHost: " + b.address() + "\r\n"), std::string::npos) << b.check_head();
  EXPECT_TRUE(proxy.stop());
}

// With several loops the rounds are still one per interval for the process.
TEST(HealthCheck, OneRoundPerIntervalWithSeveralLoops) {
  AnsweringBackend a("A");
  Proxy proxy({a.be.webserver_line(), FAST_CHECKS, "workers 4"});
  ASSERT_TRUE(proxy.started);
  auto wait_checks = [&](int n) {
    const int64_t until = now_ms() + STATE_WAIT_MS;
    while (a.checks.load() < n && now_ms() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return a.checks.load() >= n;
  };
  ASSERT_TRUE(wait_checks(1));
  const int64_t first = now_ms();
  ASSERT_TRUE(wait_checks(3));
  // Three rounds span two second boundaries at the least.
  EXPECT_GE(now_ms() - first, 900);
  EXPECT_TRUE(proxy.stop());
}

// Without the directive nothing asks the health path.
TEST(HealthCheck, OffWithoutTheDirective) {
  AnsweringBackend a("A");
  Proxy proxy({a.be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  EXPECT_EQ(served_by(proxy), "A");
  EXPECT_EQ(a.checks.load(), 0);
  EXPECT_TRUE(proxy.stop());
}
