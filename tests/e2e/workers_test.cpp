// Several event loops in one proxy, seen from outside: the kernel spreads new
// connections between the loops, so each test opens many connections and
// checks what the loops share (balancer, sessions, cache, logs, signals,
// metrics) through what a client, a backend or an operator sees.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr const char *WORKERS = "workers 4";
constexpr int NUM_WORKERS = 4;
// Connections per test: with four loops, 16 leave a loop without one in
// about 4 runs of 100, 40 in fewer than 1 of 10000.
constexpr int CLIENTS = 16;
constexpr int MANY = 40;
constexpr int REFUSALS = 200;
// Sequential requests per kept connection, then a pipelined pair.
constexpr int ROUNDS = 5;
// The smallest rotatesize is one megabyte. Entries of about 3.8 KB (the URL
// twice) and 400 of them fill it once and a half: one rotation, never a
// second that would push entries out of the kept generations.
constexpr int ROTATION_BYTES = 1048576;
constexpr size_t LONG_PAD = 1800;
constexpr int ROTATION_REFUSALS = 400;
constexpr int BATCH = 100;  // refusals connected at once
// Writing hundreds of entries, under ThreadSanitizer too.
constexpr int LOG_WAIT_MS = 20000;

std::string path_of(const Request &r) {
  const size_t a = r.start_line.find(' ');
  const size_t b = r.start_line.rfind(' ');
  return a == std::string::npos || b <= a ? "" : r.start_line.substr(a + 1, b - a - 1);
}

// Every reply names the request it answers, so one given to the wrong
// client or out of order shows.
std::string echo(const Request &r) { return ok_reply(path_of(r)); }

std::string metrics_line(int port) { return "metrics_listen 127.0.0.1 " + std::to_string(port); }

// Series (name with labels) to value, from one scrape.
std::map<std::string, std::string> scrape(int port) {
  Client c("127.0.0.1", port);
  c.send("GET /metrics HTTP/1.0\r\n\r\n");
  return metrics_series(c.read_to_eof());
}

std::string backend_label(int port) { return "{backend=\"127.0.0.1:" + std::to_string(port) + "\"}"; }

// Waits (bounded, woken by changes in the proxy's directory, where the
// attack log and its generations live) until done() holds.
template <class Done>
bool wait_files(const Proxy &proxy, Done done, int ms = LOG_WAIT_MS) {
  const int64_t deadline = now_ms() + ms;
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in >= 0) inotify_add_watch(in, proxy.dir.path.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO);
  bool ok = false;
  for (;;) {
    if ((ok = done())) break;
    const int64_t left = deadline - now_ms();
    if (left <= 0) break;
    pollfd p{in, POLLIN, 0};
    poll(&p, in >= 0 ? 1 : 0, static_cast<int>(std::min<int64_t>(left, 100)));
    char buf[4096];
    while (in >= 0 && read(in, buf, sizeof buf) > 0) {
    }
  }
  if (in >= 0) close(in);
  return ok;
}

