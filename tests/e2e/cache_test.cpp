// The reply cache seen from outside: which exchanges are stored, how a hit
// is answered (whole, as a byte range, compressed) without the backend, how
// a fresh copy ages a stale one, eviction under a small budget, and the
// status page that lists what is stored.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

constexpr const char *CACHE_ON = "enable_caching yes";
constexpr const char *CACHE_MEMORY = "cache_memory 16";
constexpr const char *COMPRESSION_ON = "enable_compression yes";
constexpr const char *ACCEPT_GZIP = "Accept-Encoding: gzip\r\n";
constexpr time_t DAY = 24 * 3600;
constexpr time_t YEAR = 365 * DAY;
// Bodies are stored in pieces of this many bytes.
constexpr size_t PIECE = 16384;
// A body of three pieces and a part of a fourth.
constexpr size_t BODY_SIZE = 50000;
// Bytes of an unexpected stream shown in a failure.
constexpr size_t SHOWN = 300;
constexpr const char *REMOTE = "198.18.0.2";
constexpr const char *OTHER_CLIENT = "198.18.0.3";

std::string http_date(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

// One instant for every Last-Modified of the run, so that two replies built
// at different seconds still name the same version.
const time_t STARTED = time(nullptr);

// Date now and Last-Modified `age` earlier: storable for half that age,
// capped by cache_expires.
std::string dated(time_t age = YEAR) {
  return "Date: " + http_date(time(nullptr)) + "\r\nLast-Modified: " + http_date(STARTED - age) + "\r\n";
}

std::string storable(std::string_view body, std::string_view extra = {}) {
  return ok_reply(body, dated() + std::string(extra));
}

// Bytes that do not repeat with the piece size, so a range taken from the
// wrong piece shows.
std::string pattern(size_t n, unsigned seed = 0) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>('a' + (i * 131 + i / 977 + seed) % 26);
  return s;
}

std::string lower(std::string s) {
  for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// What the backend answers a request that should not have reached it, so
// that the test goes on without waiting for a reply that never comes.
const std::string NOT_FROM_THE_CACHE = ok_reply("not from the cache");

struct Outcome {
  Reply reply;
  bool reached_backend = false;
  Request forwarded;  // what the backend got, when it got something
  std::string after;  // bytes that had already come after the reply
};

enum class Mode { Backends, Direct };

std::vector<std::string> site_config(const Backend &be, Mode mode, std::vector<std::string> extra) {
  std::vector<std::string> lines = {CACHE_ON, CACHE_MEMORY};
  if (mode == Mode::Backends) lines.push_back(be.webserver_line());
  lines.insert(lines.end(), extra.begin(), extra.end());
  return lines;
}

// A caching proxy in front of one scripted backend, asked over one kept
// client connection (a new one once the proxy has closed it). Asking again
// on the kept connection orders the next request after the end of the
// previous reply, so its cache entry is settled by then.
struct Site {
  Backend be;
  Proxy proxy;
  std::optional<Client> client;
  BackendConn bc;
  // A hit's connection is given up unless the test checks what follows on
  // it, so that a fault there does not spread to checks of other behaviour.
  bool reuse_after_hit = false;

  explicit Site(std::vector<std::string> extra = {}, Mode mode = Mode::Backends,
                const char *host = "127.0.0.1", int port = 0)
      : be(host, port), proxy(site_config(be, mode, std::move(extra))) {}

  // Sends request; if the proxy forwards it, the backend answers with
  // `answer`. Whichever the proxy does first (forward or reply) decides.
  Outcome ask(const std::string &request, const std::string &answer = NOT_FROM_THE_CACHE) {
    Outcome out;
    if (!client || client->fd < 0 || client->eof) {
      client.emplace(proxy);
      bc = BackendConn();
    }
    client->send(request);
    const int64_t deadline = now_ms() + WAIT_MS;
    for (;;) {
      pollfd p[3] = {{client->fd, POLLIN, 0}, {be.listenfd, POLLIN, 0}, {bc.fd, POLLIN, 0}};
      const int64_t left = deadline - now_ms();
      if (left <= 0 || poll(p, 3, static_cast<int>(left)) <= 0 || p[0].revents) break;
      if (p[1].revents & POLLIN) bc = be.accept(0);
      out.forwarded = bc.read_request();
      if (out.forwarded.head.empty()) {  // the kept backend connection was closed
        bc = BackendConn();
        continue;
      }
      out.reached_backend = true;
      bc.send(answer);
      break;
    }
    out.reply = client->read_reply();
    out.after = client->pending;
    // A reply that closes has settled its entry once the close is seen.
    if (lower(out.reply.header("Connection")) == "close") client->closed_within();
    out.reached_backend = out.reached_backend || backend_asked();
    if (!out.reached_backend && !reuse_after_hit) client.reset();
    return out;
  }

  // A request is waiting at the backend right now.
  bool backend_asked() {
    if (be.has_pending_connection()) return true;
    if (bc.fd < 0) return false;
    pollfd p{bc.fd, POLLIN, 0};
    char ch;
    return poll(&p, 1, 0) > 0 && recv(bc.fd, &ch, 1, MSG_PEEK) > 0;
  }

  // The status page's list of keys, or what came instead.
  std::string status_page() {
    Client c(proxy);
    c.send(get("/cache_status", "127.0.0.1"));
    std::string all = c.read_to_eof();
    if (!c.eof || all.rfind(HEAD_STATUS_PAGE, 0) != 0) return "not the status page: [" + all + "]";
    return all.substr(HEAD_STATUS_PAGE.size());
  }
};

}  // namespace

