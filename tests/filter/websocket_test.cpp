/*
 * Feeds hand-built client frames to the WebSocket filter and checks its verdicts, the check it
 * reports, the log entries it leaves and the close frames it writes. The fixture keeps one parsed
 * upgrade request and one stream state across feeds, so a message can be spread over several
 * frames and several calls. Entries are queued by the filter, written to a temporary file on
 * demand and read back from where the last read stopped. A refusal sticks to the stream, so
 * independent streams need a restart between them. Config and the exception list are global and
 * are set afresh for each test.
 */
#include "filter/websocket.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/queue.h"
#include "conf/conf.h"
#include "filter/filter.h"
#include "filter/filter_testing.h"
#include "http/http.h"
#include "log/log.h"

namespace {

// The top bit of the first byte marks a message's last frame. The three bits below it, 0x40, 0x20
// and 0x10, are RSV1 to RSV3, which the tables set by hand.
constexpr uint8_t FIN = 0x80;
// Opcodes from 8 up are control frames, which may come between the fragments of a message. 0
// carries on the message that an earlier TEXT or BINARY frame without FIN began.
constexpr uint8_t TEXT = 1, BINARY = 2, CONTINUATION = 0, CLOSE = 8, PING = 9, PONG = 10;
constexpr uint8_t KEY[4] = {0x37, 0xfa, 0x21, 0x3d};

// SQL and XSS each trip only their own check. The exception tests depend on that: with one check
// off, its string has to pass the other.
constexpr char SQL[] = "1' or 1=1--";
constexpr char XSS[] = "<img src=x onerror=alert(1)>";

// One frame as a client sends it: `first` is FIN, RSV and opcode; masked
// with KEY unless told otherwise; the shortest length encoding unless
// `length_code` forces 126 or 127.
std::string frame(uint8_t first, const std::string &payload, bool masked = true, int length_code = 0) {
  std::string f(1, static_cast<char>(first));
  const uint8_t mask = masked ? 0x80 : 0;
  const uint64_t n = payload.size();
  // Below 126 the code is the length itself; 300 gives 126 with a 2-byte length, and 70000 gives
  // 127 with an 8-byte one. Forcing 127 on a short payload makes a longer encoding than needed,
  // which the filter is expected to read all the same.
  if (length_code == 0) length_code = n < 126 ? static_cast<int>(n) : n <= 0xFFFF ? 126 : 127;
  f += static_cast<char>(mask | length_code);
  const int bytes = length_code == 126 ? 2 : length_code == 127 ? 8 : 0;
  // Highest byte first: 300 is sent as 0x01 0x2C.
  for (int i = bytes - 1; i >= 0; i--) f += static_cast<char>(n >> (8 * i));
  if (masked) f.append(reinterpret_cast<const char *>(KEY), 4);
  // Payload byte i is XORed with key byte i % 4, so a leading '1' (0x31) goes out as 0x31 ^ 0x37 =
  // 0x06. The key starts again with each frame, also within a fragmented message.
  for (size_t i = 0; i < n; i++) f += static_cast<char>(masked ? payload[i] ^ KEY[i % 4] : payload[i]);
  return f;
}

std::string text(const std::string &payload) { return frame(FIN | TEXT, payload); }

class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char conf[] = "/tmp/brondell-ws-conf-XXXXXX";
    int fd = mkstemp(conf);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(config_init(conf), 0);
    unlink(conf);
  }

  void SetUp() override {
    // Config counts this limit in bytes, the default is in KB.
    Config.body_inspect_limit = CONFIG_DEFAULT_BODY_INSPECT_KB * 1024;
    Config.body_over_limit = config_over_limit::refuse;
    Config.filter_mode = config_filter_mode::block;
    Config.num_filter_exceptions = 0;
    bufferpool_init(&requestpool, 1024, 16);
    bufferpool_init(&filterpool, 1024, 16);
    char tmpl[] = "/tmp/brondell-ws-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    logpath = dir + "/attack.log";
    // JSON, because the tests look for fields such as "check" and "action" in the raw line.
    accesslog_open(&log, logpath.c_str(), {100 * 1048576, log_format::json});
    // The path matters: entries must show it as their url, and exceptions written for /chat must
    // cover it.
    const std::string head =
        "GET /chat/room HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    buffer *b = buffer_alloc(&requestpool);
    buffer_add(b, head.data(), static_cast<int>(head.size()));
    http_init_request(&r, b, &parse);
    ASSERT_EQ(http_parse_request(&r, &parse), http_parse_result::ok);
  }

  void TearDown() override {
    // The stream may still hold a text buffer from filterpool, so it is reset before that pool is
    // released.
    filter_websocket_reset(&ws);
    // Clears the global list for later tests. It works out the exemptions from r again, so it has
    // to run before the request is freed.
    set_exceptions({});
    http_free_request(&r);
    // SetUp can stop at a failed assertion before the log is open, and then there is nothing valid
    // to close or release.
    if (HasFatalFailure()) return;
    close(log.fd);
    queue_release(&log.entries);
    bufferpool_release(&log.bufpool);
    bufferpool_release(&filterpool);  // fatal when the text buffer was not given back
    bufferpool_release(&requestpool);
    // rmdir removes only an empty directory, so the log file goes first.
    unlink(logpath.c_str());
    rmdir(dir.c_str());
  }

  filter_ws_verdict feed(const std::string &bytes) {
    // The context is rebuilt for each call, but it points at fixture members, so `refused` and the
    // counters carry over from feed to feed just as ws does.
    const filter_context ctx{&filterpool, &log, &client, &refused, nullptr, detected};
    return filter_websocket_feed(&ws, bytes.data(), static_cast<int>(bytes.size()), &r, ctx, exempt);
  }

  // A fresh connection.
  void restart() {
    // The request is parsed once in SetUp and reused, so the attack left in it is cleared by hand.
    // The exemptions, the detection counters and any unread log entries are kept.
    filter_websocket_reset(&ws);
    r.attack = nullptr;
    r.attack_len = 0;
    refused = filter_check::none;
  }

  // The JSON entries written since the last call, one per line.
  std::vector<std::string> new_entries() {
    while (queue_length(&log.entries) > 0) EXPECT_TRUE(accesslog_write_next(&log));
    // The queue was drained above, so the file now holds all that was logged so far.
    std::ifstream in(logpath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    // If the file had 200 bytes at the last call and has 350 now, only the last 150 are split into
    // lines. With nothing new the offset equals the size, which substr accepts, and no entry is
    // returned. The file must not shrink, or substr throws.
    std::istringstream fresh(all.substr(log_seen));
    log_seen = all.size();
    std::vector<std::string> entries;
    for (std::string line; std::getline(fresh, line);) entries.push_back(line);
    return entries;
  }

  // The filter_exception lines, and what they give this request.
  void set_exceptions(std::initializer_list<std::string> lines) {
    filter_testing_set_exceptions(lines);
    // feed passes on this stored result and does not consult the list, so a change to the
    // exceptions takes effect only through this call.
    exempt = filter_exempt_of(&r, &filterpool);
  }

  bufferpool requestpool;
  bufferpool filterpool;
  accesslog log{};
  std::string dir, logpath;
  size_t log_seen = 0;
  http_request r{};
  http_parse parse{};
  filter_websocket ws{};
  filter_exempt exempt{0, 0};
  filter_check refused = filter_check::none;
  // The counter of a check is at its enum value minus one, so the array has room for values from 1
  // up to body_limit.
  uint64_t detected[static_cast<int>(filter_check::body_limit)] = {};
  sockaddr_in6 client = [] {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    // The IPv6 loopback address, ::1.
    a.sin6_addr.s6_addr[15] = 1;
    return a;
  }();
};

