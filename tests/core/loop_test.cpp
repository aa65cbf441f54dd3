// The connection code run inside this process, where a test decides exactly
// what the backend socket holds when the proxy first reads from it: reply
// heads the parser gives up on, chunked bodies cut inside a size line, the
// wait for "100 Continue", and the pools and relay buffers behind them. And
// the sizing of those pools.

#include <gtest/gtest.h>

#include "e2e/harness.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

#include "balancer/loadbalancer.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/loop.h"
#include "filter/filter.h"
#include "http/chunked.h"
#include "http/currenttime.h"
#include "net/dns.h"

using namespace e2e;

// The binary's timing is the scheduler's; here the engine, the pools and the
// balancer are the ones the binary builds, and the test turns the event loop
// itself, one pass at a time, between its own socket steps.

namespace {

constexpr int LOOP_FD_BUDGET = 1024;  // descriptor table of the in-process proxy
constexpr int PASS_LIMIT = 20000;     // bound on loop passes of one wait
constexpr int PASS_MS = 1;            // epoll wait of one pass

// The connection that has both a client and a backend socket.
const client_conn *relayed_conn(const loop &s) {
  for (int fd = 0; fd <= Config.max_total_fd; fd++)
    if (s.conns[fd].fd && s.conns[fd].backend.fd) return &s.conns[fd];
  return nullptr;
}

int unread_bytes(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

const std::string POST_EXPECTING =
    "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";

class CoreLoop : public ::testing::Test {
 protected:
  TempDir dir;
  Backend be;
  loop s{};
  loadbalancer lb{};
  int listenfd = -1;
  int port = 0;

  void SetUp() override {
    std::string conf = dir.file("core.conf");
    write_file(conf, "daemon no\nenable_caching no\nenable_compression no\n" + be.webserver_line() + "\n");
    set_current_time();
    ASSERT_EQ(config_init(conf.c_str()), 0);
    if (Config.max_total_fd > LOOP_FD_BUDGET) Config.max_total_fd = LOOP_FD_BUDGET;
    filter_init();
    ASSERT_TRUE(loop_init(&s));
    loadbalancer_init(&lb, nullptr, Config.webservers, Config.num_webservers);
    s.loadbalancer = &lb;

    listenfd = sockets_new(&s.sockets, AF_INET);
    ASSERT_GE(listenfd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listenfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listenfd, 16), 0);
    socklen_t len = sizeof a;
    getsockname(listenfd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    loop_listen(&s, listenfd);
  }

  void TearDown() override {
    // After a passing test every connection has ended, so every buffer is
    // back; a failed one may leave a connection mid-way, whose buffers are
    // then left to the process exit rather than stopping it here.
    if (HasFailure())
      sockets_release(&s.sockets);
    else
      loop_release(&s);
  }

  // Turns the loop until done() holds; false when the bound ran out.
  template <typename Done>
  bool pump(Done done) {
    for (int i = 0; i < PASS_LIMIT; i++) {
      if (done()) return true;
      sockets_checkevents(&s.sockets, PASS_MS);
      set_current_time();
    }
    return done();
  }

  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // The client's request reaches the backend; returns its connection there
  // with the request head read.
  BackendConn forward(Client &c, const std::string &request) {
    c.send(request);
    if (!pump([&] { return be.has_pending_connection(); })) return BackendConn();
    BackendConn bc = be.accept(0);
    std::string head;
    pump([&] {
      if (readable(bc.fd)) head = bc.read_until("\r\n\r\n", 0);
      return !head.empty();
    });
    return bc;
  }

  // What p receives, turning the loop, until enough() holds for it or p
  // ends; bytes p had already read come first.
  template <typename Enough>
  std::string gather(Peer &p, Enough enough) {
    std::string got = std::move(p.pending);
    p.pending.clear();
    pump([&] {
      if (!enough(got) && readable(p.fd)) got += p.read_some(0);
      return enough(got) || p.eof;
    });
    return got;
  }
  std::string gather_bytes(Peer &p, size_t n) {
    return gather(p, [n](const std::string &got) { return got.size() >= n; });
  }
  std::string gather_until(Peer &p, const std::string &end) {
    return gather(p, [&](const std::string &got) { return got.find(end) != std::string::npos; });
  }

  // The data of a chunked body as p receives it, turning the loop until its
  // framing ends; *canonical tells whether every size line was plain hex.
  std::string gather_chunked(Peer &p, bool *canonical) {
    std::string data;
    chunkdecoder d;
    chunked_init(&d);
    chunked_step step{chunked_result::more, 0};
    const std::string got = gather(p, [&](const std::string &all) {
      chunkdecoder copy = d;
      step = chunked_decode(
          &copy, all.data(), static_cast<int>(all.size()), [](void *, const char *, int) {}, nullptr);
      return step.result != chunked_result::more;
    });
    chunked_decode(
        &d, got.data(), static_cast<int>(got.size()),
        [](void *arg, const char *q, int n) { static_cast<std::string *>(arg)->append(q, static_cast<size_t>(n)); },
        &data);
    *canonical = step.result == chunked_result::complete && got.find(';') == std::string::npos;
    return data;
  }

  static std::string data_of(const std::string &framed) {
    std::string data;
    chunkdecoder d;
    chunked_init(&d);
    chunked_decode(
        &d, framed.data(), static_cast<int>(framed.size()),
        [](void *arg, const char *q, int n) { static_cast<std::string *>(arg)->append(q, static_cast<size_t>(n)); },
        &data);
    return data;
  }

  // Ends the test's side of both connections and turns the loop until the
  // proxy has closed every client, so that all its buffers are back.
  bool hang_up(Client &c, BackendConn &bc) {
    c.close();
    bc.close();
    return pump([&] { return s.sockets.num_clients == 0; });
  }

  // Everything the proxy sends the client until it closes.
  std::string drain(Client &c) {
    std::string all;
    pump([&] {
      if (readable(c.fd)) all += c.read_some(0);
      return c.eof;
    });
    return all;
  }
};

}  // namespace

// A reply head too large for the head buffer is relayed as it came. The
// backend's whole reply and its close are waiting before the proxy reads
// from it, and the head fills the buffer exactly, so the read that fills it
// cannot see the end of the stream.
TEST_F(CoreLoop, OversizedReplyHeadWaitingWithTheCloseIsRelayedWhole) {
  const std::string huge = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\nbody-bytes";
  const std::string cases[] = {
      huge,
      // Exactly one head buffer of bytes with no end of head in it.
      "HTTP/1.1 200 OK\r\nX-Big: " + std::string(4096 - 24, 'h'),
      "ICY 200 OK\r\n\r\nstream",
  };
  for (const std::string &reply : cases) {
    SCOPED_TRACE(reply.size());
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, get("/odd"));
    ASSERT_GE(bc.fd, 0);
    bc.send(reply);
    bc.close();
    std::string all = drain(c);
    EXPECT_TRUE(c.eof) << "the proxy never ended the reply";
    EXPECT_TRUE(all == reply) << "received " << all.size() << " bytes: " << all.substr(0, 40);
  }
}

