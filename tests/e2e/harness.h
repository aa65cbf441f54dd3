// End-to-end harness: the real brondell binary on a generated configuration,
// a scripted backend and raw-socket clients, so that a test reads like the
// conversation it checks:
//
//   Trio t({"enable_sessions yes"});  // backend, proxy relaying to it, client
//   ASSERT_TRUE(t.proxy.started);
//   Request r = t.forward("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
//   Reply rep = t.answer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
//
// Its pieces (Backend, BackendConn, Proxy, Client) serve the conversations of
// other shapes: several backends or clients, no backend, direct mode.
//
// Every socket wait is bounded (poll with a deadline); nothing sleeps to wait
// for something a socket can tell.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// Default bound of every single wait on a socket or a process.
constexpr int WAIT_MS = 4000;

// Exact bytes of the proxy's own replies.
constexpr std::string_view BLOCK_HEAD_START =
    "HTTP/1.1 302 Moved Temporarily\r\n"
    "Server: Brondell/3.5.1\r\n"
    "Content-Type: text/html\r\n"
    "Location: ";
constexpr std::string_view BLOCK_HEAD_END = "\r\nConnection: close\r\n\r\n";
constexpr std::string_view BLOCK_PAGE_PATH = "/firewall.htm";
constexpr std::string_view HEAD_503 =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Server: Brondell/3.5.1\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n\r\n";
constexpr std::string_view HEAD_404 =
    "HTTP/1.1 404 Not Found\r\n"
    "Server: Brondell/3.5.1\r\n"
    "Content-Type: text/html\r\n"
    "Connection: close\r\n\r\n";
// What follows "brondell=N" in the session cookie the proxy sets.
constexpr std::string_view COOKIE_ATTRIBUTES = "; Path=/; HttpOnly; SameSite=Lax";
constexpr std::string_view HEAD_STATUS_PAGE =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/plain\r\n"
    "Connection: close\r\n\r\n";

// Monotonic milliseconds.
int64_t now_ms();

// A private temporary directory, removed with its files on destruction.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string file(std::string_view name) const { return path + "/" + std::string(name); }
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, std::string_view data);

// A TCP port on host that nothing listens on right now.
int free_port(const char *host = "127.0.0.1");

// ---------------------------------------------------------------- sockets

// One connected TCP socket with bounded reads. Used by both Client and
// BackendConn.
struct Peer {
  int fd = -1;
  std::string pending;  // bytes read but not yet consumed

  Peer() = default;
  explicit Peer(int f) : fd(f) {}
  Peer(Peer &&o) noexcept;
  Peer &operator=(Peer &&o) noexcept;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer();

  // Writes all bytes (blocking socket, bounded by a send timeout); false
  // when the peer has gone.
  bool send(std::string_view bytes);
  // Writes each piece with its own send call (TCP_NODELAY is on), so the
  // other side most likely sees them in separate reads.
  bool send_pieces(std::string_view bytes, size_t piece);
  // Reads until `until` is found in the pending bytes; returns everything up
  // to and including it. Empty string on time-out or end of stream.
  std::string read_until(std::string_view until, int ms = WAIT_MS);
  // Reads exactly n bytes (fewer on time-out or end of stream).
  std::string read_exact(size_t n, int ms = WAIT_MS);
  // Reads until the peer closes (or the time-out); returns every byte.
  std::string read_to_eof(int ms = WAIT_MS);
  // One read of whatever arrives; empty on end of stream or time-out.
  std::string read_some(int ms = WAIT_MS);
  // True when the peer closes (or resets) within ms without sending more
  // bytes; pending bytes count as "not closed".
  bool closed_within(int ms = WAIT_MS);
  // Half-close our writing side.
  void shutdown_write();
  // Close with a reset (SO_LINGER 0).
  void reset();
  void close();
  bool eof = false;  // the peer closed its side
  bool error = false;
  int last_errno = 0;  // of the last failed send
 private:
  // Reads once into pending; false on end of stream, error or time-out.
  bool fill(int64_t deadline);
};