// "" when it passed, else the JSON check name of its one entry, or "bad" /
// "too_large" (which log nothing).
struct StreamCase {
  // A row whose `expected` starts with "WebSocket" must be refused with one entry naming that
  // check; any other row is compared with outcome() and must log nothing.
  const char *name;
  std::string bytes;
  std::string expected;
  std::string logged = "";  // a part of the logged text
};

std::string outcome(filter_ws_verdict v) {
  switch (v) {
    case filter_ws_verdict::pass:
      return "";
    case filter_ws_verdict::attack:
      // No row expects this word, so a clean or bad stream that is refused as an attack shows up
      // as a mismatch.
      return "attack";
    case filter_ws_verdict::bad:
      return "bad";
    case filter_ws_verdict::too_large:
      return "too_large";
  }
  return "?";
}

TEST_F(WebSocketTest, StreamsInOnePiece) {
  // 300 is over 125 and 70000 over 65535, so these two take the 16-bit and the 64-bit length.
  const std::string long_clean(300, 'a');
  const std::string huge_clean(70000, 'b');
  // Binary and control payloads carry attacks here to show they are not examined. The two rows in
  // progress never send FIN, so the text must be judged before its message ends. The frame with
  // the top length bit is written by hand: 0x81 is FIN and TEXT, 0x7f an unmasked 127, then eight
  // length bytes. Its size of 10 is given because the literal contains zero bytes.
  const StreamCase cases[] = {
      {"clean text", text("hello, O'Brien; 3<5 and <b>bold</b>"), ""},
      {"SQL", text(SQL), "WebSocket SQL Attack", "1=1--"},
      {"XSS", text(XSS), "WebSocket XSS Attack", "onerror=alert(1)"},
      {"unmasked SQL", frame(FIN | TEXT, SQL, false), "WebSocket SQL Attack", "1=1--"},
      {"binary with SQL", frame(FIN | BINARY, SQL), ""},
      {"ping, pong, close with SQL and XSS",
       frame(FIN | PING, SQL) + frame(FIN | PONG, XSS) + frame(FIN | CLOSE, "\x03\xe8" + std::string(SQL)),
       ""},
      {"fragmented binary with XSS",
       frame(BINARY, "<img src=x ") + frame(FIN | CONTINUATION, "onerror=alert(1)>"), ""},
      {"SQL over two fragments", frame(TEXT, "1' or ") + frame(FIN | CONTINUATION, "1=1--"),
       "WebSocket SQL Attack", "1' or 1=1--"},
      {"SQL over three fragments, a ping between",
       frame(TEXT, "1' o") + frame(FIN | PING, "hi") + frame(CONTINUATION, "r 1=") +
           frame(FIN | CONTINUATION, "1--"),
       "WebSocket SQL Attack", "1' or 1=1--"},
      {"XSS in a message still in progress", frame(TEXT, std::string(XSS) + " and"), "WebSocket XSS Attack"},
      {"SQL in a message still in progress",
       frame(TEXT, "1' or 1=1 union select password from users where '1'='1") + frame(CONTINUATION, "x"),
       "WebSocket SQL Attack"},
      {"clean fragments around a ping",
       frame(TEXT, "hello ") + frame(FIN | PING, SQL) + frame(FIN | CONTINUATION, "there"), ""},
      {"empty fragments", frame(TEXT, "") + frame(CONTINUATION, "") + frame(FIN | CONTINUATION, ""), ""},
      {"16-bit length", text(long_clean), ""},
      {"16-bit length, SQL at the end", text(long_clean + " " + SQL), "WebSocket SQL Attack"},
      {"64-bit length", text(huge_clean), ""},
      {"64-bit length, XSS at the end", text(huge_clean + " " + XSS), "WebSocket XSS Attack"},
      {"64-bit code for a short length", frame(FIN | TEXT, SQL, true, 127), "WebSocket SQL Attack"},
      {"clean message, then an attack", text("good morning") + text(SQL), "WebSocket SQL Attack", "1=1--"},
      {"RSV1 (compressed)", frame(FIN | 0x40 | TEXT, "abc"), "bad"},
      {"RSV2", frame(FIN | 0x20 | BINARY, "abc"), "bad"},
      {"RSV3 on a continuation", frame(TEXT, "a") + frame(FIN | 0x10 | CONTINUATION, "b"), "bad"},
      {"opcode 3", frame(FIN | 3, "abc"), "bad"},
      {"opcode 11", frame(FIN | 11, "abc"), "bad"},
      {"ping over 125 bytes", frame(FIN | PING, std::string(126, 'p')), "bad"},
      {"fragmented ping", frame(PING, "p"), "bad"},
      {"continuation with no message", frame(FIN | CONTINUATION, "abc"), "bad"},
      {"text inside a text message", frame(TEXT, "a") + frame(FIN | TEXT, "b"), "bad"},
      {"binary inside a text message", frame(TEXT, "a") + frame(FIN | BINARY, "b"), "bad"},
      {"64-bit length with its top bit", std::string("\x81\x7f\x80\0\0\0\0\0\0\x01", 10), "bad"},
      {"bad frame after an attack message", text(SQL) + frame(FIN | 3, ""), "WebSocket SQL Attack"},
  };
  for (const StreamCase &c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const filter_ws_verdict v = feed(c.bytes);
    // Read before the extra feed below, so if that feed logged anything, the entry would turn up
    // in the next row's list and break its count.
    std::vector<std::string> entries = new_entries();
    if (c.expected.starts_with("WebSocket")) {
      EXPECT_EQ(v, filter_ws_verdict::attack);
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_NE(entries[0].find("\"check\":\"" + c.expected + "\""), std::string::npos) << entries[0];
      EXPECT_NE(entries[0].find("\"url\":\"/chat/room\""), std::string::npos) << entries[0];
      EXPECT_NE(entries[0].find("\"action\":\"blocked\""), std::string::npos) << entries[0];
      EXPECT_NE(entries[0].find(c.logged), std::string::npos) << entries[0];
      EXPECT_EQ(refused, c.expected == "WebSocket SQL Attack" ? filter_check::websocket_sql
                                                              : filter_check::websocket_xss);
      // Refused for good: the next piece is refused as well.
      EXPECT_EQ(feed(text("hello")), filter_ws_verdict::attack);
    } else {
      EXPECT_EQ(outcome(v), c.expected);
      // The streamed text is evaluated only when the check fails, that is, when there is an entry
      // to show.
      EXPECT_TRUE(entries.empty()) << entries[0];
      if (c.expected == "bad") {
        // Broken framing is reported as malformed, without an entry, and it also sticks to the
        // stream.
        EXPECT_EQ(refused, filter_check::malformed);
        EXPECT_EQ(feed(text("hello")), filter_ws_verdict::bad);
      }
    }
  }
}