// A head the parser gives up on after reading its framing (more header lines
// than it indexes) is still relayed as it came, and the framing it announced
// ends the relay: the head's own bytes are not counted as body. The backend
// keeps its connection open, as it may after a framed reply.
TEST_F(CoreLoop, HeadWithTooManyLinesIsRelayedWithItsOwnFraming) {
  std::string lines;
  for (int i = 0; i < 40; i++) lines += "X-Line-" + std::to_string(i) + ": " + std::string(20, 'v') + "\r\n";
  const std::string body(10000, 'b');
  std::string chunked;
  for (size_t at = 0; at < body.size(); at += 3000) chunked += "bb8\r\n" + body.substr(at, 3000) + "\r\n";
  chunked.replace(chunked.rfind("bb8"), 3, "3e8");
  chunked += "0\r\n\r\n";
  // A head that fills the head buffer exactly: the first piece is all head.
  std::string exact = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + lines + "X-Pad: ";
  exact += std::string(4096 - exact.size() - 4, 'p') + "\r\n\r\n";
  const std::string get_many = get("/many");
  const std::string head_many = "HEAD /many HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::pair<std::string, std::string> cases[] = {
      {get_many, exact + "hello"},
      {get_many, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n" + lines + "\r\n" + body},
      {get_many, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + lines + "\r\n" + chunked},
      // The answer to HEAD has no body, whatever length it announces.
      {head_many, "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n" + lines + "\r\n"},
  };
  for (const auto &[request, reply] : cases) {
    SCOPED_TRACE(request.substr(0, 4) + " " + reply.substr(17, 25));
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, request);
    ASSERT_GE(bc.fd, 0);
    bc.send(reply);
    std::string all = drain(c);
    EXPECT_TRUE(c.eof) << "the relay did not end with the announced body";
    EXPECT_TRUE(all == reply) << "received " << all.size() << " of " << reply.size() << " bytes";
  }
}

