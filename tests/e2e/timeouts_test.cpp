// The waits `timeout KIND SECONDS` sets: each one, configured short, cuts
// where it is configured, well before its default would.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// The engine's clock counts whole seconds, so a wait of T seconds ends
// between T - 1 and T + 1 seconds after it began, plus the pass that
// notices it and a loaded machine's delay.
constexpr int64_t EARLY_MS = 1000;
constexpr int64_t LATE_MS = 2000;
// Every default is 10 seconds or more: a cut within this is the configured
// wait's.
constexpr int LIMIT_MS = 6000;
// The pause between two trickled pieces, well inside any wait.
constexpr int TRICKLE_MS = 250;

// Milliseconds from the start of the wait to the proxy's cut; -1 when the
// scenario went wrong before the wait or no cut came within LIMIT_MS.
using Scenario = int64_t (*)(Trio &t);

// How long until c is closed, sending `piece` every TRICKLE_MS meanwhile
// (nothing when empty); -1 when it stays open past LIMIT_MS.
int64_t cut_after(Client &c, const std::string &piece, int64_t start) {
  while (now_ms() - start < LIMIT_MS) {
    if (!piece.empty() && !c.send(piece)) return now_ms() - start;
    c.read_to_eof(TRICKLE_MS);
    if (c.eof || c.error) return now_ms() - start;
  }
  return -1;
}

// The backend takes the request and sends nothing: the client gets 503.
int64_t silent_backend(Trio &t) {
  if (t.forward(get("/silent", "h")).start_line.empty()) return -1;
  const int64_t start = now_ms();
  const Reply r = t.c.read_reply(BodyRule::Auto, LIMIT_MS);
  return r.status == 503 ? now_ms() - start : -1;
}

// The backend sends a head and part of the body, then stalls: the client's
// connection ends with the reply unfinished.
int64_t stalled_reply_body(Trio &t) {
  if (t.forward(get("/stall", "h")).start_line.empty()) return -1;
  t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  const int64_t start = now_ms();
  if (t.c.read_until("abc").empty()) return -1;
  return cut_after(t.c, "", start);
}

// The head arrives a byte at a time and never ends.
int64_t trickled_head(Trio &t) {
  const int64_t start = now_ms();
  return cut_after(t.c, "G", start);
}

// A kept-alive client says nothing after its first exchange.
int64_t idle_client(Trio &t) {
  const Reply r = t.exchange(get("/first", "h", "Connection: keep-alive\r\n"), ok_reply("first"));
  if (r.body != "first") return -1;
  const int64_t start = now_ms();
  return cut_after(t.c, "", start);
}

// The body comes far below the floor of 1024 bytes per window.
int64_t trickled_body(Trio &t) {
  t.c.send(
      "POST /body HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\nContent-Length: "
      "4096\r\n\r\n");
  t.bc = t.be.accept();
  if (t.bc.read_head().empty()) return -1;
  const int64_t start = now_ms();
  return cut_after(t.c, std::string(16, 't'), start);
}

// The client reads nothing of a reply far larger than any buffer between
// them, under a floor no window can meet: its write is cut, and the
// backend's connection with it.
int64_t deaf_client(Trio &t) {
  constexpr size_t BLOCK = 1 << 20;
  if (t.forward(get("/huge", "h")).start_line.empty()) return -1;
  t.bc.send("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
  const int64_t start = now_ms();
  const std::string block(BLOCK, 'x');
  while (now_ms() - start < LIMIT_MS) {
    if (!t.bc.send(block) && (t.bc.last_errno == EPIPE || t.bc.last_errno == ECONNRESET))
      return now_ms() - start;
  }
  return -1;
}

struct Case {
  const char *name;
  std::vector<std::string> directives;
  int seconds;  // the configured wait
  Scenario scenario;
};

const Case CASES[] = {
    {"BackendReplyHead", {"timeout backend 2"}, 2, silent_backend},
    {"BackendReplyBody", {"timeout backend 2"}, 2, stalled_reply_body},
    {"Head", {"timeout head 2"}, 2, trickled_head},
    {"Keepalive", {"timeout keepalive 2"}, 2, idle_client},
    {"Body", {"timeout body 2"}, 2, trickled_body},
    {"Send", {"timeout send 2", "send_min_rate 10000000", "reply_buffer 64"}, 2, deaf_client},
};

// The case's name in test names and messages.
void PrintTo(const Case &k, std::ostream *os) { *os << k.name; }

class TimeoutCut : public ::testing::TestWithParam<Case> {};

TEST_P(TimeoutCut, WhereConfigured) {
  const Case &k = GetParam();
  Trio t(k.directives);
  ASSERT_TRUE(t.proxy.started);
  const int64_t ms = k.scenario(t);
  ASSERT_GE(ms, 0) << "no cut within " << LIMIT_MS << " ms";
  EXPECT_GE(ms, k.seconds * 1000 - EARLY_MS);
  EXPECT_LE(ms, k.seconds * 1000 + LATE_MS);
  EXPECT_TRUE(t.proxy.alive());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TimeoutCut, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case> &p) { return std::string(p.param.name); });

// A long poll: the backend answers after a pause inside its configured wait,
// and the reply gets through.
TEST(Timeouts, SlowBackendWithinItsWaitIsServed) {
  constexpr int THINK_MS = 3000;
  Trio t({"timeout backend 5"});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_FALSE(t.forward(get("/poll", "h")).start_line.empty());
  // The pause is a wait on the client: nothing may come back meanwhile.
  EXPECT_TRUE(t.c.read_some(THINK_MS).empty());
  const Reply r = t.answer(ok_reply("news"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "news");
}

// A long poll past the 40 seconds the backend wait used to be fixed at.
TEST(Timeouts, LongPollPastTheOldFixedWait) {
  constexpr int THINK_MS = 42000;
  Trio t({"timeout backend 60"});
  ASSERT_TRUE(t.proxy.started);
  ASSERT_FALSE(t.forward(get("/poll", "h")).start_line.empty());
  EXPECT_TRUE(t.c.read_some(THINK_MS).empty());
  const Reply r = t.answer(ok_reply("at last"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "at last");
}

}  // namespace