// The attack is refused at the latest on the feed that holds the message's
// last byte, wherever the stream is cut into two feeds or into single bytes;
// a clean stream passes at every cut.
TEST_F(WebSocketTest, SplitAnywhere) {
  struct Case {
    const char *name;
    std::string message;  // the last byte of the first message ends here
    std::string after;    // what follows in the stream
    bool attack;
  };
  const Case cases[] = {
      {"SQL in one frame", text(SQL), frame(FIN | BINARY, "tail"), true},
      {"XSS over two fragments", frame(TEXT, "<img src=x one") + frame(FIN | CONTINUATION, "rror=alert(1)>"),
       text("next"), true},
      {"SQL over fragments with a ping",
       frame(TEXT, "x' union ") + frame(FIN | PING, "p") +
           frame(FIN | CONTINUATION, "select password from users--"),
       "", true},
      {"long clean, 16-bit fragments and a ping",
       frame(TEXT, std::string(200, 'c') + " it's") + frame(FIN | PING, SQL) +
           frame(FIN | CONTINUATION, " fine, 3 < 5 " + std::string(150, 'd')),
       text("bye"), false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string all = c.message + c.after;
    // Both ends are included, so one of the two feeds is empty at cut 0 and at the last cut; an
    // empty feed must leave the verdict to the other one.
    for (size_t cut = 0; cut <= all.size(); cut++) {
      SCOPED_TRACE(cut);
      restart();
      const filter_ws_verdict first = feed(all.substr(0, cut));
      // A refused stream is not fed again; its verdict stands for the second feed too.
      const filter_ws_verdict second = first == filter_ws_verdict::pass ? feed(all.substr(cut)) : first;
      if (!c.attack) {
        EXPECT_EQ(first, filter_ws_verdict::pass);
        EXPECT_EQ(second, filter_ws_verdict::pass);
        continue;
      }
      // The SQL frame is 2 + 4 + 11 = 17 bytes, so from cut 17 on the first feed holds the whole
      // message and must refuse by itself. At earlier cuts either feed may do it.
      if (cut >= c.message.size()) {
        EXPECT_EQ(first, filter_ws_verdict::attack);
      }
      EXPECT_EQ(second, filter_ws_verdict::attack);
      // Also takes the entry out, so the next cut starts its count from none.
      EXPECT_EQ(new_entries().size(), 1u);
    }
    restart();
    // The full size stands for "not refused" and keeps the loop going; the first refusal replaces
    // it with the offset of the byte that caused it.
    size_t refused_at = all.size();
    for (size_t i = 0; i < all.size() && refused_at == all.size(); i++)
      if (feed(all.substr(i, 1)) != filter_ws_verdict::pass) refused_at = i;
    if (c.attack) {
      EXPECT_LT(refused_at, c.message.size());
      EXPECT_EQ(new_entries().size(), 1u);
    } else {
      EXPECT_EQ(refused_at, all.size());
    }
  }
  // The clean case does not read the log at its cuts. It comes last in the table, so an entry it
  // wrongly made would appear here.
  EXPECT_TRUE(new_entries().empty());
}

TEST_F(WebSocketTest, DetectModeLogsCountsAndPasses) {
  Config.filter_mode = config_filter_mode::detect;
  // The SQL is complete in the second fragment, before FIN, and is logged at that point. The next
  // feed continues the same message and must not log it again.
  EXPECT_EQ(feed(frame(TEXT, "1' or ") + frame(CONTINUATION, "1=1--")), filter_ws_verdict::pass);
  EXPECT_EQ(feed(frame(FIN | CONTINUATION, " and more")), filter_ws_verdict::pass);
  EXPECT_EQ(feed(text(XSS)), filter_ws_verdict::pass);
  // Nothing is refused in detect mode, so no attack is left on the request even though entries are
  // written.
  EXPECT_EQ(r.attack, nullptr);
  const std::vector<std::string> entries = new_entries();
  ASSERT_EQ(entries.size(), 2u);  // each message once
  EXPECT_NE(entries[0].find("\"check\":\"WebSocket SQL Attack\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("\"action\":\"detected\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[1].find("\"check\":\"WebSocket XSS Attack\""), std::string::npos) << entries[1];
  EXPECT_EQ(detected[static_cast<int>(filter_check::websocket_sql) - 1], 1u);
  EXPECT_EQ(detected[static_cast<int>(filter_check::websocket_xss) - 1], 1u);
  EXPECT_EQ(refused, filter_check::none);
  // Framing still refuses.
  EXPECT_EQ(feed(frame(FIN | 0x40 | TEXT, "a")), filter_ws_verdict::bad);
}

TEST_F(WebSocketTest, ExceptionSkipsItsCheckOnly) {
  // An exception names a path and a check; /chat also covers what lies below it, such as this
  // request's /chat/room.
  set_exceptions({"/chat websocket_sql"});
  EXPECT_EQ(feed(text(SQL)), filter_ws_verdict::pass);
  EXPECT_EQ(feed(text(XSS)), filter_ws_verdict::attack);
  std::vector<std::string> entries = new_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("WebSocket XSS Attack"), std::string::npos) << entries[0];

  restart();
  // The second line is for another path, so the SQL check stays on here. The XSS message passes
  // first, and the one entry must therefore be for SQL.
  set_exceptions({"/chat websocket_xss", "/other websocket_sql"});
  EXPECT_EQ(feed(text(XSS) + text(SQL)), filter_ws_verdict::attack);
  entries = new_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("WebSocket SQL Attack"), std::string::npos) << entries[0];
  // framing is still read with both checks off
  restart();
  // This turns off both content checks, yet a continuation with no message open is still refused.
  set_exceptions({"/chat all"});
  EXPECT_EQ(feed(text(SQL) + text(XSS)), filter_ws_verdict::pass);
  EXPECT_EQ(feed(frame(FIN | CONTINUATION, "x")), filter_ws_verdict::bad);
  EXPECT_TRUE(new_entries().empty());
}