// A chunked upload whose head read also brought body bytes that end inside a
// chunk-size line (filling the rewritten head's buffer exactly: 2048
// bytes): the body arrives whole, in the proxy's own framing.
TEST_F(CoreLoop, ChunkedBodyCutInASizeLineBehindTheHeadIsForwardedWhole) {
  std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nX-Pad: ";
  head += std::string(1100 - head.size() - 4, 'p') + "\r\n\r\n";
  const std::string rest = "\r\nx\r\n0\r\n\r\n";
  const std::string first_parts[] = {
      // A complete chunk, then the first byte of the next size line.
      "7f8\r\n" + std::string(0x7f8, 'a') + "\r\n1",
      // One size line with an extension, not yet ended.
      "1;" + std::string(2046, 'e'),
  };
  for (const std::string &first : first_parts) {
    ASSERT_EQ(first.size(), 2048u);
    SCOPED_TRACE(first.substr(0, 8));
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, head + first);
    ASSERT_GE(bc.fd, 0);
    c.send(rest);
    bool canonical = false;
    EXPECT_TRUE(gather_chunked(bc, &canonical) == data_of(first + rest)) << "the chunked body did not arrive intact";
    EXPECT_TRUE(canonical);
    bc.send(ok_reply("stored"));
    EXPECT_NE(gather_until(c, "\r\n\r\nstored").find("HTTP/1.1 200 OK"), std::string::npos);
    EXPECT_TRUE(hang_up(c, bc));
  }
}

// A chunked upload whose every read ends inside a size line: the decoder
// takes up the cut line where the next read goes on, so the upload is
// neither held back nor refused as an oversized line.
TEST_F(CoreLoop, ChunkedBodyCutInASizeLineOnEveryReadStreams) {
  const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  // 1022 bytes framed, then chunks of exactly 1024 framed bytes: 1024-byte
  // reads end two bytes into a size line every time.
  std::string body = "3f7\r\n" + std::string(0x3f7, 'a') + "\r\n";
  for (int i = 0; i < 20; i++) body += "3f9\r\n" + std::string(0x3f9, static_cast<char>('b' + i)) + "\r\n";
  body += "0\r\n\r\n";
  Client c("127.0.0.1", port);
  BackendConn bc = forward(c, head);
  ASSERT_GE(bc.fd, 0);
  c.send(body);
  bool canonical = false;
  const std::string got = gather_chunked(bc, &canonical);
  EXPECT_TRUE(got == data_of(body)) << "the chunked body did not arrive intact: " << got.size() << " bytes";
  EXPECT_TRUE(canonical);
  bc.send(ok_reply("stored"));
  std::string reply = gather_until(c, "\r\n\r\nstored");
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 40);
  EXPECT_TRUE(hang_up(c, bc));
}

