// The orderly stop: the first SIGTERM closes the listeners and the clients
// that wait for a request, lets every exchange in flight finish, and the
// process exits 0 once no client is left or `timeout drain` has passed. A
// second SIGTERM, or SIGINT, stops at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr const char *LONG_DRAIN = "timeout drain 30";
constexpr std::string_view DRAIN_BEGUN = "Stopping: no new connections";
constexpr std::string_view DRAIN_COMPLETE = "Stopped: drain complete";
// What "at once" allows on a loaded machine.
constexpr int PROMPT_MS = 1000;

// Waits for the proxy to end by itself: its exit status, or -1 when it
// still ran after ms (it is then killed).
int exit_within(Proxy &p, int ms) {
  const int status = wait_process(p.pid, ms);
  p.stopped = true;
  p.exit_status = status;
  return status;
}

// Whether the kernel refuses a connection to the proxy's port.
bool refused(const Proxy &p) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p.port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  const bool no = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  close(fd);
  return no;
}

// With several loops each closes its own listener as it begins its drain:
// once one connect is refused (bounded), every later one must be too.
bool refuses_every_connection(const Proxy &p) {
  constexpr int FIRST_TRIES = 2000;
  constexpr int LATER_TRIES = 32;
  int tries = 0;
  while (!refused(p))
    if (++tries == FIRST_TRIES) return false;
  for (int i = 0; i < LATER_TRIES; i++)
    if (!refused(p)) return false;
  return true;
}

// A body whose every byte says where it is, so that a lost or repeated
// piece shows.
std::string pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = static_cast<char>('a' + (i / 7 + i) % 26);
  return s;
}

struct DrainCase {
  const char *name;
  const char *workers;
};

class DrainLoops : public ::testing::TestWithParam<DrainCase> {};

// A download in flight when SIGTERM comes goes out whole, while an idle
// kept-alive client, a client that has sent nothing yet and the pooled
// backend connection are closed at once and new connections are refused,
// on every loop.
TEST_P(DrainLoops, DownloadInFlightFinishesWholeAndTheRestGoes) {
  Trio t({LONG_DRAIN, GetParam().workers});
  ASSERT_TRUE(t.proxy.started);
  constexpr size_t PIECE = 256 * 1024;
  constexpr size_t PIECES = 16;
  const std::string body = pattern(PIECE * PIECES);
  ASSERT_EQ(t.forward(get("/big")).start_line, "GET /big HTTP/1.1");
  t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  t.bc.send(std::string_view(body).substr(0, PIECE));
  const std::string head = t.c.read_until("\r\n\r\n");
  ASSERT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos) << head;
  std::string got = t.c.read_exact(PIECE);

  // Its request's backend connection is busy: this one comes on a new one,
  // which goes back to the pool.
  Client idle(t.proxy);
  idle.send(get("/small"));
  BackendConn pooled = t.be.accept();
  ASSERT_EQ(pooled.read_request().start_line, "GET /small HTTP/1.1");
  pooled.send(ok_reply("small"));
  ASSERT_EQ(idle.read_reply().header("Connection"), "Keep-Alive");
  Client silent(t.proxy);
  ASSERT_TRUE(t.proxy.wait_clients_held(3));

  ASSERT_EQ(kill(t.proxy.pid, SIGTERM), 0);
  ASSERT_TRUE(t.proxy.wait_log(DRAIN_BEGUN));
  EXPECT_TRUE(idle.closed_within(PROMPT_MS)) << "the idle kept-alive client stays";
  EXPECT_TRUE(silent.closed_within(PROMPT_MS)) << "the client that sent nothing stays";
  EXPECT_TRUE(pooled.closed_within(PROMPT_MS)) << "the pooled backend connection stays";
  EXPECT_TRUE(refuses_every_connection(t.proxy));

  for (size_t i = 1; i < PIECES; i++) {
    ASSERT_TRUE(t.bc.send(std::string_view(body).substr(i * PIECE, PIECE))) << "piece " << i;
    got += t.c.read_exact(PIECE);
  }
  EXPECT_TRUE(got == body) << "received " << got.size() << " of " << body.size() << " bytes, or others";
  EXPECT_TRUE(t.c.closed_within()) << "the connection stays after the reply";
  EXPECT_EQ(exit_within(t.proxy, WAIT_MS), 0);
  EXPECT_NE(t.proxy.attack_log().find(DRAIN_COMPLETE), std::string::npos) << t.proxy.attack_log();
}

INSTANTIATE_TEST_SUITE_P(Workers, DrainLoops,
                         ::testing::Values(DrainCase{"OneLoop", "workers 1"}, DrainCase{"TwoLoops", "workers 2"}),
                         [](const ::testing::TestParamInfo<DrainCase> &p) { return std::string(p.param.name); });

