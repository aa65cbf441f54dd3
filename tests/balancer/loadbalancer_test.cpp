// The backend chooser: preference rule, host matching, failover, accounting,
// and health probes against real loopback sockets.

#include "balancer/loadbalancer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/currenttime.h"
#include "log/log.h"
#include "net/sockets.h"

namespace {

struct backend {
  std::vector<const char *> hostnames;
  bool down = false;
  int active = 0;
  int last = 0;
};

// Backends as the configuration reader leaves them, then the balancer's
// bookkeeping set as a case wants it.
struct farm {
  webserver ws[8];
  loadbalancer lb;
  sockets *engine;  // where failed connects start their probes

  explicit farm(const std::vector<backend> &backends, sockets *s = nullptr, errorlog *log = nullptr,
                const loadbalancer_health &health = {})
      : engine(s) {
    std::memset(ws, 0, sizeof(ws));
    for (size_t i = 0; i < backends.size(); i++) {
      auto *in = reinterpret_cast<sockaddr_in *>(&ws[i].addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      in->sin_port = htons(static_cast<uint16_t>(8000 + i));
      for (const char *name : backends[i].hostnames)
        ws[i].hostnames[ws[i].num_hostnames++] = const_cast<char *>(name);
    }
    loadbalancer_init(&lb, log, ws, static_cast<int>(backends.size()), health);
    for (size_t i = 0; i < backends.size(); i++) {
      lb.backends[i].down = backends[i].down;
      lb.backends[i].active_conn = backends[i].active;
      lb.backends[i].last_connect = backends[i].last;
    }
  }
  loadbalancer_backend &state(int id) { return lb.backends[id - 1]; }
  int get_id(const std::string &host) {
    return loadbalancer_get_id(&lb, host.data(), static_cast<int>(host.size()));
  }
  int another(int current, const std::string &host = "") {
    return loadbalancer_get_another_id(&lb, current, host.data(), static_cast<int>(host.size()));
  }
  int valid(int id, const std::string &host) {
    return loadbalancer_is_valid(&lb, id, host.data(), static_cast<int>(host.size()));
  }
  void done(int id, int failed) { loadbalancer_connect_done(&lb, engine, id, failed); }
  // A periodic round as if the interval had just passed.
  bool check() {
    return loadbalancer_check_webservers(&lb, engine, lb.last_check.load() + LOADBALANCER_CHECK_INTERVAL + 1);
  }
};

const backend plain{};
const backend down{{}, true};

TEST(LoadBalancerChoose, PreferenceRule) {
  struct {
    const char *what;
    std::vector<backend> backends;
    int expected;
  } cases[] = {
      {"both idle: lowest id", {plain, plain}, 1},
      {"fewest connections", {{{}, false, 1}, plain}, 2},
      {"fewer connections beat an earlier start", {{{}, false, 2, 10}, {{}, false, 1, 50}}, 2},
      {"equal load: earlier last connect", {{{}, false, 0, 100}, {{}, false, 0, 50}}, 2},
      {"equal load and time: lowest id", {{{}, false, 0, 50}, {{}, false, 0, 50}}, 1},
      {"up beats down", {down, plain}, 2},
      {"up beats down whatever the load", {{{}, true, 0, 0}, {{}, false, 9, 99}}, 2},
      {"up first beats later down", {plain, down, down}, 1},
      {"all down: last candidate", {down, down, down}, 3},
      {"single backend", {plain}, 1},
      {"single backend down", {down}, 1},
  };
  for (const auto &c : cases) {
    farm f(c.backends);
    EXPECT_EQ(f.get_id(""), c.expected) << c.what;
  }
}

TEST(LoadBalancerChoose, HostNames) {
  const backend named{{"alpha", "beta"}};
  struct {
    const char *what;
    std::vector<backend> backends;
    const char *host;
    int expected;
  } cases[] = {
      {"named host", {named, plain}, "beta", 1},
      {"other host goes to the unnamed", {named, plain}, "gamma", 2},
      {"no host goes to the unnamed", {named, plain}, "", 2},
      {"leading part of a name matches", {named, plain}, "bet", 1},
      {"longer than the name does not match", {named, plain}, "betamax", 2},
      {"case-sensitive", {named, plain}, "BETA", 2},
      {"names only, no match: id 1", {{{"alpha"}}, {{"beta"}}}, "gamma", 1},
      {"names only, no host: id 1", {{{"alpha"}}, {{"beta"}}}, "", 1},
      {"names only, match", {{{"alpha"}}, {{"beta"}}}, "beta", 2},
      {"named but down is still the only candidate", {{{"alpha"}, true}, plain}, "alpha", 1},
      {"among matching backends the rule applies",
       {{{"a.example"}, false, 3}, plain, {{"a.example"}, false, 1}},
       "a.example",
       3},
      {"several matching names count once", {{{"beta", "bet"}, false, 1}, {{"beta"}}}, "bet", 2},
      {"unnamed backends compete among themselves", {{{}, false, 4}, named, {{}, false, 2}}, "gamma", 3},
  };
  for (const auto &c : cases) {
    farm f(c.backends);
    EXPECT_EQ(f.get_id(c.host), c.expected) << c.what;
  }
}

TEST(LoadBalancerChoose, IsValidIgnoresCase) {
  farm f({{{"alpha", "beta"}}, plain});
  struct {
    int id;
    const char *host;
    int expected;
  } cases[] = {
      {1, "beta", 1},    {1, "BETA", 1}, {1, "Bet", 1},   {1, "gamma", 0},
      {1, "betamax", 0}, {1, "", 1},     {2, "gamma", 1}, {2, "", 1},
  };
  for (const auto &c : cases) EXPECT_EQ(f.valid(c.id, c.host), c.expected) << c.id << " " << c.host;
  // A capitalised host is not matched by the choice, yet a session for the
  // named backend is accepted.
  EXPECT_EQ(f.get_id("BETA"), 2);
}

// Session ids come from a cookie the client can forge.
TEST(LoadBalancerChoose, ForgedIdsAreHarmless) {
  farm f({plain, plain});
  for (int id : {0, -1, 3, 1000, INT_MAX, INT_MIN}) {
    EXPECT_EQ(f.valid(id, "any"), 0) << id;
    EXPECT_EQ(loadbalancer_is_server_down(&f.lb, id), 1) << id;
    EXPECT_EQ(loadbalancer_getaddr(&f.lb, id), nullptr) << id;
    loadbalancer_connect_started(&f.lb, id);
    f.done(id, 0);
    f.done(id, 1);
  }
  for (int id : {1, 2}) {
    EXPECT_EQ(f.state(id).active_conn, 0);
    EXPECT_EQ(f.state(id).down, 0);
    EXPECT_EQ(f.state(id).last_connect, 0);
  }
  EXPECT_EQ(loadbalancer_getaddr(&f.lb, 2), &f.ws[1].addr);
  EXPECT_EQ(loadbalancer_is_server_down(&f.lb, 1), 0);
}

TEST(LoadBalancerChoose, AnotherId) {
  struct {
    const char *what;
    std::vector<backend> backends;
    int current;
    const char *host;
    int expected;
  } cases[] = {
      {"other is up", {plain, plain}, 1, "", 2},
      {"other is up, from 2", {plain, plain}, 2, "", 1},
      {"both down, from 1", {down, down}, 1, "", 2},
      {"both down, from 2", {down, down}, 2, "", 2},
      {"only backend", {plain}, 1, "", 1},
      {"other is busier but up", {plain, {{}, false, 7}}, 1, "", 2},
      {"only named backend for the host", {{{"alpha"}}, plain}, 1, "alpha", 1},
      {"another named backend for the host", {{{"alpha"}}, {{"alpha"}, false, 5}}, 1, "alpha", 2},
  };
  for (const auto &c : cases) {
    farm f(c.backends);
    const uint8_t was_down = f.state(c.current).down;
    EXPECT_EQ(f.another(c.current, c.host), c.expected) << c.what;
    EXPECT_EQ(f.state(c.current).down, was_down) << c.what;
  }
}

// The bookkeeping starts at zero whatever the record held.
TEST(LoadBalancerAccounting, InitClearsTheState) {
  webserver ws[2];
  std::memset(ws, 0, sizeof(ws));
  ws[1].num_hostnames = 1;
  ws[1].hostnames[0] = const_cast<char *>("alpha");
  loadbalancer lb;
  std::memset(static_cast<void *>(&lb), 0xff, sizeof(lb));
  loadbalancer_init(&lb, nullptr, ws, 2);
  for (const loadbalancer_backend &b : lb.backends) {
    EXPECT_EQ(b.active_conn, 0);
    EXPECT_EQ(b.last_connect, 0);
    EXPECT_EQ(b.down, 0);
  }
  EXPECT_EQ(lb.has_hostnames, 1);
}

TEST(LoadBalancerDeath, MisuseIsFatal) {
  farm f({plain, plain});
  EXPECT_DEATH(f.another(0), "current_id >= 1 && current_id <= balancer->num_webservers");
  EXPECT_DEATH(f.another(3), "current_id >= 1 && current_id <= balancer->num_webservers");
  EXPECT_DEATH(f.done(1, 0), "s->active_conn >= 0");
  loadbalancer lb;
  EXPECT_DEATH(loadbalancer_init(&lb, nullptr, f.ws, 0), "count > 0");
  EXPECT_DEATH(loadbalancer_init(&lb, nullptr, f.ws, LOADBALANCER_MAX_BACKENDS + 1),
               "count <= LOADBALANCER_MAX_BACKENDS");
}

TEST(LoadBalancerAccounting, StartedAndDone) {
  farm f({plain, plain});
  const int now = set_current_time();
  EXPECT_EQ(f.get_id(""), 1);
  loadbalancer_connect_started(&f.lb, 1);
  EXPECT_EQ(f.state(1).active_conn, 1);
  EXPECT_EQ(f.state(1).last_connect, now);
  EXPECT_EQ(f.get_id(""), 2);  // 1 is busy
  loadbalancer_connect_started(&f.lb, 2);
  f.done(1, 0);
  EXPECT_EQ(f.state(1).active_conn, 0);
  EXPECT_EQ(f.get_id(""), 1);  // idle again, and the same start second: lowest id

  f.state(2).down = 1;
  f.done(2, 0);  // a finished exchange marks it up
  EXPECT_EQ(f.state(2).down, 0);
  EXPECT_EQ(f.state(2).active_conn, 0);
}

// Probes need the engine; one for the whole program, sized for two backends,
// whose connects time out after 10 seconds.
sockets_settings probe_engine_settings() {
  sockets_settings st{};
  st.max_total_fd = 1024;
  st.num_backends = 2;
  st.connect_timeout = 10;
  return st;
}

struct prober {
  sockets engine;
  errorlog log;
  std::string path;