// The chunked body ends with its trailer section's empty line. When that
// line comes in a later read followed by more bytes (a stray line end from
// the backend, a pipelined request from the client that may start with one),
// those bytes are not part of the body: the client gets none of them, and
// the backend gets none of the client's.
TEST_F(CoreLoop, ChunkedBodyEndsAtTheTrailersEmptyLineInALaterRead) {
  const std::string trailers[] = {"X-A: 1\r\n", "X-A: 1\r\nX-B: 2\r\n"};
  for (const std::string &trailer : trailers) {
    SCOPED_TRACE(trailer);
    const std::string start = "5\r\nhello\r\n0\r\n" + trailer;
    const std::string body = start + "\r\n";
    {
      SCOPED_TRACE("reply");
      Client c("127.0.0.1", port);
      BackendConn bc = forward(c, get("/chunked"));
      ASSERT_GE(bc.fd, 0);
      bc.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
      std::string got = gather_until(c, start);
      bc.send("\r\n\r\n");
      got += gather(c, [&](const std::string &more) { return (got + more).size() >= got.size() + 2; });
      size_t head_end = got.find("\r\n\r\n");
      ASSERT_NE(head_end, std::string::npos);
      ASSERT_EQ(got.substr(head_end + 4), body);
      // The backend connection held a stray byte pair: it is closed, and the
      // next request goes on a new one.
      EXPECT_EQ(gather(bc, [](const std::string &) { return false; }), "");
      EXPECT_TRUE(bc.eof) << "the backend connection with stray bytes was kept";
      c.send(get("/next"));
      ASSERT_TRUE(pump([&] { return be.has_pending_connection(); }));
      BackendConn next = be.accept(0);
      gather_until(next, "\r\n\r\n");
      next.send(ok_reply("n"));
      EXPECT_NE(gather_until(c, "\r\n\r\nn").find("200 OK"), std::string::npos);
      EXPECT_TRUE(hang_up(c, next));
    }
    {
      SCOPED_TRACE("request");
      Client c("127.0.0.1", port);
      BackendConn bc =
          forward(c, "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + start);
      ASSERT_GE(bc.fd, 0);
      // forward() stops at the head's end; the body bytes behind it are
      // still in bc.pending for gather.
      // The backend gets the data in our own framing; the trailers stay
      // behind and the last chunk goes on once the body has ended.
      EXPECT_EQ(gather_until(bc, "5\r\nhello\r\n"), "5\r\nhello\r\n");
      c.send("\r\n\r\n" + get("/second"));
      EXPECT_EQ(gather_bytes(bc, 5), "0\r\n\r\n");
      bc.send(ok_reply("done"));
      std::string reply = drain(c);
      EXPECT_NE(reply.find("Connection: Close"), std::string::npos) << reply;
      EXPECT_EQ(gather(bc, [](const std::string &) { return false; }), "")
          << "bytes after the chunked body reached the backend";
    }
  }
}

// A relay that fails while the proxy chunk-encodes the reply gives every
// body buffer back to its pool, also the one holding an unfinished chunk.
TEST_F(CoreLoop, FailedChunkEncodedRelayGivesItsBuffersBack) {
  Client c("127.0.0.1", port);
  BackendConn bc = forward(c, get("/stream"));
  ASSERT_GE(bc.fd, 0);
  // Neither a length nor chunked coding: the proxy chunk-encodes it.
  bc.send("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabc");
  std::string got = gather_until(c, "abc\r\n");
  EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
  // The next piece's chunk is begun when the backend resets.
  bc.reset();
  drain(c);
  EXPECT_TRUE(c.eof);
  const pool &blocks = s.relaypool.blocks;
  EXPECT_EQ(blocks.allocated, blocks.numfree) << "a body block was freed outside its pool";
}

// "100 Continue" and more of the reply in the backend's same read: only the
// interim head is the interim answer; the rest starts the reply, which is
// relayed once the body has been sent. A final head first is the reply.
TEST_F(CoreLoop, ContinueAndTheReplyInOneRead) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::pair<std::string, std::string> replies[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const auto &[reply, body] : replies) {
    SCOPED_TRACE(reply.substr(0, 16));
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, POST_EXPECTING);
    ASSERT_GE(bc.fd, 0);
    bc.send(interim + reply);
    ASSERT_EQ(gather_bytes(c, interim.size()), interim);
    c.send("hello");
    EXPECT_EQ(gather_bytes(bc, 5), "hello");
    std::string got = gather_until(c, "\r\n\r\n" + body);
    EXPECT_EQ(got.substr(0, 12), reply.substr(0, 12));
    EXPECT_EQ(got.substr(got.size() - body.size() - 4), "\r\n\r\n" + body);
    EXPECT_TRUE(hang_up(c, bc));
  }
  {
    SCOPED_TRACE("final head first");
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, POST_EXPECTING);
    ASSERT_GE(bc.fd, 0);
    bc.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig");
    std::string got = drain(c);
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - 7), "\r\n\r\nbig");
  }
}