// A reply whose head is written after the drain began says that the
// connection closes, and it does; its backend connection is not kept.
TEST(Drain, ReplyHeadWrittenDuringTheDrainSaysClose) {
  Trio t({LONG_DRAIN});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_EQ(t.forward(get("/slow")).start_line, "GET /slow HTTP/1.1");
  ASSERT_EQ(kill(t.proxy.pid, SIGTERM), 0);
  ASSERT_TRUE(t.proxy.wait_log(DRAIN_BEGUN));
  const Reply r = t.answer(ok_reply("late"));
  EXPECT_EQ(r.body, "late");
  EXPECT_EQ(r.header("Connection"), "Close") << r.head;
  EXPECT_EQ(t.connection_as_said(r), "");
  EXPECT_TRUE(t.bc.closed_within()) << "the backend connection was kept";
  EXPECT_EQ(exit_within(t.proxy, WAIT_MS), 0);
}

// A request already read behind a reply that promised Keep-Alive before
// the drain began is answered, with Close; nothing is read after it.
TEST(Drain, PipelinedRequestBehindAKeptAliveReplyIsAnswered) {
  Trio t({LONG_DRAIN});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_EQ(t.forward(get("/a") + get("/b")).start_line, "GET /a HTTP/1.1");
  t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  const std::string head = t.c.read_until("\r\n\r\n");
  ASSERT_NE(head.find("Connection: Keep-Alive\r\n"), std::string::npos) << head;
  ASSERT_EQ(kill(t.proxy.pid, SIGTERM), 0);
  ASSERT_TRUE(t.proxy.wait_log(DRAIN_BEGUN));
  t.bc.send("aa");
  EXPECT_EQ(t.c.read_exact(2), "aa");
  ASSERT_EQ(next_request(t.be, t.bc).start_line, "GET /b HTTP/1.1");
  const Reply r = t.answer(ok_reply("bb"));
  EXPECT_EQ(r.body, "bb");
  EXPECT_EQ(t.connection_as_said(r), "");
  EXPECT_EQ(r.header("Connection"), "Close");
  EXPECT_EQ(exit_within(t.proxy, WAIT_MS), 0);
}

// An exchange that never ends is cut at the drain's deadline, and the
// process still exits 0, saying what it cut.
TEST(Drain, DeadlineCutsAStuckExchange) {
  Trio t({"timeout drain 1"});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_EQ(t.forward(get("/stuck")).start_line, "GET /stuck HTTP/1.1");
  const int64_t start = now_ms();
  ASSERT_EQ(kill(t.proxy.pid, SIGTERM), 0);
  EXPECT_EQ(exit_within(t.proxy, WAIT_MS), 0);
  const int64_t took = now_ms() - start;
  // Milliseconds on a monotonic clock: early by nothing, late by a pass.
  constexpr int64_t DRAIN_MS = 1000;
  EXPECT_GE(took, DRAIN_MS - PROMPT_MS / 10);
  EXPECT_LE(took, DRAIN_MS + PROMPT_MS);
  EXPECT_NE(t.proxy.attack_log().find("Stopped: drain cut 1 connections still open"), std::string::npos)
      << t.proxy.attack_log();
}

struct SignalsCase {
  const char *name;
  std::vector<int> signals;
  bool drained;  // the first one began a drain
};

class DrainSignals : public ::testing::TestWithParam<SignalsCase> {};

// Stopping at once, as before there was a drain: the exchange in flight is
// cut and the process exits 0 without waiting for it.
TEST_P(DrainSignals, StopAtOnce) {
  const SignalsCase &k = GetParam();
  Trio t({LONG_DRAIN});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_EQ(t.forward(get("/stuck")).start_line, "GET /stuck HTTP/1.1");
  for (size_t i = 0; i < k.signals.size(); i++) {
    ASSERT_EQ(kill(t.proxy.pid, k.signals[i]), 0);
    if (i == 0 && k.drained) {
      ASSERT_TRUE(t.proxy.wait_log(DRAIN_BEGUN));
    }
  }
  EXPECT_EQ(exit_within(t.proxy, PROMPT_MS), 0);
  const std::string log = t.proxy.attack_log();
  if (k.drained)
    EXPECT_NE(log.find("Stopped: drain cut 1 connections still open"), std::string::npos) << log;
  else
    EXPECT_EQ(log.find("Stopp"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainSignals,
                         ::testing::Values(SignalsCase{"TermTwice", {SIGTERM, SIGTERM}, true},
                                           SignalsCase{"TermThenInt", {SIGTERM, SIGINT}, true},
                                           SignalsCase{"IntAlone", {SIGINT}, false}),
                         [](const ::testing::TestParamInfo<SignalsCase> &p) { return std::string(p.param.name); });

}  // namespace
