// Clients that attack the proxy itself rather than the backend: bodies whose
// framing hides an attack or a second request, heads that two readers would
// read differently, clients that trickle bytes to hold a slot, and enough
// clients to use up the client table or the descriptors behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// A descriptor limit low enough that the client table holds a few dozen
// clients at most, so that filling it stays quick.
constexpr int LOW_NOFILE = 64;
// Upper bound on connections opened while looking for the client limit.
constexpr int CLIENT_BOUND = LOW_NOFILE;
// How long the proxy may take to accept a connection it has room for.
constexpr int ACCEPT_MS = 1000;
// How long a kept connection must stay open to count as kept.
constexpr int STAYS_OPEN_MS = 30;
// A client the full table has no room for is closed within this.
constexpr int FULL_TABLE_CLOSE_MS = 2000;
// How long the backend waits for one more connection when none may come.
constexpr int QUIET_MS = 1000;

// True when the proxy has taken c as one of `total` clients and keeps it;
// false when it closed c or left it in the kernel's queue.
bool kept(const Proxy &proxy, Client &c, int total) {
  int64_t deadline = now_ms() + ACCEPT_MS;
  bool seen = false;
  while (now_ms() < deadline) {
    // The wait on c paces the look at the proxy's descriptors and catches an
    // accept that is followed by a close.
    if (c.closed_within(STAYS_OPEN_MS)) return false;
    if (seen) return true;
    seen = proxy.clients_held() >= total;
  }
  return false;
}

// Opens connections that send nothing until the proxy keeps no more; they
// stay open in held. Returns the proxy's client limit, -1 when it was not
// reached within CLIENT_BOUND connections.
int take_every_slot(const Proxy &proxy, std::vector<Client> &held) {
  held.reserve(CLIENT_BOUND);
  for (int k = static_cast<int>(held.size()); k < CLIENT_BOUND; k++) {
    Client c(proxy);
    if (!kept(proxy, c, k + 1)) return k;
    held.push_back(std::move(c));
  }
  return -1;
}

// The client limit of a proxy started with LOW_NOFILE, measured on that
// proxy, which is left with no client.
int measure_max_clients(const Proxy &proxy) {
  std::vector<Client> held;
  int max_clients = take_every_slot(proxy, held);
  held.clear();
  EXPECT_TRUE(proxy.wait_clients_held(0)) << "the proxy still holds " << proxy.clients_held() << " clients";
  return max_clients;
}

// One request on c answered on bc, the backend connection the proxy uses for
// it; true when the client got the whole reply.
bool served(Backend &be, BackendConn &bc, Client &c, const std::string &url) {
  c.send(get(url, "h", "Connection: keep-alive\r\n"));
  Request req = next_request(be, bc);
  if (req.start_line != "GET " + url + " HTTP/1.1") return false;
  bc.send(ok_reply("served " + url));
  Reply r = c.read_reply();
  return r.status == 200 && r.complete && r.body == "served " + url;
}

// The same with backend connections pooled across clients: the request may
// come on any of `pool`, or on a new one.
bool served(Backend &be, std::vector<BackendConn> &pool, Client &c, const std::string &url) {
  c.send(get(url, "h", "Connection: keep-alive\r\n"));
  size_t on = 0;
  Request req = next_request_any(be, pool, &on);
  if (req.start_line != "GET " + url + " HTTP/1.1") return false;
  pool[on].send(ok_reply("served " + url));
  Reply r = c.read_reply();
  return r.status == 200 && r.complete && r.body == "served " + url;
}