// A chunked reply whose read ends inside a size line: the complete chunks go
// on and only the cut line waits for the next read, so the relay buffers
// keep the size of their pool blocks however often that happens.
TEST_F(CoreLoop, ChunkedReplyCutInASizeLineKeepsItsBuffers) {
  Client c("127.0.0.1", port);
  BackendConn bc = forward(c, get("/chunks"));
  ASSERT_GE(bc.fd, 0);
  bc.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string got = gather_until(c, "\r\n\r\n");
  ASSERT_FALSE(got.empty());
  got.clear();
  // A relay buffer's worth less 2 framed bytes, then chunks of exactly a
  // buffer's worth: the first full read ends two bytes into a size line.
  const int block = s.relaypool.blocksize;
  auto chunk = [](int framed, char fill) {
    const int data = framed - 8;  // a 4-digit size line and the CRLF after the data
    char line[16];
    snprintf(line, sizeof line, "%x\r\n", data);
    return std::string(line) + std::string(data, fill) + "\r\n";
  };
  std::string body = chunk(block - 2, 'a');
  for (int i = 0; i < 3; i++) body += chunk(block, static_cast<char>('b' + i));
  bc.send(body);
  got = gather_bytes(c, body.size());
  EXPECT_TRUE(got == body) << "received " << got.size() << " of " << body.size() << " bytes";
  const client_conn *cn = relayed_conn(s);
  ASSERT_NE(cn, nullptr);
  for (const buffer *b : {cn->ex.relay.filling, cn->ex.relay.spare}) {
    if (b) {
      EXPECT_EQ(b->capacity, block) << "a relay buffer grew";
    }
  }
  bc.send("0\r\n\r\n");
  EXPECT_EQ(gather_bytes(c, 5), "0\r\n\r\n");
  EXPECT_TRUE(hang_up(c, bc));
}

// The backend's answer to "Expect: 100-continue" may come in pieces: each
// piece is read before the next is sent, and the proxy waits for the whole
// head before it decides. Interim heads other than "100 Continue" reach the
// client in order and are no go-ahead; a final head is the reply.
TEST_F(CoreLoop, ContinueWaitReadsEveryPieceOfTheBackendsAnswer) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
  struct Case {
    const char *name;
    std::vector<std::string> pieces;
    std::string interim;  // what the client is told before the body, or ""
    int final_status;     // the reply's status when it comes without the body
  };
  const Case cases[] = {
      {"100 cut before its blank line", {"HTTP/1.1 100 Continue\r\n", "\r\n"}, go, 0},
      {"100 in three pieces", {"HTT", "P/1.1 100 Contin", "ue\r\n\r\n"}, go, 0},
      {"final head cut", {"HTTP/1.1 417 Expectation Failed\r\n", "Content-Length: 0\r\n\r\n"}, "", 417},
      {"hints and 100 in one read", {hints + go}, hints + go, 0},
      {"hints, then 100", {hints, go}, hints + go, 0},
      {"hints, then a cut 100", {hints + "HTTP/1.1 100 Cont", "inue\r\n\r\n"}, hints + go, 0},
      {"hints, then the final head",
       {hints, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n"},
       hints,
       417},
      {"hints and a final head in one read",
       {hints + hints + "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 3\r\n\r\nbig"},
       hints + hints,
       413},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, POST_EXPECTING);
    ASSERT_GE(bc.fd, 0);
    const client_conn *cn = relayed_conn(s);
    ASSERT_NE(cn, nullptr);
    const int serverfd = cn->backend.fd;
    std::string got;
    for (const std::string &piece : k.pieces) {
      bc.send(piece);
      // The proxy has taken the piece off its socket before the next comes.
      ASSERT_TRUE(pump([&] { return relayed_conn(s) == nullptr || unread_bytes(serverfd) == 0; }));
      if (readable(c.fd)) got += c.read_some(0);
    }
    if (k.final_status == 0) {
      c.pending = got + c.pending;
      EXPECT_EQ(gather_bytes(c, k.interim.size()), k.interim);
      c.send("hello");
      EXPECT_EQ(gather_bytes(bc, 5), "hello");
      bc.send(ok_reply("stored"));
      std::string reply = gather_until(c, "\r\n\r\nstored");
      EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply.substr(0, 40);
      EXPECT_TRUE(hang_up(c, bc));
    } else {
      c.pending = got + c.pending;
      got = drain(c);
      EXPECT_TRUE(c.eof);
      ASSERT_EQ(got.substr(0, k.interim.size()), k.interim);
      const std::string status = "HTTP/1.1 " + std::to_string(k.final_status);
      EXPECT_EQ(got.compare(k.interim.size(), status.size(), status), 0) << got.substr(0, 80);
      bc.close();
      EXPECT_TRUE(pump([&] { return s.sockets.num_clients == 0; }));
    }
  }
}