size_t count(const std::string &text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The attack URL of refusal n, with `pad` before the attack to make its
// entry long, and what the log's DenyData line shows of it.
std::string attack_url(int n, const std::string &pad) {
  return "/x?" + pad + "id=1%27%20or%201=1--" + std::to_string(n);
}
std::string attack_text(int n, const std::string &pad) {
  return "/x?" + pad + "id=1' or 1=1--" + std::to_string(n);
}
std::string long_pad() { return "pad=" + std::string(LONG_PAD, 'p') + "&"; }

// How often each refusal appears in an attack log. Every line must belong to
// a whole entry: the date prefix, kind and URL of refusal n, the client's
// address, and the DenyData of the same n. What does not fit goes to `bad`.
std::map<int, int> entries(const std::string &log, const std::string &pad, std::string &bad) {
  static const std::regex DATE(R"re([A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4} - )re");
  constexpr size_t DATE_LEN = 27;
  const std::string kind = "GET SQL Attack:http://www.example.com";
  std::map<int, int> seen;
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (!log.empty() && log.back() != '\n') bad += "the log ends inside a line\n";
  if (lines.size() % 3 != 0) bad += "lines not in whole entries: " + std::to_string(lines.size()) + "\n";
  for (size_t i = 0; i + 2 < lines.size(); i += 3) {
    const std::string &first = lines[i];
    const size_t dash = first.rfind("--");
    const int n = dash == std::string::npos ? -1 : std::atoi(first.c_str() + dash + 2);
    if (first.size() < DATE_LEN || !std::regex_match(first.substr(0, DATE_LEN), DATE) ||
        first.substr(DATE_LEN) != kind + attack_url(n, pad) || lines[i + 1] != "{AttackIP}:127.0.0.1" ||
        lines[i + 2] != "{DenyData}:" + attack_text(n, pad)) {
      bad += "broken entry at line " + std::to_string(i) + ": " + first.substr(0, 120) + "\n";
      continue;
    }
    seen[n]++;
  }
  return seen;
}

// Refusals first..first+count-1, all connected before any sends, so that
// the loops refuse them at the same time.
void refuse_together(const Proxy &proxy, int first, int count, const std::string &pad) {
  std::vector<Client> clients;
  clients.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; i++) clients.emplace_back(proxy);
  for (int i = 0; i < count; i++) clients[i].send(get(attack_url(first + i, pad)));
  for (int i = 0; i < count; i++) EXPECT_EQ(check_block_redirect(clients[i].read_to_eof()), "") << first + i;
}

}  // namespace