// A parsed HTTP message head with its body.
struct Message {
  std::string raw;         // every byte as received (head and body framing)
  std::string head;        // head including the blank line
  std::string start_line;  // first line without CRLF
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;       // payload with chunk framing removed
  bool complete = false;  // the body ended as its framing says
  int status = 0;         // replies

  // First header of that name (case-insensitive), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};
using Request = Message;
using Reply = Message;

// How a reply body is delimited when reading it.
enum class BodyRule { Auto, None, UntilClose };

// Reads one message head and its body from p: Content-Length, chunked, or
// (BodyRule::UntilClose / a reply without either) until close. Requests
// without length have no body.
Message read_message(Peer &p, bool is_reply, BodyRule rule = BodyRule::Auto, int ms = WAIT_MS);

// ---------------------------------------------------------------- backend

struct BackendConn : Peer {
  BackendConn() = default;
  explicit BackendConn(int f) : Peer(f) {}
  // The next request head and its body (Content-Length or chunked).
  Request read_request(int ms = WAIT_MS) { return read_message(*this, false, BodyRule::Auto, ms); }
  // Only the head, leaving the body to the caller.
  std::string read_head(int ms = WAIT_MS) { return read_until("\r\n\r\n", ms); }
};

// A scripted backend: a listening socket on 127.0.0.1 (or another local
// address) whose connections the test accepts and drives itself.
struct Backend {
  int listenfd = -1;
  std::string host;
  int port = 0;

  explicit Backend(const char *host = "127.0.0.1", int port = 0);
  ~Backend();
  Backend(const Backend &) = delete;
  Backend &operator=(const Backend &) = delete;

  // The next connection; fd -1 on time-out.
  BackendConn accept(int ms = WAIT_MS);
  // True when a connection is waiting to be accepted right now.
  bool has_pending_connection();
  // Stop listening (connects are then refused).
  void stop();
  std::string webserver_line() const;
};

// Accepts on whichever backend gets a connection first; returns its index.
int accept_any(std::initializer_list<Backend *> backends, BackendConn &out, int ms = WAIT_MS);
// The next request on any of `conns` or on a new connection (added to
// conns): backend connections are pooled, so a request may come on any idle
// one. *which is the index of the connection it came on. Connections found
// closed are dropped from conns.
Request next_request_any(Backend &be, std::vector<BackendConn> &conns, size_t *which, int *accepted = nullptr);

// ---------------------------------------------------------------- proxy

struct Proxy {
  TempDir dir;
  std::string conf_path, pid_path, log_path, stderr_path, errorpage_path;
  int port = 0;
  pid_t pid = -1;
  bool started = false;
  bool stopped = false;
  int exit_status = -1;  // after stop(): the exit status, or 128+signal

  // lines: directives added to the generated configuration (backends,
  // switches). The harness adds listen, daemon, pidfile and attacklog, turns
  // caching and compression off and bounds the drain of a stop to a second
  // (`timeout drain 1`), unless the lines set them.
  // nofile_limit: when above 0, the proxy runs with RLIMIT_NOFILE soft and
  // hard limits of that many descriptors (its client table is sized by it).
  explicit Proxy(std::vector<std::string> lines = {}, std::string_view errorpage = {}, int nofile_limit = 0);
  ~Proxy();
  Proxy(const Proxy &) = delete;
  Proxy &operator=(const Proxy &) = delete;

  // SIGTERM, then SIGKILL after a bounded wait; returns true when it
  // exited by itself with status 0.
  bool stop();
  // Still running (not exited, not crashed).
  bool alive();
  std::string attack_log() const { return read_file(log_path); }
  // Waits (bounded, on file change notifications) until the attack log
  // contains needle.
  bool wait_log(std::string_view needle, int ms = WAIT_MS) const;
  // Peak resident memory of the proxy in kilobytes (VmHWM).
  long peak_rss_kb() const;
  // Client connections the proxy process holds open right now: its
  // descriptors of accepted sockets on the listening port, whatever their
  // TCP state.
  int clients_held() const;
  // Waits (bounded) until clients_held() is n.
  bool wait_clients_held(int n, int ms = WAIT_MS) const;
};

// ---------------------------------------------------------------- client

struct Client : Peer {
  explicit Client(const Proxy &p);
  // source: local address to connect from (default: the system's choice).
  Client(const char *host, int port, const char *source = nullptr);
  Reply read_reply(BodyRule rule = BodyRule::Auto, int ms = WAIT_MS) {
    return read_message(*this, true, rule, ms);
  }
};

// The next request the proxy forwards on behalf of one client: on bc, its
// kept backend connection, or on a new one (then put in bc), whichever
// brings it; new connections are counted in *accepted when given. The
// caller has only that request in flight, so a pending connection is its.
Request next_request(Backend &be, BackendConn &bc, int *accepted = nullptr);

// ---------------------------------------------------------------- the usual cast

// A backend, the proxy configured to relay to it (its webserver line, then
// `extra`), and one client connected to the proxy: the set-up of most tests.
// Check proxy.started before the conversation.
struct Trio {
  Backend be;
  Proxy proxy;
  Client c;
  BackendConn bc;  // the backend's side of the requests forwarded so far