// A backend that begins its answer and then closes, or sends something that
// is no HTTP head, gets the client the proxy's own 503.
TEST_F(CoreLoop, ContinueWaitEndsWithA503WhenTheAnswerIsBroken) {
  const std::pair<std::string, bool> cases[] = {
      {"HTTP/1.1 100 Continue\r\n", true},
      {"HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 1", true},
      {"SSH-2.0-OpenSSH\r\n", false},
  };
  for (const auto &[answer, then_close] : cases) {
    SCOPED_TRACE(answer);
    Client c("127.0.0.1", port);
    BackendConn bc = forward(c, POST_EXPECTING);
    ASSERT_GE(bc.fd, 0);
    bc.send(answer);
    if (then_close) bc.close();
    std::string got = drain(c);
    EXPECT_NE(got.find(HEAD_503), std::string::npos) << got.substr(0, 80);
    bc.close();
    EXPECT_TRUE(pump([&] { return s.sockets.num_clients == 0; }));
  }
}

// A chunked reply whose size line never ends (an endless chunk extension)
// does not grow the relay buffer without bound: past the line bound the
// reply is no longer taken as chunked and its bytes go on as they came,
// until the backend closes and the client connection with it.
TEST_F(CoreLoop, EndlessChunkSizeLineIsRelayedAsItComes) {
  Client c("127.0.0.1", port);
  BackendConn bc = forward(c, get("/endless"));
  ASSERT_GE(bc.fd, 0);
  bc.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
  ASSERT_FALSE(gather_until(c, "\r\n\r\n").empty());
  const std::string line = "1;" + std::string(3 * CHUNKED_LINE_MAX, 'e');
  const client_conn *cn = relayed_conn(s);
  ASSERT_NE(cn, nullptr);
  std::string got;
  int widest = 0;
  // What the proxy may still hold: the bounded line and one read behind it.
  const size_t held = 2 * CHUNKED_LINE_MAX;
  for (size_t at = 0; at < line.size(); at += 4096) {
    bc.send(line.substr(at, 4096));
    const size_t sent = std::min(line.size(), at + 4096);
    got += gather(c, [&](const std::string &more) {
      if (cn->ex.relay.filling && cn->ex.relay.filling->capacity > widest)
        widest = cn->ex.relay.filling->capacity;
      return sent <= held || got.size() + more.size() >= sent - held;
    });
  }
  ASSERT_GE(got.size(), line.size() - held) << "the line was held back";
  // The relay buffer never grows for the line: it keeps its block.
  EXPECT_LE(widest, std::max(CHUNKED_LINE_MAX, s.relaypool.blocksize));
  bc.send("tail");
  bc.close();
  got += drain(c);
  EXPECT_TRUE(c.eof);
  EXPECT_TRUE(got == line + "tail") << "received " << got.size() << " of " << line.size() + 4 << " bytes";
  EXPECT_TRUE(pump([&] { return s.sockets.num_clients == 0; }));
}