TEST(Workers, KeepAliveAndPipelining) {
  Backend be;
  Proxy proxy({WORKERS, be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  std::vector<Client> clients;
  // Backend connections are pooled: a request may come on any idle one.
  std::vector<BackendConn> pooled;
  size_t on = 0;
  clients.reserve(CLIENTS);
  for (int i = 0; i < CLIENTS; i++) clients.emplace_back(proxy);
  int accepted = 0, requests = 0;
  auto path = [](int client, int round) {
    return "/c" + std::to_string(client) + "/r" + std::to_string(round);
  };
  for (int round = 0; round < ROUNDS; round++) {
    for (int i = 0; i < CLIENTS; i++) {
      SCOPED_TRACE(path(i, round));
      clients[i].send(get(path(i, round)));
      Request r = next_request_any(be, pooled, &on, &accepted);
      requests++;
      ASSERT_EQ(r.start_line, "GET " + path(i, round) + " HTTP/1.1");
      pooled[on].send(echo(r));
      EXPECT_EQ(clients[i].read_reply().body, path(i, round));
    }
  }
  // Two requests in one send: forwarded and answered in their order.
  for (int i = 0; i < CLIENTS; i++) {
    SCOPED_TRACE(i);
    clients[i].send(get(path(i, ROUNDS)) + get(path(i, ROUNDS + 1)));
    for (int round : {ROUNDS, ROUNDS + 1}) {
      Request r = next_request_any(be, pooled, &on, &accepted);
      requests++;
      ASSERT_EQ(r.start_line, "GET " + path(i, round) + " HTTP/1.1");
      pooled[on].send(echo(r));
    }
    for (int round : {ROUNDS, ROUNDS + 1}) {
      Reply rep = clients[i].read_reply();
      EXPECT_EQ(rep.status, 200);
      EXPECT_EQ(rep.body, path(i, round));
    }
  }
  // Served one at a time, the requests share the pooled connections: at
  // most one per loop was ever opened.
  EXPECT_LE(accepted, NUM_WORKERS) << requests << " requests";
}

TEST(Workers, BackendFoundDownByOneLoopIsAvoidedByAll) {
  Backend be;
  const int down = free_port();
  const int mport = free_port();
  Proxy proxy(
      {WORKERS, "webserver 127.0.0.1 " + std::to_string(down), be.webserver_line(), metrics_line(mport)});
  ASSERT_TRUE(proxy.started);
  {
    // Both are up as far as the balancer knows: the first is tried, fails
    // and is marked down, and the request fails over.
    Client c(proxy);
    c.send(get("/first"));
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0) << "no failover to the working backend";
    bc.send(echo(bc.read_request()));
    EXPECT_EQ(c.read_reply().body, "/first");
  }
  std::vector<Client> clients;
  clients.reserve(MANY);
  for (int i = 0; i < MANY; i++) {
    clients.emplace_back(proxy);
    clients.back().send(get("/n" + std::to_string(i)));
  }
  for (int i = 0; i < MANY; i++) {
    BackendConn bc = be.accept();
    ASSERT_GE(bc.fd, 0) << "request " << i << " did not reach the working backend";
    bc.send(echo(bc.read_request()));
  }
  for (int i = 0; i < MANY; i++) EXPECT_EQ(clients[i].read_reply().body, "/n" + std::to_string(i));
  clients.clear();
  ASSERT_TRUE(proxy.wait_clients_held(0));
  // The down mark is shared: no loop tried the down backend for a request
  // after the first failure. Health probes are not counted as failures.
  std::map<std::string, std::string> m = scrape(mport);
  EXPECT_EQ(m["brondell_backend_connect_failures_total" + backend_label(down)], "1");
  EXPECT_EQ(m["brondell_backend_up" + backend_label(down)], "0");
  EXPECT_EQ(m["brondell_backend_requests_total" + backend_label(be.port)], std::to_string(MANY + 1));
  EXPECT_EQ(m["brondell_backend_connect_failures_total" + backend_label(be.port)], "0");
}

TEST(Workers, SessionCookieHoldsOnEveryLoop) {
  Backend be1, be2;
  Proxy proxy({WORKERS, be1.webserver_line(), be2.webserver_line(), "enable_sessions yes"});
  ASSERT_TRUE(proxy.started);
  int chosen;
  {
    Client c(proxy);
    c.send(get("/s"));
    BackendConn bc;
    chosen = accept_any({&be1, &be2}, bc) + 1;
    ASSERT_GE(chosen, 1);
    bc.send(echo(bc.read_request()));
    EXPECT_EQ(c.read_reply().header("Set-Cookie"), "brondell=" + std::to_string(chosen) + std::string(COOKIE_ATTRIBUTES));
  }
  // All in flight at once: least connections alone would spread them.
  const std::string cookie = "Cookie: brondell=" + std::to_string(chosen) + "\r\n";
  std::vector<Client> clients;
  clients.reserve(CLIENTS);
  for (int i = 0; i < CLIENTS; i++) {
    clients.emplace_back(proxy);
    clients.back().send(get("/s" + std::to_string(i), "www.example.com", cookie));
  }
  // Every request reaches the chosen backend, on a new connection or on
  // one an earlier request of the same loop left idle.
  Backend &bound = chosen == 1 ? be1 : be2;
  Backend &other = chosen == 1 ? be2 : be1;
  std::vector<BackendConn> held;
  for (int i = 0; i < CLIENTS; i++) {
    size_t on = 0;
    Request r = next_request_any(bound, held, &on);
    ASSERT_FALSE(r.head.empty()) << "request " << i;
    held[on].send(echo(r));
  }
  EXPECT_FALSE(other.has_pending_connection());
  for (int i = 0; i < CLIENTS; i++) {
    Reply r = clients[i].read_reply();
    EXPECT_EQ(r.body, "/s" + std::to_string(i));
    EXPECT_FALSE(r.has_header("Set-Cookie")) << r.head;
  }
}

TEST(Workers, CacheEntryStoredByOneLoopIsHitByAll) {
  Backend be;
  Proxy proxy({WORKERS, be.webserver_line(), "enable_caching yes", "cache_memory 16"});
  ASSERT_TRUE(proxy.started);
  const std::string url = "/cached";
  const std::string body = "stored once";
  // Storable: Last-Modified a year back gives half a year of freshness.
  const time_t now = time(nullptr);
  auto http_date = [](time_t t) {
    tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return std::string(text);
  };
  constexpr time_t YEAR = 365 * 24 * 3600;
  const std::string stored =
      ok_reply(body, "Date: " + http_date(now) + "\r\nLast-Modified: " + http_date(now - YEAR) + "\r\n");
  Client first(proxy);
  first.send(get(url));
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  EXPECT_EQ(bc.read_request().start_line, "GET " + url + " HTTP/1.1");
  bc.send(stored);
  EXPECT_EQ(first.read_reply().body, body);
  // A second request on the same connection comes after the first reply has
  // ended, when its entry is complete.
  first.send(get(url));
  EXPECT_EQ(first.read_reply().header("X-Cache"), "HIT");

  std::vector<Client> clients;
  clients.reserve(CLIENTS);
  for (int i = 0; i < CLIENTS; i++) clients.emplace_back(proxy);
  for (int i = 0; i < CLIENTS; i++) {
    SCOPED_TRACE(i);
    clients[i].send(get(url));
    Reply r = clients[i].read_reply();
    EXPECT_EQ(r.header("X-Cache"), "HIT");
    EXPECT_EQ(r.body, body);
  }
  pollfd p{bc.fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the backend was asked again";
  EXPECT_FALSE(be.has_pending_connection()) << "the backend was asked again";
  Client status(proxy);
  status.send(get("/cache_status", "127.0.0.1"));
  EXPECT_EQ(status.read_to_eof(), std::string(HEAD_STATUS_PAGE) + "http://www.example.com" + url + "\n");
}

TEST(Workers, ConcurrentRefusalsGiveWholeEntries) {
  Backend be;
  Proxy proxy({WORKERS, be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  refuse_together(proxy, 0, REFUSALS, "");
  EXPECT_FALSE(be.has_pending_connection()) << "a refused request reached the backend";
  ASSERT_TRUE(wait_files(proxy, [&] { return count(proxy.attack_log(), "{DenyData}:") >= REFUSALS; }))
      << count(proxy.attack_log(), "{DenyData}:") << " entries";
  std::string bad;
  const std::map<int, int> seen = entries(proxy.attack_log(), "", bad);
  EXPECT_EQ(bad, "");
  EXPECT_EQ(seen.size(), size_t{REFUSALS});
  for (const auto &[n, times] : seen) EXPECT_EQ(times, 1) << "refusal " << n;
}

TEST(Workers, RotationUnderConcurrentWritersKeepsEveryEntryOnce) {
  Backend be;
  Proxy proxy({WORKERS, be.webserver_line(), "rotatesize 1"});
  ASSERT_TRUE(proxy.started);
  const std::string pad = long_pad();
  for (int first = 0; first < ROTATION_REFUSALS; first += BATCH) refuse_together(proxy, first, BATCH, pad);
  // Older generations first, so the entries read in the order written.
  auto all = [&] {
    return read_file(proxy.log_path + ".2") + read_file(proxy.log_path + ".1") + proxy.attack_log();
  };
  ASSERT_TRUE(wait_files(proxy, [&] { return count(all(), "{DenyData}:") >= ROTATION_REFUSALS; }))
      << count(all(), "{DenyData}:") << " entries";
  const std::string rotated = read_file(proxy.log_path + ".1");
  EXPECT_FALSE(rotated.empty()) << "the log did not rotate";
  EXPECT_LE(rotated.size(), size_t{ROTATION_BYTES});
  EXPECT_EQ(read_file(proxy.log_path + ".2"), "") << "rotated more than once";
  std::string bad;
  std::map<int, int> seen;
  for (const std::string &file : {rotated, proxy.attack_log()}) {
    for (const auto &[n, times] : entries(file, pad, bad)) seen[n] += times;
  }
  EXPECT_EQ(bad, "");
  EXPECT_EQ(seen.size(), size_t{ROTATION_REFUSALS});
  for (const auto &[n, times] : seen) EXPECT_EQ(times, 1) << "refusal " << n;
}

TEST(Workers, SignalsReachEveryLoop) {
  Backend be;
  Proxy proxy({WORKERS, be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  // One exchange on a new connection; true when its request was written as
  // a debug line.
  auto exchange = [&](const std::string &url) {
    Client c(proxy);
    c.send(get(url, "h"));
    BackendConn bc = be.accept();
    bc.send(echo(bc.read_request()));
    EXPECT_EQ(c.read_reply().body, url);
    return proxy.attack_log().find("url=h" + url + "\n") != std::string::npos;
  };
  // The signal reaches the loop of the main thread; a loop may accept a
  // connection before that thread has run the handler. Once one request is
  // written, the switch has turned. Bounded: the handler runs promptly.
  constexpr int SWITCH_TRIES = 20;
  auto toggle = [&](bool on, const std::string &tag) {
    EXPECT_EQ(kill(proxy.pid, SIGUSR1), 0);
    for (int i = 0; i < SWITCH_TRIES; i++)
      if (exchange("/" + tag + std::to_string(i)) == on) return true;
    return false;
  };
  ASSERT_TRUE(toggle(true, "switch-on"));
  // Both lines are written before the request reaches the backend. At
  // least: the harness's start-up probe may be accepted late, with debug on.
  const char *per_connection[] = {"New client accepted.", "Connecting to server 127.0.0.1:"};
  std::vector<size_t> before;
  for (const char *line : per_connection) before.push_back(count(proxy.attack_log(), line));
  for (int i = 0; i < CLIENTS; i++) {
    const std::string url = "/on" + std::to_string(i);
    EXPECT_TRUE(exchange(url)) << url << " wrote no debug line";
  }
  for (size_t i = 0; i < before.size(); i++)
    EXPECT_GE(count(proxy.attack_log(), per_connection[i]), before[i] + CLIENTS) << per_connection[i];

  ASSERT_TRUE(toggle(false, "switch-off"));
  const size_t accepted = count(proxy.attack_log(), "New client accepted.");
  for (int i = 0; i < CLIENTS; i++) {
    const std::string url = "/off" + std::to_string(i);
    EXPECT_FALSE(exchange(url)) << url << " wrote a debug line";
  }
  EXPECT_EQ(count(proxy.attack_log(), "New client accepted."), accepted);

  // SIGTERM with clients kept on their loops, one of them mid-request.
  std::vector<Client> clients;
  clients.reserve(CLIENTS);
  for (int i = 0; i < CLIENTS; i++) {
    clients.emplace_back(proxy);
    clients.back().send(get("/kept" + std::to_string(i), "h"));
    BackendConn bc = be.accept();
    bc.send(echo(bc.read_request()));
    EXPECT_EQ(clients.back().read_reply().body, "/kept" + std::to_string(i));
  }
  Client waiting(proxy);
  waiting.send(get("/never-answered"));
  BackendConn stalled = be.accept();
  EXPECT_GE(stalled.fd, 0);
  ASSERT_EQ(read_file(proxy.pid_path), std::to_string(proxy.pid) + "\n");
  EXPECT_TRUE(proxy.stop()) << "exit status " << proxy.exit_status << "\n" << read_file(proxy.stderr_path);
  EXPECT_EQ(access(proxy.pid_path.c_str(), F_OK), -1) << "the pid file is still there";
}

TEST(Workers, MetricsSumEveryLoop) {
  Backend be;
  const int mport = free_port();
  Proxy proxy({WORKERS, be.webserver_line(), metrics_line(mport)});
  ASSERT_TRUE(proxy.started);
  std::vector<Client> clients;
  clients.reserve(MANY);
  for (int i = 0; i < MANY; i++) {
    clients.emplace_back(proxy);
    clients.back().send(get("/m" + std::to_string(i)));
  }
  // A loop's later request may come on a connection an earlier one left idle.
  std::vector<BackendConn> held;
  for (int i = 0; i < MANY; i++) {
    size_t on = 0;
    Request r = next_request_any(be, held, &on);
    ASSERT_FALSE(r.head.empty()) << "request " << i;
    held[on].send(echo(r));
  }
  for (int i = 0; i < MANY; i++) EXPECT_EQ(clients[i].read_reply().body, "/m" + std::to_string(i));
  EXPECT_EQ(scrape(mport)["brondell_client_connections"], std::to_string(MANY));
  clients.clear();
  // Counted when each exchange ends, which its close settles.
  ASSERT_TRUE(proxy.wait_clients_held(0));
  std::map<std::string, std::string> m = scrape(mport);
  EXPECT_EQ(m["brondell_requests_total{outcome=\"forwarded\"}"], std::to_string(MANY));
  EXPECT_EQ(m["brondell_backend_requests_total" + backend_label(be.port)], std::to_string(MANY));
  EXPECT_EQ(m["brondell_replies_total{class=\"2xx\"}"], std::to_string(MANY));
  EXPECT_EQ(m["brondell_client_connections"], "0");
}