  prober() {
    set_current_time();
    sockets_init(&engine, probe_engine_settings());
    char tmpl[] = "/tmp/brondell-lb-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    errorlog_init(&log, path.c_str(), {1 << 30, log_format::text});
  }
  ~prober() { std::remove(path.c_str()); }

  std::string logged() {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

prober &the_prober() {
  static prober p;
  return p;
}

// A loopback port that accepts connections, or one that refuses them (bound
// but not listening), on 127.0.0.1 or ::1.
struct port {
  int fd;
  sockaddr_in6 addr{};

  explicit port(bool listening, int family = AF_INET) {
    fd = socket(family, SOCK_STREAM, 0);
    socklen_t len = sizeof(sockaddr_in);
    if (family == AF_INET6) {
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto *in = reinterpret_cast<sockaddr_in *>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0);
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    if (listening) {
      EXPECT_EQ(listen(fd, 8), 0);
    }
  }
  ~port() { close(fd); }
  std::string text() const { return sockets_to_string(&addr); }
};

struct probe_farm : farm {
  explicit probe_farm(const std::vector<const port *> &ports)
      : farm(std::vector<backend>(ports.size()), &the_prober().engine, &the_prober().log) {
    for (size_t i = 0; i < ports.size(); i++) ws[i].addr = ports[i]->addr;
  }
};

// Runs passes until `done` holds; bounded by the 10-second connect deadline.
template <typename Done>
bool run_until(Done done) {
  for (int pass = 0; pass < 1500 && !done(); pass++) {
    sockets_checkevents(&the_prober().engine, 10);
    set_current_time();
  }
  return done();
}

// Passes enough for a loopback connect to complete, where nothing should.
void run_a_while() {
  for (int pass = 0; pass < 20; pass++) sockets_checkevents(&the_prober().engine, 5);
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(LoadBalancerProbe, FailedConnectMarksDownAndProbesAtOnce) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    port open(true, family);
    probe_farm f({&open, &open});
    loadbalancer_connect_started(&f.lb, 1);
    f.done(1, 1);
    EXPECT_EQ(f.state(1).down, 1);
    EXPECT_EQ(f.state(1).active_conn, 0);
    EXPECT_EQ(f.get_id(""), 2);
    ASSERT_TRUE(run_until([&] { return f.state(1).down == 0; }));

    // The probe only connects: it sends nothing and closes.
    const int peer = accept(open.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    timeval limit{5, 0};
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    char byte;
    EXPECT_EQ(recv(peer, &byte, 1, 0), 0);
    close(peer);
  }
}

TEST(LoadBalancerProbe, ClosedPortStaysDownAndDebugLinesAreWritten) {
  prober &p = the_prober();
  port closed(false);
  port open(true);
  probe_farm f({&closed, &open, &closed});
  log_debug.store(true);
  for (int id : {1, 3}) {
    loadbalancer_connect_started(&f.lb, id);
    loadbalancer_connect_started(&f.lb, id);
    f.done(id, 1);
    f.done(id, 1);  // already down: no second probe
  }
  const std::string still_down = "Webserver " + closed.text() + " is still down";
  EXPECT_TRUE(run_until([&] { return count(p.logged(), still_down) == 2; }));
  EXPECT_EQ(f.state(1).down, 1);
  EXPECT_EQ(f.state(3).down, 1);
  EXPECT_EQ(count(p.logged(), "Checking if webserver " + closed.text() + " is up"), 2u);

  // The periodic check probes the down backends only.
  f.check();
  EXPECT_TRUE(run_until([&] { return count(p.logged(), still_down) == 4; }));
  log_debug.store(false);
  EXPECT_EQ(count(p.logged(), "Checking if webserver " + closed.text() + " is up"), 4u);
  EXPECT_EQ(count(p.logged(), "webserver " + open.text() + " is up"), 0u);
  EXPECT_EQ(f.state(2).down, 0);
}

// Exhausts the descriptors of the process below a lowered limit, so that no
// socket can be had; undone on destruction.
struct no_descriptors {
  rlimit saved{};
  std::vector<int> held;

  no_descriptors() {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);
  }
  ~no_descriptors() {
    for (int fd : held) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
  }
};

TEST(LoadBalancerProbe, SkippedProbeIsRetriedByThePeriodicCheck) {
  port open(true);
  probe_farm f({&open, &open});
  {
    no_descriptors none;
    loadbalancer_connect_started(&f.lb, 1);
    f.done(1, 1);
    run_a_while();
    EXPECT_EQ(f.state(1).down, 1);
  }
  f.check();
  EXPECT_TRUE(run_until([&] { return f.state(1).down == 0; }));
}

// ---- Health checks ----

// Steps of a backend's life with health checks on: a check passes (P) or
// fails (F), a request's connect fails (C), an exchange finishes (X).
void replay(farm &f, int id, const std::string &steps) {
  for (char step : steps) {
    if (step == 'P' || step == 'F') {
      loadbalancer_health_result(&f.lb, id, step == 'P', "status 500");
    } else {
      loadbalancer_connect_started(&f.lb, id);
      f.done(id, step == 'C');
    }
  }
}

TEST(LoadBalancerHealth, RiseAndFallInARow) {
  struct {
    const char *what;
    int rise, fall;
    const char *steps;
    bool down;
    uint32_t went_down, came_up;
  } cases[] = {
      {"one failure is not enough", 2, 2, "F", false, 0, 0},
      {"fall failures in a row", 2, 2, "FF", true, 1, 0},
      {"a pass breaks the run of failures", 2, 2, "FPF", false, 0, 0},
      {"fall 1", 1, 1, "F", true, 1, 0},
      {"fall 3", 2, 3, "FFPFF", false, 0, 0},
      {"fall 3, in a row", 2, 3, "FFPFFF", true, 1, 0},
      {"down stays down on one pass", 2, 2, "FFP", true, 1, 0},
      {"rise passes in a row", 2, 2, "FFPP", false, 1, 1},
      {"a failure breaks the run of passes", 2, 2, "FFPFP", true, 1, 0},
      {"failures while down count no more transitions", 2, 2, "FFFFF", true, 1, 0},
      {"down, up, down again", 1, 2, "FFPFF", true, 2, 1},
      {"rise 3", 3, 1, "FPPP", false, 1, 1},
      // A failed connect marks down at once and only checks bring it back.
      {"failed connect marks down at once", 2, 2, "C", true, 1, 0},
      {"finished exchanges do not bring it back", 2, 2, "CXXX", true, 1, 0},
      {"checks bring it back after a failed connect", 2, 2, "CXPXP", false, 1, 1},
      {"a failed connect while down is no second transition", 2, 2, "FFCC", true, 1, 0},
      {"a failed connect restarts nothing of the checks' run", 2, 2, "CPCP", false, 1, 1},
      {"failures before a failed connect do not add up after it", 2, 2, "FCPPF", false, 1, 1},
  };
  for (const auto &c : cases) {
    farm f({plain, plain}, nullptr, nullptr, {true, c.rise, c.fall});
    replay(f, 1, c.steps);
    EXPECT_EQ(f.state(1).down.load() != 0, c.down) << c.what;
    EXPECT_EQ(f.state(1).went_down.load(), c.went_down) << c.what;
    EXPECT_EQ(f.state(1).came_up.load(), c.came_up) << c.what;
    EXPECT_EQ(f.state(2).down.load(), 0) << c.what;
    EXPECT_EQ(f.state(1).active_conn.load(), 0) << c.what;
  }
}

TEST(LoadBalancerHealth, ChangesAreReturnedAndOutOfRangeIdsIgnored) {
  farm f({plain}, nullptr, nullptr, {true, 1, 1});
  EXPECT_EQ(loadbalancer_health_result(&f.lb, 1, true, ""), loadbalancer_change::none);
  EXPECT_EQ(loadbalancer_health_result(&f.lb, 1, false, "timed out"), loadbalancer_change::down);
  EXPECT_EQ(loadbalancer_health_result(&f.lb, 1, false, "timed out"), loadbalancer_change::none);
  EXPECT_EQ(loadbalancer_health_result(&f.lb, 1, true, ""), loadbalancer_change::up);
  for (int id : {0, -1, 2, INT_MAX}) EXPECT_EQ(loadbalancer_health_result(&f.lb, id, false, ""), loadbalancer_change::none);
}

// With checks on, a failed connect starts no probe and the periodic round
// never runs: a backend that accepts connections stays down until checks
// pass. The changes are operational lines, written with debug off.
TEST(LoadBalancerHealth, ChecksReplaceTheProbes) {
  prober &p = the_prober();
  port open(true);
  probe_farm f({&open, &open});
  f.lb.health = {true, 1, 1};
  log_debug.store(false);
  loadbalancer_connect_started(&f.lb, 1);
  f.done(1, 1);
  EXPECT_FALSE(f.check());
  run_a_while();
  EXPECT_EQ(f.state(1).down, 1);
  EXPECT_FALSE(f.state(1).probing.load());
  EXPECT_EQ(count(p.logged(), "Webserver " + open.text() + " is down: connect failed"), 1u);

  loadbalancer_health_result(&f.lb, 1, true, "");
  EXPECT_EQ(f.state(1).down, 0);
  loadbalancer_health_result(&f.lb, 2, false, "status 503");
  const std::string log = p.logged();
  EXPECT_EQ(count(log, "Webserver " + open.text() + " is up: health check passed"), 1u);
  EXPECT_EQ(count(log, "Webserver " + open.text() + " is down: health check failed (status 503)"), 1u);
  // Nothing was accepted: no probe connected.
  timeval none{0, 0};
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(open.fd, &ready);
  EXPECT_EQ(select(open.fd + 1, &ready, nullptr, nullptr, &none), 0);
}

// ---- One balancer, several loops ----

constexpr int LOOPS = 4;

// Each loop's thread chooses, starts and finishes exchanges at once with the
// others; least-connections sees every loop's connections and the counts
// come back to zero.
TEST(LoadBalancerLoops, CountsFromEveryLoopComeBackToZero) {
  farm f({plain, plain, plain});
  constexpr int EXCHANGES = 2000;
  std::atomic<int> seen_busy{0};
  std::vector<std::thread> loops;
  for (int t = 0; t < LOOPS; t++)
    loops.emplace_back([&] {
      for (int i = 0; i < EXCHANGES; i++) {
        const int id = f.get_id("");
        ASSERT_TRUE(id >= 1 && id <= 3);
        loadbalancer_connect_started(&f.lb, id);
        if (f.state(id).active_conn.load() > 0) seen_busy.fetch_add(1);
        f.done(id, 0);
      }
    });
  for (std::thread &t : loops) t.join();
  EXPECT_EQ(seen_busy.load(), LOOPS * EXCHANGES);
  for (int id = 1; id <= 3; id++) EXPECT_EQ(f.state(id).active_conn.load(), 0) << id;

  // Connections left open by one loop steer the choices of another.
  loadbalancer_connect_started(&f.lb, 1);
  loadbalancer_connect_started(&f.lb, 2);
  int other = 0;
  std::thread([&] { other = f.get_id(""); }).join();
  EXPECT_EQ(other, 3);
}

// The failover asks for another backend without writing the shared mark: a
// second loop that flips it meanwhile always reads back its own value.
TEST(LoadBalancerLoops, FailoverLeavesTheSharedMarkAlone) {
  farm f({plain, plain});
  constexpr int ROUNDS = 20000;
  std::atomic<bool> stop{false};
  std::atomic<int> overwritten{0};
  std::atomic<int> flips{0};
  std::thread other_loop([&] {
    for (uint8_t mark = 0; !stop.load(); mark ^= 1) {
      f.state(1).down.store(mark);
      if (f.state(1).down.load() != mark) overwritten.fetch_add(1);
      flips.fetch_add(1);
    }
  });
  while (flips.load() == 0) std::this_thread::yield();
  for (int i = 0; i < ROUNDS; i++) f.another(1);
  stop.store(true);
  other_loop.join();
  EXPECT_EQ(overwritten.load(), 0);
}

// Engines of their own, one per loop, for the probes.
struct loop_engines {
  sockets engine[LOOPS];
  loop_engines() {
    for (sockets &e : engine) sockets_init(&e, probe_engine_settings());
  }
};

loop_engines &the_engines() {
  static loop_engines e;
  return e;
}

// A backend found down by one loop is down for all; however many loops see
// it fail and run the periodic round, one probe is in flight, and its result
// marks the backend up for all.
TEST(LoadBalancerLoops, OneProbeInFlightAndOneRoundPerInterval) {
  prober &p = the_prober();
  loop_engines &loops = the_engines();
  port open(true);
  probe_farm f({&open, &open});
  const std::string checking = "Checking if webserver " + open.text() + " is up";
  const size_t before = count(p.logged(), checking);
  log_debug.store(true);

  constexpr int FAILURES = 50;
  std::atomic<int> saw_down{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < LOOPS; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < FAILURES; i++) {
        loadbalancer_connect_started(&f.lb, 1);
        loadbalancer_connect_done(&f.lb, &loops.engine[t], 1, 1);
        if (loadbalancer_is_server_down(&f.lb, 1)) saw_down.fetch_add(1);
        EXPECT_EQ(f.get_id(""), 2);
      }
    });
  for (std::thread &t : threads) t.join();
  threads.clear();
  EXPECT_EQ(saw_down.load(), LOOPS * FAILURES);
  EXPECT_EQ(f.state(1).active_conn.load(), 0);
  EXPECT_TRUE(f.state(1).probing.load());
  EXPECT_EQ(count(p.logged(), checking), before + 1);