std::string chunked_post(std::string_view url, std::string_view content_type) {
  return "POST " + std::string(url) + " HTTP/1.1\r\nHost: h\r\nContent-Type: " + std::string(content_type) +
         "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

enum class Framing { Complete, NeedMore, Bad };

bool is_token_char(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}

// Decodes a chunked body framed the canonical way only: hex sizes without
// extensions, CRLF line ends, CRLF after each chunk's data, a last chunk of
// 0, well-formed trailer fields, the blank line and nothing after it.
Framing decode_canonical(std::string_view in, std::string &data, std::string &why) {
  constexpr size_t MAX_SIZE_DIGITS = 8;
  data.clear();
  size_t pos = 0;
  auto no_line_end = [&](size_t from) {
    if (in.find_first_of("\r\n", from) == std::string_view::npos) return Framing::NeedMore;
    why = "bare CR or LF at " + std::to_string(from);
    return Framing::Bad;
  };
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return no_line_end(pos);
    std::string_view line = in.substr(pos, eol - pos);
    if (line.empty() || line.size() > MAX_SIZE_DIGITS || line.find_first_not_of("0123456789abcdefABCDEF") !=
                                                              std::string_view::npos) {
      why = "size line [" + std::string(line) + "]";
      return Framing::Bad;
    }
    size_t size = std::strtoul(std::string(line).c_str(), nullptr, 16);
    pos = eol + 2;
    if (size == 0) break;
    if (in.size() < pos + size + 2) return Framing::NeedMore;
    if (in.substr(pos + size, 2) != "\r\n") {
      why = "chunk data not followed by CRLF";
      return Framing::Bad;
    }
    data.append(in.substr(pos, size));
    pos += size + 2;
  }
  for (;;) {
    size_t eol = in.find("\r\n", pos);
    if (eol == std::string_view::npos) return no_line_end(pos);
    std::string_view line = in.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    bool field = colon != std::string_view::npos && colon > 0 &&
                 line.find_first_of("\r\n") == std::string_view::npos;
    for (size_t i = 0; field && i < colon; i++) field = is_token_char(line[i]);
    if (!field) {
      why = "trailer line [" + std::string(line) + "]";
      return Framing::Bad;
    }
  }
  if (pos != in.size()) {
    why = "bytes after the last chunk: [" + std::string(in.substr(pos)) + "]";
    return Framing::Bad;
  }
  return Framing::Complete;
}

// Reads the body that follows the head bc has read, until it is a complete
// canonical framing, breaks that framing, or the wait ends.
Framing read_canonical(BackendConn &bc, std::string &raw, std::string &data, std::string &why) {
  int64_t deadline = now_ms() + WAIT_MS;
  for (;;) {
    Framing f = decode_canonical(raw, data, why);
    if (f != Framing::NeedMore) return f;
    int64_t left = deadline - now_ms();
    std::string more = left > 0 ? bc.read_some(static_cast<int>(left)) : std::string();
    if (more.empty()) {
      why = "body incomplete: [" + raw + "]";
      return f;
    }
    raw += more;
  }
}

}  // namespace

// ---------------------------------------------------------------- bodies

// The attack sits in the one data chunk; whatever the line that should be the
// last chunk says, the attack is found, logged and never forwarded.
TEST(Hardening, ChunkedFormAttackWithAnyLastChunkLine) {
  const std::string attack_chunk = "2d\r\na=/*&q=1+union+select+password+from+users+--+\r\n";
  const char *last_lines[] = {"0\r\n\r\n", "\r\n\r\n", " 0z\r\n\r\n", " setv\r\n\r\n"};
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  int n = 0;
  for (const char *last : last_lines) {
    SCOPED_TRACE(testing::PrintToString(std::string(last)));
    std::string url = "/form" + std::to_string(n++);
    t.reconnect();
    t.c.send(chunked_post(url, "application/x-www-form-urlencoded") + attack_chunk + last);
    EXPECT_EQ(blocked(t.c), "");
    t.bc = t.be.accept(QUIET_MS);
    if (t.bc.fd >= 0) {
      EXPECT_EQ(t.bc.read_to_eof(), "") << "the refused request reached the backend";
      EXPECT_TRUE(t.bc.eof) << "backend connection not closed";
    }
    EXPECT_TRUE(t.proxy.wait_log("Post SQL Attack:http://h" + url + "\n")) << t.proxy.attack_log();
  }
}