  explicit Trio(std::vector<std::string> extra = {}, std::string_view errorpage = {});

  // c sends request and the backend reads it: on bc while it is open, so
  // that a kept connection must carry it, else on the next one accepted.
  Request forward(std::string_view request);
  // bc sends reply; returns the reply as c reads it.
  Reply answer(std::string_view reply, BodyRule rule = BodyRule::Auto);
  // The whole exchange: forward, then answer.
  Reply exchange(std::string_view request, std::string_view reply);
  // A fresh client connection in c, with no backend connection yet.
  void reconnect();
  // Checks that c's connection does what the head of r, its last reply,
  // said: after Close the proxy closes it; after Keep-Alive it carries the
  // next request (on a kept or a new backend connection) and its whole
  // reply, with no stray byte before it. "" when it holds, else what is wrong.
  std::string connection_as_said(const Reply &r);
};

// A minimal GET request head.
std::string get(std::string_view url, std::string_view host = "www.example.com", std::string_view extra = {},
                bool http11 = true);
// A backend reply with a Content-Length body.
std::string ok_reply(std::string_view body, std::string_view extra = {});

// Series (name with labels) to value, from the whole reply to a metrics
// scrape; empty when the reply has no body.
std::map<std::string, std::string> metrics_series(const std::string &reply);

// Checks the exact block redirect: the five lines, no body, then close.
// Returns "" when it holds, else what is wrong.
std::string check_block_redirect(const std::string &received);
// Reads c to its end and checks it is exactly the block redirect followed
// by the close; "" when it is, else what is wrong.
std::string blocked(Client &c);

// ---------------------------------------------------------------- helpers

// Whether the text is a request id of ours: 16 lower-case hex digits.
bool is_request_id(std::string_view text);
// The head with the value of its X-Request-Id line written as "<id>" when
// it is one of ours, so that a forwarded head compares byte for byte.
std::string mask_request_id(std::string head);

// Runs an external program (argv[0] looked up in PATH), stdout to a file;
// returns its pid.
pid_t spawn(const std::vector<std::string> &argv, const std::string &stdout_path);
// Waits for the process (bounded); returns the exit status, or -1 on time-out
// (the process is then killed).
int wait_process(pid_t pid, int ms);
bool have_program(const char *name);

// Inflates one whole gzip file; false unless `in` is exactly one complete
// gzip member (trailer and its CRC included, nothing after it).
bool inflate_gzip(std::string_view in, std::string &out);

// Enters a private network namespace with loopback up and extra addresses
// on lo; false (with the reason) where no namespace can be made.
bool enter_private_netns(const std::vector<std::string> &addrs, std::string &why);

// The fixture of tests that need addresses besides 127.0.0.1, standing in
// for other hosts or for the host's own interfaces: each test runs in a
// private network namespace with `addrs` on lo, or is skipped where no
// namespace can be made.
class PrivateNetns : public ::testing::Test {
 protected:
  explicit PrivateNetns(std::vector<std::string> addrs) : addrs_(std::move(addrs)) {}
  void SetUp() override {
    std::string why;
    if (!enter_private_netns(addrs_, why)) GTEST_SKIP() << "no private network namespace: " << why;
  }

 private:
  std::vector<std::string> addrs_;
};

}  // namespace e2e