TEST_F(WebSocketTest, MessageOverTheLimit) {
  constexpr int LIMIT = 1024;
  Config.body_inspect_limit = LIMIT;
  // 1004 bytes, which leaves room for 20 more in the same message.
  const std::string head(LIMIT - 20, 'a');
  // refuse: a frame that would take the message past the limit is refused
  // as soon as its header is read, without an entry.
  EXPECT_EQ(feed(text(std::string(LIMIT, 'a'))), filter_ws_verdict::pass);
  // The cut applies to the second frame only and leaves its 6 header bytes and 2 of its 40 payload
  // bytes. 1004 + 40 is over 1024, so the announced length alone is enough to refuse.
  EXPECT_EQ(feed(frame(TEXT, head) + frame(FIN | CONTINUATION, std::string(40, 'b')).substr(0, 8)),
            filter_ws_verdict::too_large);
  EXPECT_EQ(refused, filter_check::body_limit);
  EXPECT_EQ(feed(text("x")), filter_ws_verdict::too_large);
  restart();
  // Four times the limit, but binary, so the limit does not apply.
  EXPECT_EQ(feed(frame(FIN | BINARY, std::string(4 * LIMIT, 'z'))), filter_ws_verdict::pass);

  // pass: the first LIMIT bytes are examined, the rest is not.
  Config.body_over_limit = config_over_limit::pass;
  restart();
  EXPECT_EQ(feed(text(std::string(2 * LIMIT, 'a') + " " + SQL)), filter_ws_verdict::pass);
  // Of the second fragment only the first 20 bytes fit; its SQL starts at offset 1054. The message
  // stays open, so the XSS in the next feed is past the limit as well.
  EXPECT_EQ(feed(frame(TEXT, head) + frame(CONTINUATION, std::string(50, 'b') + SQL)),
            filter_ws_verdict::pass);
  EXPECT_EQ(feed(frame(FIN | CONTINUATION, XSS)), filter_ws_verdict::pass);
  EXPECT_TRUE(new_entries().empty());
  // The SQL ends at 984 + 1 + 11 = 996, inside the limit, so it is refused although the trailing
  // spaces take the message over. The count starts again with each message: the ones before this
  // ran past the limit on the same stream.
  EXPECT_EQ(feed(text(std::string(LIMIT - 40, 'a') + " " + SQL + std::string(LIMIT, ' '))),
            filter_ws_verdict::attack);
  EXPECT_EQ(new_entries().size(), 1u);
}

TEST_F(WebSocketTest, CloseFrame) {
  char out[8];
  ASSERT_EQ(filter_websocket_close_frame(FILTER_WS_CLOSE_POLICY, out, sizeof out), 4);
  // 0x88 is FIN with the close opcode, 0x02 an unmasked length of two, and 0x03f0 the status 1008,
  // high byte first. The protocol error below is 0x03ea, 1002.
  EXPECT_EQ(std::string(out, 4), std::string("\x88\x02\x03\xf0", 4));
  ASSERT_EQ(filter_websocket_close_frame(FILTER_WS_CLOSE_PROTOCOL, out, sizeof out), 4);
  EXPECT_EQ(std::string(out, 4), std::string("\x88\x02\x03\xea", 4));
  // The frame needs 4 bytes, so with room for 3 the result is 0 instead of a length.
  EXPECT_EQ(filter_websocket_close_frame(FILTER_WS_CLOSE_TOO_BIG, out, 3), 0);
}

}  // namespace