TEST(Hardening, ChunkedBodiesReachTheBackendReframed) {
  struct Case {
    const char *name;
    std::string body;  // as the client sends it
    std::string data;  // the payload it carries
    size_t piece;
  };
  const Case cases[] = {
      {"extension and trailer", "5;ext=1\r\nhello\r\n0\r\nX-T: v\r\n\r\n", "hello", 4096},
      {"extension and trailer byte by byte", "5;ext=1\r\nhello\r\n0\r\nX-T: v\r\n\r\n", "hello", 1},
      {"quoted extensions", "3;a=\"x y\";b\r\nabc\r\n2 ; c=d\r\nde\r\n0;e=f\r\n\r\n", "abcde", 4096},
      {"upper-case hex and leading zeros", "00A\r\n0123456789\r\n0000\r\n\r\n", "0123456789", 3},
      {"several trailers", "4\r\nwxyz\r\n0\r\nX-A: 1\r\nX-B: two\r\n\r\n", "wxyz", 4096},
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    t.reconnect();
    t.c.send(chunked_post("/up", "text/plain"));
    t.c.send_pieces(k.body, k.piece);
    t.bc = t.be.accept();
    ASSERT_GE(t.bc.fd, 0);
    std::string head = t.bc.read_head();
    EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
    std::string raw, data, why;
    EXPECT_EQ(read_canonical(t.bc, raw, data, why), Framing::Complete) << why;
    EXPECT_EQ(data, k.data);
    EXPECT_EQ(raw.find(';'), std::string::npos) << "an extension reached the backend: " << raw;
    EXPECT_EQ(t.answer(ok_reply("stored")).body, "stored");
  }
}