TEST(Cache, HitIsServedWithoutTheBackend) {
  Site site;
  ASSERT_TRUE(site.proxy.started);
  site.reuse_after_hit = true;
  for (size_t size : {size_t{1}, size_t{5000}, BODY_SIZE}) {
    SCOPED_TRACE("body of " + std::to_string(size) + " bytes");
    site.client.reset();
    const std::string url = "/page" + std::to_string(size);
    const std::string body = pattern(size, static_cast<unsigned>(size));
    const std::string stored =
        storable(body, "Content-Type: text/plain\r\nSet-Cookie: id=42\r\nX-Own: kept\r\n");
    Outcome first = site.ask(get(url), stored);
    ASSERT_TRUE(first.reached_backend);
    EXPECT_EQ(first.reply.body, body);
    EXPECT_EQ(first.reply.header("Set-Cookie"), "id=42");

    // Twice from the cache on the same connection: the first hit's length
    // framed it exactly, or the second would not parse.
    for (int round = 0; round < 2; round++) {
      Outcome hit = site.ask(get(url));
      EXPECT_FALSE(hit.reached_backend) << "round " << round;
      const Reply &r = hit.reply;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("X-Cache"), "HIT");
      EXPECT_EQ(r.header("Content-Length"), std::to_string(size));
      EXPECT_TRUE(r.complete);
      EXPECT_TRUE(r.body == body) << "the stored body differs";
      EXPECT_FALSE(r.has_header("Set-Cookie")) << "a stored cookie was replayed";
      EXPECT_EQ(r.header("X-Own"), "kept");
      EXPECT_EQ(r.header("Connection"), "Keep-Alive");
      EXPECT_TRUE(hit.after.empty()) << "bytes after the announced length: " << hit.after.substr(0, SHOWN);
    }
  }
  // The same page asked without "www." shares the entry.
  EXPECT_FALSE(site.ask(get("/page5000", "example.com")).reached_backend);
}

