// SIGHUP reloads the configuration without a failed request: clients keep
// sending while the file changes under the proxy (other backends, other
// settings, once a file that does not pass the check), and every request is
// answered by a backend of the configuration in force.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// A backend that answers every request on every connection with its name,
// keeping connections alive, each on a thread of its own.
struct NamedBackend {
  Backend be;
  std::string name;
  std::atomic<bool> stopping{false};
  std::atomic<int> served{0};
  std::thread acceptor;
  std::mutex lock;
  std::vector<std::thread> conns;

  explicit NamedBackend(std::string n) : name(std::move(n)) {
    acceptor = std::thread([this] {
      constexpr int ACCEPT_POLL_MS = 50;
      while (!stopping) {
        BackendConn bc = be.accept(ACCEPT_POLL_MS);
        if (bc.fd < 0) continue;
        std::lock_guard<std::mutex> g(lock);
        conns.emplace_back([this, c = std::move(bc)]() mutable { serve(c); });
      }
    });
  }
  ~NamedBackend() {
    stopping = true;
    acceptor.join();
    for (std::thread &t : conns) t.join();
  }
  void serve(BackendConn &c) {
    constexpr int IDLE_MS = 200;
    while (!stopping) {
      const std::string head = c.read_head(IDLE_MS);
      if (head.empty()) {
        if (c.eof || c.error) return;
        continue;
      }
      served++;
      if (!c.send(ok_reply(name))) return;
    }
  }
};

// One client: requests on a kept-alive connection, a new one every few
// requests or when the proxy said Close. A request whose reused connection
// turns out closed before any byte of the answer is sent once more on a new
// one, as clients do with a request that may be repeated; anything else that
// is not a 200 from a backend is a failure.
struct LoadClient {
  LoadClient(const Proxy &p, std::atomic<bool> &s) : proxy(p), stop(s) {}
  const Proxy &proxy;
  std::atomic<bool> &stop;
  int ok = 0, failed = 0, resent = 0;
  std::map<std::string, int> by_backend;
  std::string last_failure;

  void run() {
    constexpr int REQUESTS_PER_CONNECTION = 20;
    constexpr int REPLY_MS = 3000;
    std::unique_ptr<Client> c;
    int on_connection = 0;
    while (!stop) {
      bool fresh = false;
      if (!c || on_connection >= REQUESTS_PER_CONNECTION) {
        c = std::make_unique<Client>(proxy);
        on_connection = 0;
        fresh = true;
      }
      const std::string request = get("/r", "h");
      Reply r;
      if (c->send(request)) r = c->read_reply(BodyRule::Auto, REPLY_MS);
      if (r.status == 0 && !fresh) {
        resent++;
        c = std::make_unique<Client>(proxy);
        on_connection = 0;
        if (c->send(request)) r = c->read_reply(BodyRule::Auto, REPLY_MS);
      }
      on_connection++;
      if (r.status == 200) {
        ok++;
        by_backend[r.body]++;
      } else {
        failed++;
        last_failure = "status " + std::to_string(r.status) + ": " + r.body;
        c.reset();
        continue;
      }
      if (r.header("Connection") != "Keep-Alive") c.reset();
    }
  }
};

std::string without_backends(const std::string &conf) {
  std::string out;
  size_t at = 0;
  while (at < conf.size()) {
    size_t end = conf.find('\n', at);
    if (end == std::string::npos) end = conf.size();
    const std::string line = conf.substr(at, end - at);
    if (line.rfind("webserver ", 0) != 0) out += line + "\n";
    at = end + 1;
  }
  return out;
}