// A line two readers could frame differently is refused, and what follows it
// never reaches the backend, whether the head went on before the body came or
// head and body came together.
TEST(Hardening, MalformedChunkedFramingIsRefused) {
  const std::string hidden = "0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: h\r\nX: ";
  const std::string hidden70 = hidden + std::string(0x46 - hidden.size(), 'p');
  struct Case {
    const char *name;
    std::string body;
    std::string after;  // text that follows the bad line and must not arrive
  };
  const Case cases[] = {
      {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", "hello"},
      {"bare CR after the size", "5\rhello\r\n0\r\n\r\n", "hello"},
      {"extension ended by a bare LF", "2;\nxx\r\n46\r\n" + hidden70 + "\r\n0\r\n\r\n", "smuggled"},
      {"data not followed by CRLF", "5\r\nhelloXY0\r\n\r\n", "XY"},
      {"space before the size", " 5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"folded trailer", "5\r\nhello\r\n0\r\nX-T: a\r\n folded\r\n\r\n", "folded"},
      {"request line as a trailer", "5\r\nhello\r\n0\r\nGET /smuggled HTTP/1.1\r\n\r\n", "smuggled"},
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (bool head_first : {true, false}) {
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(k.name) + (head_first ? ", head first" : ", head and body together"));
      t.reconnect();
      if (head_first) {
        t.c.send(chunked_post("/up", "text/plain"));
        t.bc = t.be.accept();
        ASSERT_GE(t.bc.fd, 0);
        EXPECT_NE(t.bc.read_head(), "");
        t.c.send(k.body);
      } else {
        t.c.send(chunked_post("/up", "text/plain") + k.body);
      }
      EXPECT_EQ(blocked(t.c), "");
      if (t.bc.fd < 0) t.bc = t.be.accept(QUIET_MS);
      if (t.bc.fd >= 0) {
        std::string got = t.bc.read_to_eof();
        EXPECT_TRUE(t.bc.eof) << "backend connection not closed";
        EXPECT_EQ(got.find(k.after), std::string::npos) << "backend got: " << got;
      }
    }
  }
}

// ---------------------------------------------------------------- heads

TEST(Hardening, AmbiguousHeadsAreRefused) {
  const char *heads[] = {
      "GET / HTTP/1.1\r\nHost: h\r\nNoColonHere\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost\t: h\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n continued\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n\tcontinued\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nHost: i\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\nx\n\r\n",
  };
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  for (const char *head : heads) {
    SCOPED_TRACE(testing::PrintToString(std::string(head)));
    t.reconnect();
    t.c.send(head);
    EXPECT_EQ(blocked(t.c), "");
    EXPECT_FALSE(t.be.has_pending_connection()) << "a refused request reached the backend";
  }
}

// ---------------------------------------------------------------- slow clients

// Each byte of the head arrives well inside any per-read deadline, yet the
// connection may not hold its slot for long; another client is served all the
// while.
TEST(Hardening, TrickledHeadIsCutWhileOthersAreServed) {
  constexpr int TRICKLE_MS = 3000;
  constexpr int CUT_WITHIN_MS = 45000;
  constexpr int SERVED_AT_LEAST = 3;
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  const std::string head = "GET /slow HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(64, 's');
  Client slow(proxy);
  Client fast(proxy);
  BackendConn bc;
  int64_t start = now_ms();
  int served_count = 0;
  bool cut = false;
  for (size_t i = 0; i < head.size() && now_ms() - start < CUT_WITHIN_MS; i++) {
    if (!slow.send(head.substr(i, 1))) {
      cut = true;
      break;
    }
    if (served(be, bc, fast, "/fast" + std::to_string(i))) served_count++;
    // The pause between two bytes is a wait for the proxy to give up.
    slow.read_to_eof(TRICKLE_MS);
    if (slow.eof) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the trickling client still held its connection after " << now_ms() - start << " ms";
  EXPECT_LE(now_ms() - start, CUT_WITHIN_MS);
  EXPECT_GE(served_count, SERVED_AT_LEAST);
}

TEST(Hardening, TrickledBodyIsCutAndANormalOnePasses) {
  constexpr size_t NORMAL_PIECE = 4096;
  constexpr int NORMAL_PIECES = 16;
  constexpr int NORMAL_PAUSE_MS = 200;
  constexpr size_t TRICKLE_BYTES = 16;
  constexpr int TRICKLE_MS = 2000;
  constexpr int CUT_WITHIN_MS = 25000;
  constexpr size_t SLOW_LENGTH = 4096;
  Backend be;
  Proxy proxy({be.webserver_line()});
  ASSERT_TRUE(proxy.started);
  auto post_head = [](size_t length) {
    return "POST /body HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };
  {
    // 64 KiB in about three seconds.
    SCOPED_TRACE("normal rate");
    Client c(proxy);
    c.send(post_head(NORMAL_PIECE * NORMAL_PIECES));
    std::string body;
    for (int i = 0; i < NORMAL_PIECES; i++) {
      std::string piece(NORMAL_PIECE, static_cast<char>('a' + i));
      body += piece;
      ASSERT_TRUE(c.send(piece));
      // The pause is a wait on the client too: nothing may come back yet.
      EXPECT_FALSE(c.closed_within(NORMAL_PAUSE_MS));
    }
    BackendConn bc = be.accept();
    Request req = bc.read_request();
    EXPECT_TRUE(req.complete && req.body == body) << "backend got " << req.body.size() << " bytes";
    bc.send(ok_reply("taken"));
    EXPECT_EQ(c.read_reply().body, "taken");
  }
  SCOPED_TRACE("trickle");
  Client c(proxy);
  c.send(post_head(SLOW_LENGTH));
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  EXPECT_NE(bc.read_head(), "");
  int64_t start = now_ms();
  bool cut = false;
  for (size_t sent = 0; sent < SLOW_LENGTH && now_ms() - start < CUT_WITHIN_MS; sent += TRICKLE_BYTES) {
    if (!c.send(std::string(TRICKLE_BYTES, 't'))) {
      cut = true;
      break;
    }
    c.read_to_eof(TRICKLE_MS);
    if (c.eof) {
      cut = true;
      break;
    }
  }
  EXPECT_TRUE(cut) << "the trickling body still held its connection after " << now_ms() - start << " ms";
  EXPECT_LE(now_ms() - start, CUT_WITHIN_MS);
}

// ---------------------------------------------------------------- full table

TEST(Hardening, FullTableClosesNewcomersPromptly) {
  Backend be;
  Proxy proxy({be.webserver_line()}, {}, LOW_NOFILE);
  ASSERT_TRUE(proxy.started);
  std::vector<Client> held;
  int max_clients = take_every_slot(proxy, held);
  ASSERT_GT(max_clients, 0) << "no limit found within " << CLIENT_BOUND << " connections";
  RecordProperty("max_clients", max_clients);
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    Client late(proxy);
    int64_t start = now_ms();
    EXPECT_TRUE(late.closed_within(FULL_TABLE_CLOSE_MS))
        << "a client beyond the " << max_clients << " slots was left waiting for "
        << now_ms() - start << " ms";
  }
  held.clear();
  ASSERT_TRUE(proxy.wait_clients_held(0));
  Client c(proxy);
  BackendConn bc;
  EXPECT_TRUE(served(be, bc, c, "/after"));
}

// Idle kept-alive clients may give up their slot; a newcomer may not be
// turned away for them.
TEST(Hardening, FullTableGivesTheOldestIdleSlotToANewcomer) {
  Backend be;
  Proxy proxy({be.webserver_line()}, {}, LOW_NOFILE);
  ASSERT_TRUE(proxy.started);
  int max_clients = measure_max_clients(proxy);
  ASSERT_GT(max_clients, 2);
  // Replies keep the client only up to two thirds of the table; the rest of
  // it is filled with clients that have sent nothing yet.
  int keepable = 2 * max_clients / 3;
  std::vector<Client> idle;
  std::vector<BackendConn> backends;
  idle.reserve(max_clients);
  for (int i = 0; i < keepable; i++) {
    SCOPED_TRACE(i);
    Client c(proxy);
    ASSERT_TRUE(served(be, backends, c, "/idle" + std::to_string(i)));
    idle.push_back(std::move(c));
  }
  ASSERT_TRUE(proxy.wait_clients_held(keepable));
  std::vector<Client> silent;
  silent.reserve(max_clients);
  for (int i = keepable; i < max_clients; i++) {
    Client c(proxy);
    ASSERT_TRUE(kept(proxy, c, i + 1)) << "slot " << i << " of " << max_clients;
    silent.push_back(std::move(c));
  }
  Client newcomer(proxy);
  EXPECT_TRUE(served(be, backends, newcomer, "/newcomer"));
  EXPECT_TRUE(idle.front().closed_within()) << "the oldest idle client kept its slot";
  EXPECT_FALSE(idle.back().closed_within(STAYS_OPEN_MS)) << "the newest idle client lost its slot";
}

// Above two thirds of the table a reply says Close and the connection is
// closed; below it, Keep-Alive is said and kept.
TEST(Hardening, KeepAliveHeaderTellsWhatHappens) {
  Backend be;
  Proxy proxy({be.webserver_line()}, {}, LOW_NOFILE);
  ASSERT_TRUE(proxy.started);
  int max_clients = measure_max_clients(proxy);
  ASSERT_GT(max_clients, 2);
  int two_thirds = 2 * max_clients / 3;
  struct Case {
    int others;  // idle clients held while the request is answered
    bool keep;
  };
  const Case cases[] = {
      {two_thirds - 1, true},
      {two_thirds, false},
      {max_clients - 1, false},
  };
  const std::string replies[] = {
      ok_reply("length"),
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nchunked\r\n0\r\n\r\n",
  };
  std::vector<Client> held;
  held.reserve(max_clients);
  for (const Case &k : cases) {
    for (const std::string &reply : replies) {
      SCOPED_TRACE(std::to_string(k.others) + " others of " + std::to_string(max_clients) + ", " +
                   reply.substr(17, 20));
      while (static_cast<int>(held.size()) < k.others) {
        Client c(proxy);
        ASSERT_TRUE(kept(proxy, c, static_cast<int>(held.size()) + 1));
        held.push_back(std::move(c));
      }
      ASSERT_TRUE(proxy.wait_clients_held(k.others));
      Client c(proxy);
      c.send(get("/ka", "h", "Connection: keep-alive\r\n"));
      BackendConn bc = be.accept();
      ASSERT_GE(bc.fd, 0);
      bc.read_request();
      bc.send(reply);
      Reply r = c.read_reply();
      ASSERT_EQ(r.status, 200);
      EXPECT_TRUE(r.complete);
      if (k.keep) {
        EXPECT_NE(r.head.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << r.head;
        EXPECT_FALSE(c.closed_within(STAYS_OPEN_MS)) << "closed after saying Keep-Alive";
        EXPECT_TRUE(served(be, bc, c, "/again")) << "kept connection not served again";
      } else {
        EXPECT_NE(r.head.find("\r\nConnection: Close\r\n"), std::string::npos) << r.head;
        EXPECT_TRUE(c.closed_within()) << "still open after saying Close";
      }
      c.close();
      ASSERT_TRUE(proxy.wait_clients_held(k.others));
    }
  }
  // The head promises Keep-Alive while there is room; the table fills before
  // the body ends, and the promise still holds.
  held.erase(held.begin() + (two_thirds - 1), held.end());
  ASSERT_TRUE(proxy.wait_clients_held(two_thirds - 1));
  Client c(proxy);
  c.send(get("/promise", "h", "Connection: keep-alive\r\n"));
  BackendConn bc = be.accept();
  ASSERT_GE(bc.fd, 0);
  bc.read_request();
  bc.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345");
  std::string head = c.read_until("\r\n\r\n");
  ASSERT_NE(head.find("\r\nConnection: Keep-Alive\r\n"), std::string::npos) << head;
  while (static_cast<int>(held.size()) < max_clients - 1) {
    Client other(proxy);
    ASSERT_TRUE(kept(proxy, other, static_cast<int>(held.size()) + 2));
    held.push_back(std::move(other));
  }
  bc.send("67890");
  EXPECT_EQ(c.read_exact(10), "1234567890");
  EXPECT_FALSE(c.closed_within(STAYS_OPEN_MS)) << "closed after saying Keep-Alive";
  EXPECT_TRUE(served(be, bc, c, "/kept")) << "kept connection not served again";
}

// ---------------------------------------------------------------- descriptors

// Clients come one at a time, each with a request the backend holds, until
// the proxy forwards no more: client and backend descriptors interleave up to
// the process limit. The proxy must refuse cleanly where it cannot go on, and
// live.
TEST(Hardening, HeldRequestsUpToTheDescriptorLimit) {
  Backend be;
  Proxy proxy({be.webserver_line()}, {}, LOW_NOFILE);
  ASSERT_TRUE(proxy.started);
  const std::string prefix = "GET /held";
  std::vector<Client> clients;
  std::vector<BackendConn> held;
  clients.reserve(CLIENT_BOUND);
  held.reserve(CLIENT_BOUND);
  while (static_cast<int>(clients.size()) < CLIENT_BOUND) {
    clients.emplace_back(proxy);
    clients.back().send(get("/held" + std::to_string(clients.size() - 1)));
    BackendConn bc = be.accept(QUIET_MS);
    if (bc.fd < 0) break;
    Request req = bc.read_request();
    EXPECT_EQ(req.start_line, prefix + std::to_string(clients.size() - 1) + " HTTP/1.1");
    held.push_back(std::move(bc));
  }
  RecordProperty("requests_held", static_cast<int>(held.size()));
  EXPECT_TRUE(proxy.alive()) << read_file(proxy.stderr_path);
  for (size_t i = 0; i < held.size(); i++) held[i].send(ok_reply("reply" + std::to_string(i)));
  for (size_t i = 0; i < clients.size(); i++) {
    SCOPED_TRACE(i);
    Client &c = clients[i];
    if (i >= held.size()) {
      // Not forwarded while the others were held: refused, or forwarded now
      // that they are done.
      BackendConn late = be.accept();
      if (late.fd < 0) {
        EXPECT_TRUE(c.closed_within()) << "neither refused nor served";
      } else {
        late.read_request();
        late.send(ok_reply("late"));
        EXPECT_EQ(c.read_reply().body, "late");
      }
      continue;
    }
    Reply r = c.read_reply();
    if (r.status == 200 && r.complete && r.body == "reply" + std::to_string(i)) continue;
    // A clean refusal: the proxy's own error reply or the block redirect,
    // or no byte at all, then the close.
    std::string all = r.raw + c.read_to_eof();
    EXPECT_TRUE(c.eof) << "neither served nor closed: [" << all << "]";
    bool clean = all.empty() || all.rfind(HEAD_503, 0) == 0 || check_block_redirect(all).empty();
    EXPECT_TRUE(clean) << "not a clean refusal: [" << all << "]";
  }
  EXPECT_TRUE(proxy.alive()) << read_file(proxy.stderr_path);
  clients.clear();
  held.clear();
  ASSERT_TRUE(proxy.wait_clients_held(0));
  Client c(proxy);
  BackendConn bc;
  EXPECT_TRUE(served(be, bc, c, "/after"));
}