TEST(Cache, RangeHitsSendExactlyTheAskedBytes) {
  struct Case {
    const char *range;
    size_t first, last;  // the bytes expected, both included
  };
  constexpr size_t END = BODY_SIZE - 1;
  const Case cases[] = {
      {"bytes=100-199", 100, 199},
      {"bytes=1-1", 1, 1},
      {"bytes=16284-16383", PIECE - 100, PIECE - 1},  // ends where a piece ends
      {"bytes=16384-16483", PIECE, PIECE + 99},       // starts where one begins
      {"bytes=16383-16384", PIECE - 1, PIECE},
      {"bytes=1000-40000", 1000, 40000},  // across three pieces
      {"bytes=49990-60000", 49990, END},  // cut at the end of the body
      {"bytes=40000-", 40000, END},
      {"bytes=0-", 0, END},
      {"bytes=49999-49999", END, END},
  };
  const std::string body = pattern(BODY_SIZE);
  const std::string total = "/" + std::to_string(BODY_SIZE);
  Site site;
  ASSERT_TRUE(site.proxy.started);
  ASSERT_TRUE(site.ask(get("/big"), storable(body)).reached_backend);
  for (const Case &k : cases) {
    SCOPED_TRACE(k.range);
    Outcome hit = site.ask(get("/big", "www.example.com", "Range: " + std::string(k.range) + "\r\n"));
    EXPECT_FALSE(hit.reached_backend);
    const Reply &r = hit.reply;
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(k.last - k.first + 1));
    EXPECT_EQ(r.header("Content-Range"),
              "bytes " + std::to_string(k.first) + "-" + std::to_string(k.last) + total);
    EXPECT_EQ(r.header("X-Cache"), "HIT");
    EXPECT_TRUE(r.body == body.substr(k.first, k.last - k.first + 1))
        << "got " << r.body.size() << " bytes, not the range's";
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
  }
  for (const char *range : {"bytes=50000-", "bytes=50000-50010", "bytes=70000-80000"}) {
    SCOPED_TRACE(range);
    Outcome hit = site.ask(get("/big", "www.example.com", "Range: " + std::string(range) + "\r\n"));
    EXPECT_FALSE(hit.reached_backend);
    EXPECT_EQ(hit.reply.start_line, "HTTP/1.1 416 Range Not Satisfiable");
    EXPECT_EQ(hit.reply.header("Content-Range"), "bytes *" + total);
    EXPECT_EQ(hit.reply.body, "");
    EXPECT_TRUE(hit.after.empty()) << "a body after the 416 head: " << hit.after.substr(0, SHOWN);
  }
  // A connection goes on after a range, and after a refused one.
  site.reuse_after_hit = true;
  for (const char *range : {"bytes=16000-40000", "bytes=50000-"}) {
    SCOPED_TRACE(std::string("after ") + range);
    Outcome part = site.ask(get("/big", "www.example.com", "Range: " + std::string(range) + "\r\n"));
    EXPECT_TRUE(part.after.empty()) << "bytes after the range: " << part.after.substr(0, SHOWN);
    Outcome whole = site.ask(get("/big"));
    EXPECT_FALSE(whole.reached_backend);
    EXPECT_EQ(whole.reply.status, 200);
    EXPECT_TRUE(whole.reply.body == body);
    EXPECT_TRUE(whole.after.empty()) << "bytes after the whole body: " << whole.after.substr(0, SHOWN);
  }
}

TEST(Cache, RequestsThatAskForAFreshCopyBypassTheCache) {
  const char *const bypass[] = {
      "Cache-Control: no-cache\r\n",           "Cache-Control: no-store\r\n",
      "Cache-Control: max-age=0\r\n",          "Pragma: no-cache\r\n",
      "Authorization: Basic dXNlcjpwdw==\r\n", "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n",
  };
  Site site;
  ASSERT_TRUE(site.proxy.started);
  // The same version each time: the bypassing requests leave the entry alone.
  const std::string stored = storable("cached copy");
  ASSERT_TRUE(site.ask(get("/doc"), stored).reached_backend);
  int n = 0;
  for (const char *header : bypass) {
    SCOPED_TRACE(header);
    // For a stored URL: to the backend, the stored copy still there after.
    Outcome fresh = site.ask(get("/doc", "www.example.com", header), stored);
    EXPECT_TRUE(fresh.reached_backend);
    EXPECT_FALSE(fresh.reply.has_header("X-Cache"));
    EXPECT_FALSE(site.ask(get("/doc")).reached_backend) << "the entry was dropped";
    // For a URL not stored: its reply is not stored either.
    const std::string url = "/new" + std::to_string(n++);
    EXPECT_TRUE(site.ask(get(url, "www.example.com", header), storable("x")).reached_backend);
    EXPECT_TRUE(site.ask(get(url), storable("x")).reached_backend) << "stored from a bypassing request";
  }
}