// A client holds no head buffer while it has sent nothing, neither when it
// has just connected nor between requests on a kept-alive connection; a
// form post whose head and body together pass a kilobyte is read and
// forwarded whole.
TEST_F(CoreLoop, WaitingClientsHoldNoHeadBuffer) {
  auto head_blocks_in_use = [&] {
    return (s.requestpool.blocks.allocated - s.requestpool.blocks.numfree) +
           (s.bodypool.blocks.allocated - s.bodypool.blocks.numfree);
  };
  Client c("127.0.0.1", port);
  ASSERT_TRUE(pump([&] { return s.sockets.num_clients == 1; }));
  for (int i = 0; i < 3; i++) sockets_checkevents(&s.sockets, PASS_MS);
  EXPECT_EQ(head_blocks_in_use(), 0) << "a client that sent nothing holds a buffer";

  const std::string body = "a=" + std::string(2000, 'x');
  const std::string head = "POST /form HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  c.send(head + body);
  ASSERT_TRUE(pump([&] { return be.has_pending_connection(); }));
  BackendConn bc = be.accept(0);
  const std::string got = gather(bc, [&](const std::string &all) {
    const size_t end = all.find("\r\n\r\n");
    return end != std::string::npos && all.size() >= end + 4 + body.size();
  });
  ASSERT_NE(got.find("\r\n\r\n"), std::string::npos);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), body);
  bc.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_NE(gather_until(c, "\r\n\r\nok").find("HTTP/1.1 200"), std::string::npos);

  for (int i = 0; i < 3; i++) sockets_checkevents(&s.sockets, PASS_MS);
  EXPECT_EQ(s.sockets.num_clients, 1) << "the client was not kept alive";
  EXPECT_EQ(head_blocks_in_use(), 0) << "a kept-alive client between requests holds a buffer";
  EXPECT_TRUE(hang_up(c, bc));
}

namespace {

struct sizing_case {
  int max_total_fd;
  int cache_memory;
  loop_pool_counts counts;
};

}  // namespace

TEST(LoopPoolSizing, CountsFollowTheRoundedHalves) {
  const sizing_case cases[] = {
      {1029, 104857600, {342, 342, 7927, 2972, 7927, 15512}},
      {1029, 0, {342, 342, 342, 128, 342, 342}},
      {5, 0, {1, 1, 1, 0, 1, 1}},
      {60005, 2047 * 1048576, {20001, 20001, 175270, 65726, 175270, 330538}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.max_total_fd);
    const loop_pool_counts n = loop_pool_sizing(c.max_total_fd, c.cache_memory);
    EXPECT_EQ(n.request, c.counts.request);
    EXPECT_EQ(n.filter, c.counts.filter);
    EXPECT_EQ(n.reply, c.counts.reply);
    EXPECT_EQ(n.smallurl, c.counts.smallurl);
    EXPECT_EQ(n.url, c.counts.url);
    EXPECT_EQ(n.body, c.counts.body);
  }
}

// The engine is built as the backends imply: direct mode has a resolver with
// the configured cache, and a second backend shortens the connect deadline,
// since another one can take the request; `timeout connect`, when set, holds
// whatever the count, and `timeout send` is the client write window.
TEST(LoopEngineSettings, FollowTheBackends) {
  struct Case {
    const char *conf;
    int backends;
    bool resolver;
    int dns_entries;
    int connect_timeout;
    int write_window = 10;
  };
  const Case cases[] = {
      {"", 0, true, DNS_CACHE_ENTRIES, 80},
      {"enable_dns_caching no\n", 0, true, 0, 80},
      {"webserver 127.0.0.1 8080\n", 1, false, 0, 80},
      {"webserver 127.0.0.1 8080\nwebserver 127.0.0.1 8081\n", 2, false, 0, 10},
      {"webserver 127.0.0.1 8080\ntimeout connect 3\ntimeout send 4\n", 1, false, 0, 3, 4},
      {"webserver 127.0.0.1 8080\nwebserver 127.0.0.1 8081\ntimeout connect 30\n", 2, false, 0, 30},
  };
  char path[] = "/tmp/brondell-engine-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.conf);
    std::ofstream(path) << c.conf;
    ASSERT_EQ(config_init(path), 0);
    const sockets_settings st = loop_engine_settings();
    EXPECT_EQ(st.max_total_fd, Config.max_total_fd);
    EXPECT_EQ(st.num_listen, Config.num_listen);
    EXPECT_EQ(st.num_backends, c.backends);
    EXPECT_EQ(st.with_resolver, c.resolver);
    EXPECT_EQ(st.dns.max_entries, c.dns_entries);
    EXPECT_EQ(st.dns.expires, Config.dns_expires);
    EXPECT_EQ(st.dns.max_total_fd, Config.max_total_fd);
    EXPECT_EQ(st.connect_timeout, c.connect_timeout);
    EXPECT_EQ(st.client_write_window, c.write_window);
  }
  unlink(path);
}