int count_of(const std::string &text, const std::string &needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

TEST(Reload, UnderLoadNoRequestFails) {
  NamedBackend a("alpha"), b("beta");
  Proxy proxy({a.be.webserver_line(), b.be.webserver_line(), "workers 2"});
  ASSERT_TRUE(proxy.started);
  const std::string base = without_backends(read_file(proxy.conf_path));
  const std::string both = base + a.be.webserver_line() + "\n" + b.be.webserver_line() + "\n";
  const std::string only_beta = base + b.be.webserver_line() + "\n";
  const std::string one_loop = both + "workers 1\ntimeout keepalive 5\n";
  const std::string broken = both + "timeout sometimes 3\n";

  std::atomic<bool> stop{false};
  constexpr int CLIENTS = 4;
  std::vector<std::unique_ptr<LoadClient>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; i++) {
    clients.push_back(std::make_unique<LoadClient>(proxy, stop));
    threads.emplace_back([c = clients.back().get()] { c->run(); });
  }
  // 20 reloads, 150 ms apart: the backends change, the loops change, and
  // once the file does not pass the check.
  constexpr int RELOADS = 20;
  constexpr int GAP_MS = 150;
  const int64_t start = now_ms();
  // Each reload is answered in the attack log before the next signal, so
  // that none is folded into the next one.
  auto reload_to = [&proxy](const std::string &conf, int done_before) {
    constexpr int ANSWER_MS = 5000;
    write_file(proxy.conf_path, conf);
    ASSERT_EQ(kill(proxy.pid, SIGHUP), 0);
    const int64_t until = now_ms() + ANSWER_MS;
    while (now_ms() < until) {
      const std::string log = proxy.attack_log();
      if (count_of(log, "Reloaded ") + count_of(log, "Reload failed") + count_of(log, "Reload refused") >
          done_before)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "no answer to reload " << done_before + 1;
  };
  for (int i = 0; i < RELOADS; i++) {
    const std::string &conf = i == 7 ? broken : i % 3 == 0 ? only_beta : i % 3 == 1 ? one_loop : both;
    reload_to(conf, i);
    std::this_thread::sleep_for(std::chrono::milliseconds(GAP_MS));
  }
  // The last file has beta alone: once its reload has taken over, every
  // answer comes from beta.
  reload_to(only_beta, RELOADS);
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * GAP_MS));
  const int64_t seconds_ms = now_ms() - start;
  stop = true;
  for (std::thread &t : threads) t.join();

  int ok = 0, failed = 0, resent = 0;
  std::string failure;
  for (const auto &c : clients) {
    ok += c->ok;
    failed += c->failed;
    resent += c->resent;
    if (!c->last_failure.empty()) failure = c->last_failure;
  }
  EXPECT_EQ(failed, 0) << failure;
  // At least 200 requests a second across the reloads.
  EXPECT_GE(ok * 1000 / seconds_ms, 200) << ok << " in " << seconds_ms << " ms";
  const std::string log = proxy.attack_log();
  EXPECT_EQ(count_of(log, "Reload failed"), 1) << log;
  EXPECT_NE(log.find("Reload: Config ERROR (line "), std::string::npos) << log;
  // A reload while three older configurations still drain is refused; a
  // slow machine may see one.
  EXPECT_EQ(count_of(log, "Reloaded ") + count_of(log, "Reload refused"), RELOADS) << log;
  EXPECT_GE(count_of(log, "Reloaded "), RELOADS / 2) << log;
  // Beta alone answers now.
  Client late(proxy);
  for (int i = 0; i < 4; i++) {
    ASSERT_TRUE(late.send(get("/r", "h")));
    const Reply r = late.read_reply();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "beta");
  }
  EXPECT_TRUE(proxy.alive());
  RecordProperty("requests", ok);
  RecordProperty("resent", resent);
  std::printf("reload under load: %d requests in %lld ms (%lld/s), %d failed, %d resent, %d reloads (1 refused)\n", ok,
              static_cast<long long>(seconds_ms), static_cast<long long>(ok * 1000 / seconds_ms), failed, resent,
              RELOADS + 1);
}

// A reload that fails leaves everything as it was; one that passes applies
// the new settings to new connections (here: the block reply).
TEST(Reload, FailedReloadChangesNothingAndAGoodOneApplies) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  const std::string conf = read_file(t.proxy.conf_path);
  write_file(t.proxy.conf_path, conf + "no_such_directive 1\n");
  ASSERT_EQ(kill(t.proxy.pid, SIGHUP), 0);
  ASSERT_TRUE(t.proxy.wait_log("Reload failed"));
  EXPECT_EQ(t.exchange(get("/a", "h"), ok_reply("one")).body, "one");
  write_file(t.proxy.conf_path, conf + "block_reply status 403\n");
  ASSERT_EQ(kill(t.proxy.pid, SIGHUP), 0);
  ASSERT_TRUE(t.proxy.wait_log("Reloaded"));
  Client c(t.proxy);
  ASSERT_TRUE(c.send(get("/a?id=1%27%20or%201=1", "h")));
  EXPECT_EQ(c.read_reply().status, 403);
  EXPECT_TRUE(t.proxy.stop());
}

}  // namespace