TEST(Cache, OnlyStorableRepliesAreStored) {
  const time_t now = time(nullptr);
  const std::string date = "Date: " + http_date(now) + "\r\n";
  const std::string body = "some body";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  struct Case {
    const char *name;
    std::string reply;
    bool stored;
  };
  const Case cases[] = {
      {"Date and Last-Modified", storable(body), true},
      {"Expires two hours after Date",
       ok_reply(body, date + "Expires: " + http_date(now + 2 * 3600) + "\r\n"), true},
      {"Vary on Accept-Encoding only", storable(body, "Vary: Accept-Encoding\r\n"), true},
      {"status 404", "HTTP/1.1 404 Not Found\r\n" + length + dated() + "\r\n" + body, false},
      {"status 203", "HTTP/1.1 203 Non-Authoritative Information\r\n" + length + dated() + "\r\n" + body,
       false},
      {"no Date", ok_reply(body, "Last-Modified: " + http_date(now - YEAR) + "\r\n"), false},
      {"neither Last-Modified nor Expires", ok_reply(body, date), false},
      {"Expires a minute after Date", ok_reply(body, date + "Expires: " + http_date(now + 60) + "\r\n"),
       false},
      {"Last-Modified an hour ago", ok_reply(body, date + "Last-Modified: " + http_date(now - 3600) + "\r\n"),
       false},
      {"Cache-Control: private", storable(body, "Cache-Control: private\r\n"), false},
      {"Cache-Control: no-store", storable(body, "Cache-Control: no-store\r\n"), false},
      {"Cache-Control: no-cache", storable(body, "Cache-Control: no-cache\r\n"), false},
      {"chunked, no length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + dated() + "\r\n9\r\n" + body + "\r\n0\r\n\r\n",
       false},
      {"Vary: Cookie", storable(body, "Vary: Cookie\r\n"), false},
      {"Vary: *", storable(body, "Vary: *\r\n"), false},
  };
  Site site;
  ASSERT_TRUE(site.proxy.started);
  int n = 0;
  std::string listed;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    const std::string url = "/r" + std::to_string(n++);
    Outcome first = site.ask(get(url), k.reply);
    ASSERT_TRUE(first.reached_backend);
    EXPECT_EQ(first.reply.body, body);
    Outcome again = site.ask(get(url), k.reply);
    EXPECT_EQ(again.reached_backend, !k.stored) << (k.stored ? "not stored" : "stored");
    EXPECT_EQ(again.reply.body, body);
    if (k.stored) listed += "http://www.example.com" + url + "\n";
  }
  // Only the stored ones are listed ("/r0" < "/r1" < "/r2" in byte order).
  EXPECT_EQ(site.status_page(), listed);
}

TEST(Cache, ANewerCopyFetchedAnewExpiresTheStoredOne) {
  Site site;
  ASSERT_TRUE(site.proxy.started);
  const std::string v1 = ok_reply("version one", dated(YEAR));
  const std::string v2 = ok_reply("version two", dated(YEAR / 2));
  ASSERT_TRUE(site.ask(get("/news"), v1).reached_backend);
  EXPECT_EQ(site.ask(get("/news")).reply.body, "version one");

  Outcome fresh = site.ask(get("/news", "www.example.com", "Cache-Control: no-cache\r\n"), v2);
  EXPECT_TRUE(fresh.reached_backend);
  EXPECT_EQ(fresh.reply.body, "version two");
  EXPECT_EQ(site.status_page(), "") << "the stale copy is still listed";

  Outcome next = site.ask(get("/news"), v2);
  EXPECT_TRUE(next.reached_backend) << "the stale copy was served";
  EXPECT_EQ(next.reply.body, "version two");
  Outcome hit = site.ask(get("/news"));
  EXPECT_FALSE(hit.reached_backend);
  EXPECT_EQ(hit.reply.body, "version two");
  EXPECT_EQ(site.status_page(), "http://www.example.com/news\n");
}

