// Connection limits seen from outside: client_maxconn refuses a client
// address's connections beyond the limit as they are accepted, across the
// event loops, while the connections it holds, other addresses and the
// metrics listener go on being served.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr int LIMIT = 3;
constexpr int BURST = 5;  // connections refused at once after the first
constexpr const char *OTHER_ADDRESS = "127.0.0.2";
constexpr std::string_view REFUSAL_LINE = "client_maxconn: refused connections from 127.0.0.1 (";

std::map<std::string, std::string> scrape(int port) {
  Client c("127.0.0.1", port);
  c.send("GET /metrics HTTP/1.0\r\n\r\n");
  return metrics_series(c.read_to_eof());
}

// One kept-alive exchange of c, whose request reaches the backend on one of
// the pooled connections or a new one.
std::string serve(Backend &be, Client &c, std::vector<BackendConn> &pool, std::string_view path) {
  c.send(get(path));
  size_t on = 0;
  const Request r = next_request_any(be, pool, &on);
  if (r.head.empty()) return "the request did not reach the backend";
  pool[on].send(ok_reply(path));
  const Reply rep = c.read_reply();
  return rep.status == 200 && rep.body == path ? "" : "no reply to " + std::string(path);
}

size_t occurrences(const std::string &text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

}  // namespace

TEST(ClientMaxconn, RefusesConnectionsOverTheLimitAtAcceptAcrossLoops) {
  Backend be;
  const int mport = free_port();
  // Two loops: the kernel spreads one client's connections between them.
  Proxy proxy({be.webserver_line(), "workers 2", "client_maxconn " + std::to_string(LIMIT),
               "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(proxy.started);

  std::vector<Client> held;
  std::vector<BackendConn> bcs;
  for (int i = 0; i < LIMIT; i++) {
    held.emplace_back(proxy);
    ASSERT_EQ(serve(be, held.back(), bcs, "/held" + std::to_string(i)), "");
  }

  // Over the limit: closed at once, nothing written, nothing forwarded.
  for (int i = 0; i <= BURST; i++) {
    Client extra(proxy);
    extra.send(get("/extra"));
    EXPECT_TRUE(extra.closed_within()) << "connection " << LIMIT + 1 + i << " was not refused";
    EXPECT_TRUE(extra.pending.empty());
  }
  EXPECT_FALSE(be.has_pending_connection());

  // The held connections go on, another address is not held back, and the
  // metrics listener's clients are not counted.
  for (int i = 0; i < LIMIT; i++) EXPECT_EQ(serve(be, held[i], bcs, "/again" + std::to_string(i)), "");
  {
    Client other("127.0.0.1", proxy.port, OTHER_ADDRESS);
    EXPECT_EQ(serve(be, other, bcs, "/other"), "");
  }
  std::map<std::string, std::string> m = scrape(mport);
  EXPECT_EQ(m["brondell_refused_connections_total{limit=\"client\"}"], std::to_string(BURST + 1));

  // One line for the whole burst.
  ASSERT_TRUE(proxy.wait_log(REFUSAL_LINE));
  EXPECT_EQ(occurrences(proxy.attack_log(), "client_maxconn: refused"), 1u) << proxy.attack_log();

  // A connection that ends gives its count back.
  held[0].close();
  ASSERT_TRUE(proxy.wait_clients_held(LIMIT - 1));
  Client next(proxy);
  EXPECT_EQ(serve(be, next, bcs, "/next"), "");
  Client over(proxy);
  EXPECT_TRUE(over.closed_within());
  EXPECT_TRUE(proxy.stop());
}

// Without the directive a client holds as many connections as the
// descriptor budget allows, and the refusal series stays at 0.
TEST(ClientMaxconn, OffByDefault) {
  Backend be;
  const int mport = free_port();
  Proxy proxy({be.webserver_line(), "metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(proxy.started);
  constexpr int MANY = 12;
  std::vector<Client> clients;
  std::vector<BackendConn> bcs;
  for (int i = 0; i < MANY; i++) {
    clients.emplace_back(proxy);
    ASSERT_EQ(serve(be, clients.back(), bcs, "/c" + std::to_string(i)), "");
  }
  EXPECT_EQ(scrape(mport)["brondell_refused_connections_total{limit=\"client\"}"], "0");
}