  // Every loop reaches the periodic round at once: one runs it, and the
  // probe still in flight is not doubled.
  const int due = f.lb.last_check.load() + LOADBALANCER_CHECK_INTERVAL + 1;
  std::atomic<int> rounds{0};
  for (int t = 0; t < LOOPS; t++)
    threads.emplace_back([&, t] {
      if (loadbalancer_check_webservers(&f.lb, &loops.engine[t], due)) rounds.fetch_add(1);
    });
  for (std::thread &t : threads) t.join();
  threads.clear();
  EXPECT_EQ(rounds.load(), 1);
  EXPECT_FALSE(loadbalancer_check_webservers(&f.lb, &loops.engine[0], due + LOADBALANCER_CHECK_INTERVAL));
  EXPECT_EQ(count(p.logged(), checking), before + 1);

  // Each loop runs its own engine; the probe's callback comes back on one of
  // them and every loop sees the backend up.
  std::atomic<int> saw_up{0};
  for (int t = 0; t < LOOPS; t++)
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 1000 && loadbalancer_is_server_down(&f.lb, 1); pass++)
        sockets_checkevents(&loops.engine[t], 5);
      if (!loadbalancer_is_server_down(&f.lb, 1)) saw_up.fetch_add(1);
    });
  for (std::thread &t : threads) t.join();
  log_debug.store(false);
  EXPECT_EQ(saw_up.load(), LOOPS);
  EXPECT_FALSE(f.state(1).probing.load());
  EXPECT_EQ(count(p.logged(), checking), before + 1);
}

}  // namespace