TEST(Cache, StatusPageListsTheStoredKeysInOrder) {
  Site site;
  ASSERT_TRUE(site.proxy.started);
  EXPECT_EQ(site.status_page(), "");
  // Stored in an order unlike the listed one; the port stays in the key.
  const std::pair<std::string, std::string> stored[] = {
      {"www.example.com", "/b?x=1"}, {"other.test:8080", "/x"}, {"www.example.com", "/a"}, {"a.test", "/z"}};
  for (const auto &[host, url] : stored)
    ASSERT_TRUE(site.ask(get(url, host), storable(host + url)).reached_backend) << host << url;
  // Neither a refused reply nor a bypassing request adds a key.
  site.ask(get("/missing"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n" + dated() + "\r\n");
  site.ask(get("/fresh", "www.example.com", "Pragma: no-cache\r\n"), storable("f"));
  EXPECT_EQ(site.status_page(),
            "http://a.test/z\n"
            "http://other.test:8080/x\n"
            "http://www.example.com/a\n"
            "http://www.example.com/b?x=1\n");
}

TEST(Cache, HitsAreServedWhileTheBackendIsDown) {
  Site site({}, Mode::Backends);
  ASSERT_TRUE(site.proxy.started);
  ASSERT_TRUE(site.ask(get("/kept"), storable("still here")).reached_backend);
  site.be.stop();
  site.bc.close();
  for (int round = 0; round < 2; round++) {
    Outcome hit = site.ask(get("/kept"));
    EXPECT_EQ(hit.reply.status, 200) << "round " << round;
    EXPECT_EQ(hit.reply.body, "still here");
    EXPECT_EQ(hit.reply.header("X-Cache"), "HIT");
  }
  // Anything not stored finds the backend gone.
  EXPECT_EQ(site.ask(get("/other")).reply.status, 503);
  EXPECT_TRUE(site.proxy.alive());
}

TEST(Cache, TheOldestEntriesGiveWayUnderASmallBudget) {
  // 1 MB holds about ten bodies of this size.
  constexpr size_t SIZE = 100 * 1000;
  constexpr int STORED = 30;
  constexpr int CHECKED = 3;
  Site site({"cache_memory 1"});
  ASSERT_TRUE(site.proxy.started);
  auto url = [](int i) { return "/e" + std::to_string(i); };
  for (int i = 0; i < STORED; i++) {
    Outcome o = site.ask(get(url(i)), storable(pattern(SIZE, static_cast<unsigned>(i))));
    ASSERT_TRUE(o.reached_backend) << url(i);
    ASSERT_EQ(o.reply.body.size(), SIZE) << url(i);
  }
  // The newest first: asking for the oldest stores them anew, which evicts
  // more of the old ones.
  for (int i = STORED - CHECKED; i < STORED; i++) {
    Outcome hit = site.ask(get(url(i)));
    EXPECT_FALSE(hit.reached_backend) << url(i) << " was evicted";
    EXPECT_TRUE(hit.reply.body == pattern(SIZE, static_cast<unsigned>(i))) << url(i);
  }
  for (int i = 0; i < CHECKED; i++)
    EXPECT_TRUE(site.ask(get(url(i)), storable(pattern(SIZE, static_cast<unsigned>(i)))).reached_backend)
        << url(i) << " was not evicted";
  const std::string listed = site.status_page();
  EXPECT_NE(listed.find("http://www.example.com/e29\n"), std::string::npos) << listed;
  EXPECT_TRUE(site.proxy.alive());
}

TEST(Cache, CompressedCopyIsServedOnlyToGzipClients) {
  std::string body;
  for (int i = 0; body.size() < 20000; i++)
    body += "<p>line " + std::to_string(i) + " of the cached page</p>\n";
  const std::string stored = storable(body, "Content-Type: text/html\r\n");
  Site site({COMPRESSION_ON});
  ASSERT_TRUE(site.proxy.started);
  const std::string gzip_get = get("/text", "www.example.com", ACCEPT_GZIP);

  Outcome first = site.ask(gzip_get, stored);
  ASSERT_TRUE(first.reached_backend);
  EXPECT_EQ(first.reply.header("Content-Encoding"), "gzip");
  std::string plain;
  EXPECT_TRUE(inflate_gzip(first.reply.body, plain));
  EXPECT_TRUE(plain == body);

  Outcome hit = site.ask(gzip_get);
  EXPECT_FALSE(hit.reached_backend);
  const Reply &r = hit.reply;
  EXPECT_EQ(r.header("X-Cache"), "HIT");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(first.reply.body.size()));
  EXPECT_FALSE(r.has_header("Transfer-Encoding"));
  EXPECT_TRUE(r.body == first.reply.body) << "the stored copy is not what the first client got";
  EXPECT_TRUE(inflate_gzip(r.body, plain));
  EXPECT_TRUE(plain == body);

  // A client that cannot read gzip goes to the backend, and its plain copy
  // is not stored; the compressed one stays for the next gzip client.
  for (int round = 0; round < 2; round++) {
    Outcome o = site.ask(get("/text"), stored);
    EXPECT_TRUE(o.reached_backend) << "round " << round;
    EXPECT_FALSE(o.reply.has_header("Content-Encoding"));
    EXPECT_TRUE(o.reply.body == body);
  }
  EXPECT_FALSE(site.ask(gzip_get).reached_backend);
}

namespace {

// Tests that need addresses other than 127.0.0.1 run in a private network
// namespace, where test addresses on lo stand in for other hosts.
class CacheNetns : public PrivateNetns {
 protected:
  CacheNetns() : PrivateNetns({REMOTE, OTHER_CLIENT}) {}
};

}  // namespace

TEST_F(CacheNetns, StatusPageFromAnotherHostIsAnOrdinaryRequest) {
  Site site;
  ASSERT_TRUE(site.proxy.started);
  ASSERT_TRUE(site.ask(get("/p"), storable("p")).reached_backend);
  Client c("127.0.0.1", site.proxy.port, OTHER_CLIENT);
  c.send(get("/cache_status"));
  // The request may come on the backend connection the first one left idle.
  BackendConn &bc = site.bc;
  Request req = next_request(site.be, bc);
  ASSERT_FALSE(req.head.empty()) << "the status page was shown to another host";
  EXPECT_EQ(req.start_line, "GET /cache_status HTTP/1.1");
  EXPECT_EQ(req.header("X-Forwarded-For"), OTHER_CLIENT);
  bc.send(ok_reply("the backend's page"));
  EXPECT_EQ(c.read_reply().body, "the backend's page");
  // That client shares the stored entries all the same.
  c.send(get("/p"));
  Reply hit = c.read_reply();
  EXPECT_EQ(hit.header("X-Cache"), "HIT");
  EXPECT_EQ(hit.body, "p");
}

TEST_F(CacheNetns, DirectModeKeysKeepTheirPort) {
  constexpr int PORT = 8080;
  Site site({}, Mode::Direct, REMOTE, PORT);
  ASSERT_GE(site.be.listenfd, 0);
  ASSERT_TRUE(site.proxy.started);
  const std::string url = "http://" + std::string(REMOTE) + ":" + std::to_string(PORT) + "/x";
  Outcome first = site.ask("GET " + url + " HTTP/1.1\r\n\r\n", storable("remote"));
  ASSERT_TRUE(first.reached_backend);
  EXPECT_EQ(first.forwarded.start_line, "GET /x HTTP/1.1");
  Outcome hit = site.ask("GET " + url + " HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(hit.reached_backend);
  EXPECT_EQ(hit.reply.header("X-Cache"), "HIT");
  EXPECT_EQ(hit.reply.body, "remote");
  EXPECT_EQ(site.status_page(), url + "\n");
}

// A client that leaves in the middle of a hit ends only its own reply: the
// entry is released, so later clients still get it whole and it can still
// be evicted once newer entries need the room.
TEST(Cache, ClientLeavingMidHitReleasesTheEntry) {
  const std::string body = pattern(BODY_SIZE);
  Site site({"cache_memory 1"});
  ASSERT_TRUE(site.proxy.started);
  ASSERT_TRUE(site.ask(get("/big"), storable(body)).reached_backend);
  for (int i = 0; i < 5; i++) {
    Client c(site.proxy);
    c.send(get("/big", "www.example.com"));
    std::string some = c.read_some();
    EXPECT_FALSE(some.empty());
    c.reset();
  }
  Outcome hit = site.ask(get("/big"));
  EXPECT_FALSE(hit.reached_backend);
  EXPECT_TRUE(hit.reply.body == body) << "got " << hit.reply.body.size() << " bytes";
  // A lock left behind would keep the entry for ever.
  constexpr size_t SIZE = 100 * 1000;
  for (int i = 0; i < 30; i++)
    ASSERT_TRUE(site.ask(get("/n" + std::to_string(i)), storable(pattern(SIZE))).reached_backend);
  EXPECT_TRUE(site.ask(get("/big"), storable(body)).reached_backend) << "the entry was never released";
}
