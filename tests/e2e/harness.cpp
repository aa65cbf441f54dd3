/*
 * Runs the proxy binary as a child process and plays both of its neighbours, client and backend,
 * over real TCP sockets from a single test thread. Reads on client and backend connections pass
 * through Peer::fill, which appends to a pending buffer that the read methods and read_message
 * then consume, so bytes beyond one message stay there for the next. A Backend has to be listening
 * before the Proxy is built, because its port goes into the generated configuration. Failures
 * while setting up or stopping are recorded as non-fatal gtest failures, which leaves objects with
 * descriptor -1 whose calls return empty or false. Proxy tracks its child through stopped and
 * exit_status, so that the process is reaped once and not signalled afterwards.
 */
#include "e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace e2e {

// The steady clock is unaffected by changes of the system time. Its origin is arbitrary, so the
// values serve for deadlines and differences and not as dates.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Clamping at 0 matters because poll takes a negative timeout as "wait forever": a deadline of
// 1000 seen at 1200 gives 0, not -200.
static int remaining(int64_t deadline) {
  int64_t r = deadline - now_ms();
  return r < 0 ? 0 : static_cast<int>(r);
}

TempDir::TempDir() {
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/brondell-e2e-XXXXXX";
  char *p = mkdtemp(tmpl);
  path = p ? p : "/tmp";
}

TempDir::~TempDir() {
  std::error_code ec;
  // After a failed mkdtemp the path is the shared /tmp itself, which must not be removed. The
  // error_code overload keeps the destructor from throwing.
  if (path != "/tmp") std::filesystem::remove_all(path, ec);
}

// A file that does not exist reads as an empty string, so wait_log can poll a log that has not
// been created yet.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Accepts numeric addresses, not host names: IPv4 is tried first, then IPv6. len receives the size
// of the matching structure, as bind and connect expect; port 0 leaves the choice to the kernel.
static bool fill_addr(const char *host, int port, sockaddr_storage &ss, socklen_t &len) {
  std::memset(&ss, 0, sizeof ss);
  auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
  if (inet_pton(AF_INET, host, &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
  if (inet_pton(AF_INET6, host, &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

// Binds to port 0, reads back the number the kernel picked and releases it again. Nothing reserves
// the port after the return, so another process may still take it. Returns -1 on failure.
int free_port(const char *host) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fill_addr(host, 0, ss, len)) return -1;
  int fd = socket(ss.ss_family, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0) {
    port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                         : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
  }
  ::close(fd);
  return port;
}

static void tune_socket(int fd) {
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small write and merge it with the next,
  // defeating send_pieces.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Splits milliseconds into seconds and microseconds: 4000 gives {4, 0}, and 4500 would give {4,
  // 500000}.
  timeval tv{WAIT_MS / 1000, (WAIT_MS % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// ---------------------------------------------------------------- Peer

Peer::Peer(Peer &&o) noexcept
    : fd(o.fd), pending(std::move(o.pending)), eof(o.eof), error(o.error), last_errno(o.last_errno) {
  // The source must forget the descriptor, or its destructor would close the connection that has
  // just been handed over.
  o.fd = -1;
}

Peer &Peer::operator=(Peer &&o) noexcept {
  // Without the self-check, close() would drop the very connection being assigned. Otherwise the
  // connection held so far is closed first, so assigning an empty BackendConn is a way to hang up.
  if (this != &o) {
    close();
    fd = o.fd;
    pending = std::move(o.pending);
    eof = o.eof;
    error = o.error;
    last_errno = o.last_errno;
    o.fd = -1;
  }
  return *this;
}

Peer::~Peer() { close(); }

// Can be called repeatedly. pending and eof are left as they are, so bytes already received can
// still be read after the close.
void Peer::close() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void Peer::reset() {
  if (fd < 0) return;
  // Linger switched on with a time of zero makes close() discard unsent data and send RST in place
  // of the normal FIN.
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Peer::shutdown_write() {
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

bool Peer::send(std::string_view bytes) {
  if (fd < 0) return false;
  size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would kill the whole test process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired send timeout arrives here too, as EAGAIN. A false result does not mean that
      // nothing was sent: earlier rounds of the loop may have delivered part of the bytes.
      last_errno = errno;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Peer::send_pieces(std::string_view bytes, size_t piece) {
  // piece must be above zero, since off advances by it. substr shortens the last piece: 10 bytes
  // in pieces of 4 go out as 4, 4 and 2.
  for (size_t off = 0; off < bytes.size(); off += piece) {
    if (!send(bytes.substr(off, piece))) return false;
    // A short pause lets each piece travel on its own; this paces the
    // sender, it does not wait for anything.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return true;
}

bool Peer::fill(int64_t deadline) {
  if (fd < 0 || eof) return false;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    // The timeout is worked out anew after an interrupting signal, so that signals cannot stretch
    // the wait beyond the deadline.
    r = poll(&p, 1, remaining(deadline));
  } while (r < 0 && errno == EINTR);
  // A time-out returns false but leaves eof unset; callers use that to tell a silent peer from a
  // closed one.
  if (r <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n > 0) {
    pending.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n == 0) {
    eof = true;
  } else if (errno != EINTR && errno != EAGAIN) {
    // A reset also counts as the end of the stream, so later reads return at once and
    // closed_within accepts it as a close.
    error = true;
    eof = true;
  }
  return false;
}

// When the terminator does not arrive, the bytes received so far stay in pending; read_message
// copies them from there into raw.
std::string Peer::read_until(std::string_view until, int ms) {
  int64_t deadline = now_ms() + ms;
  size_t from = 0;
  for (;;) {
    size_t at = pending.find(until, from);
    if (at != std::string::npos) {
      std::string out = pending.substr(0, at + until.size());
      pending.erase(0, at + until.size());
      return out;
    }
    // Resumes the search where a terminator split between two reads could begin. With "GET\r\n\r"
    // pending (6 bytes) and a 4-byte terminator, from becomes 6 - 4 + 1 = 3, and a following "\n"
    // completes the match at 3.
    from = pending.size() >= until.size() ? pending.size() - until.size() + 1 : 0;
    if (!fill(deadline)) return {};
  }
}

std::string Peer::read_exact(size_t n, int ms) {
  int64_t deadline = now_ms() + ms;
  while (pending.size() < n && fill(deadline)) {
  }
  // A short result is still taken out of pending, so the caller has to compare the returned size
  // with n to notice a time-out or an early close.
  size_t take = std::min(n, pending.size());
  std::string out = pending.substr(0, take);
  pending.erase(0, take);
  return out;
}

// The returned bytes look the same after a close and after a time-out; eof tells which of the two
// ended the read.
std::string Peer::read_to_eof(int ms) {
  int64_t deadline = now_ms() + ms;
  while (fill(deadline)) {
  }
  std::string out = std::move(pending);
  // A moved-from string has an unspecified value, so it is emptied explicitly before the next fill
  // appends to it.
  pending.clear();
  return out;
}

std::string Peer::read_some(int ms) {
  // Bytes left over from an earlier read are returned immediately, without touching the socket.
  if (pending.empty()) fill(now_ms() + ms);
  std::string out = std::move(pending);
  pending.clear();
  return out;
}

bool Peer::closed_within(int ms) {
  if (!pending.empty()) return false;
  int64_t deadline = now_ms() + ms;
  // One successful fill makes pending non-empty and ends the loop, so data arriving before the
  // close gives false. A time-out also gives false, as eof is still unset.
  while (!eof && pending.empty() && fill(deadline)) {
  }
  return eof && pending.empty();
}

// ---------------------------------------------------------------- messages

static std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 may be;
  // hence the cast to unsigned char.
  for (auto &ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Names are compared without regard to case, but the value comes back as it was sent. An empty
// result can also mean a header with an empty value; has_header tells the two apart.
std::string Message::header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto &[k, v] : headers)
    if (lower(k) == n) return v;
  return {};
}

bool Message::has_header(std::string_view name) const {
  std::string n = lower(name);
  for (const auto &[k, v] : headers)
    if (lower(k) == n) return true;
  return false;
}

// Relies on the head containing at least one CRLF, which holds because read_message passes what
// read_until returned up to the blank line.
static void parse_head(Message &m) {
  size_t eol = m.head.find("\r\n");
  m.start_line = m.head.substr(0, eol);
  size_t pos = eol + 2;
  while (pos < m.head.size()) {
    size_t e = m.head.find("\r\n", pos);
    // A CRLF right at pos is the blank line that ends the head.
    if (e == std::string::npos || e == pos) break;
    std::string line = m.head.substr(pos, e - pos);
    size_t colon = line.find(':');
    // A line without a colon is left out of headers but remains visible in head. Blanks before the
    // value are skipped, while trailing ones are kept.
    if (colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) v++;
      m.headers.emplace_back(line.substr(0, colon), line.substr(v));
    }
    pos = e + 2;
  }
  // Only a start line beginning with "HTTP/" yields a status: in "HTTP/1.1 200 OK" the number is
  // read after the first blank, giving 200. A request keeps 0.
  if (m.start_line.rfind("HTTP/", 0) == 0) {
    size_t sp = m.start_line.find(' ');
    if (sp != std::string::npos) m.status = std::atoi(m.start_line.c_str() + sp + 1);
  }
}

// Appends the payload to body and the framing as well to raw. The steps share one deadline, so a
// slow trickle of chunks cannot extend the total wait.
static bool read_chunked(Peer &p, Message &m, int64_t deadline) {
  for (;;) {
    std::string line = p.read_until("\r\n", remaining(deadline));
    if (line.empty()) return false;
    m.raw += line;
    // strtoul stops at the first character that is not a hex digit, so a chunk extension is
    // ignored: "1a;x" gives 26.
    size_t size = std::strtoul(line.c_str(), nullptr, 16);
    if (size == 0) {
      // After the zero chunk come optional trailer lines, ended by an empty one. They are kept in
      // raw and do not become headers.
      for (;;) {
        std::string trailer = p.read_until("\r\n", remaining(deadline));
        if (trailer.empty()) return false;
        m.raw += trailer;
        if (trailer == "\r\n") return true;
      }
    }
    // The two extra bytes are the CRLF closing the chunk: for "5\r\nhello\r\n" this reads 7 bytes
    // and adds 5 to body. A truncated chunk is put into raw before the size check, so that a
    // failure message can show it.
    std::string data = p.read_exact(size + 2, remaining(deadline));
    m.raw += data;
    if (data.size() != size + 2) return false;
    m.body.append(data, 0, size);
  }
}

Message read_message(Peer &p, bool is_reply, BodyRule rule, int ms) {
  // Head and body share this deadline; the body gets whatever time the head has left over.
  int64_t deadline = now_ms() + ms;
  Message m;
  m.head = p.read_until("\r\n\r\n", ms);
  // Without a whole head, complete stays false and raw shows the partial bytes, which also remain
  // in pending.
  if (m.head.empty()) {
    m.raw = p.pending;
    return m;
  }
  m.raw = m.head;
  parse_head(m);
  bool chunked = lower(m.header("Transfer-Encoding")).find("chunked") != std::string::npos;
  bool has_length = m.has_header("Content-Length");
  bool no_body =
      rule == BodyRule::None || (is_reply && (m.status / 100 == 1 || m.status == 204 || m.status == 304));
  // Tested before the framing headers because a reply to HEAD, or a 304, may announce a
  // Content-Length with no body following. Bytes that do arrive after such a head stay in pending.
  if (no_body) {
    m.complete = true;
  } else if (rule == BodyRule::UntilClose) {
    m.body = p.read_to_eof(remaining(deadline));
    m.raw += m.body;
    // Only a real end of stream completes a body delimited by the close; after a time-out the part
    // received is returned as incomplete.
    m.complete = p.eof;
  } else if (chunked) {
    m.complete = read_chunked(p, m, deadline);
  } else if (has_length) {
    size_t n = std::strtoul(m.header("Content-Length").c_str(), nullptr, 10);
    m.body = p.read_exact(n, remaining(deadline));
    m.raw += m.body;
    m.complete = m.body.size() == n;
  } else if (is_reply) {
    m.body = p.read_to_eof(remaining(deadline));
    m.raw += m.body;
    m.complete = p.eof;
  } else {
    m.complete = true;
  }
  return m;
}

// ---------------------------------------------------------------- backend

Backend::Backend(const char *h, int p) : host(h) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fill_addr(h, p, ss, len)) {
    // ADD_FAILURE marks the test failed but does not end it. listenfd stays -1, which the methods
    // of Backend check before they touch the socket.
    ADD_FAILURE() << "bad backend address " << h;
    return;
  }
  listenfd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a backend take a fixed port again while earlier connections on it are still in TIME_WAIT.
  setsockopt(listenfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The kernel completes handshakes for the backlog by itself, so the proxy can connect before the
  // test gets round to calling accept. This is what lets one thread play both sides.
  if (bind(listenfd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(listenfd, 128) != 0) {
    ADD_FAILURE() << "backend cannot listen on " << h << ": " << std::strerror(errno);
    ::close(listenfd);
    listenfd = -1;
    return;
  }
  // With port 0 the kernel has chosen the number; it is read back here for webserver_line.
  getsockname(listenfd, reinterpret_cast<sockaddr *>(&ss), &len);
  port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
}

Backend::~Backend() { stop(); }

void Backend::stop() {
  if (listenfd >= 0) ::close(listenfd);
  listenfd = -1;
}

BackendConn Backend::accept(int ms) {
  if (listenfd < 0) return BackendConn();
  pollfd p{listenfd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return BackendConn();
  int fd = ::accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) tune_socket(fd);
  return BackendConn(fd);
}

bool Backend::has_pending_connection() {
  if (listenfd < 0) return false;
  pollfd p{listenfd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

std::string Backend::webserver_line() const { return "webserver " + host + " " + std::to_string(port); }

int accept_any(std::initializer_list<Backend *> backends, BackendConn &out, int ms) {
  std::vector<pollfd> fds;
  // A stopped backend has descriptor -1, which poll skips, so the indexes still match the order of
  // the list. When several are ready, the first in the list wins.
  for (Backend *b : backends) fds.push_back({b->listenfd, POLLIN, 0});
  if (poll(fds.data(), fds.size(), ms) <= 0) return -1;
  int i = 0;
  for (Backend *b : backends) {
    if (fds[i].revents & POLLIN) {
      out = b->accept(0);
      return i;
    }
    i++;
  }
  return -1;
}

// ---------------------------------------------------------------- proxy

static int connect_to(const char *host, int port, const char *source = nullptr) {
  sockaddr_storage ss;
  socklen_t len;
  if (!fill_addr(host, port, ss, len)) return -1;
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Binding before connect fixes the local address, with port 0 leaving the port to the kernel.
  // source has to be of the same address family as host, or the bind fails.
  if (source) {
    sockaddr_storage local;
    socklen_t local_len;
    if (!fill_addr(source, 0, local, local_len) ||
        bind(fd, reinterpret_cast<sockaddr *>(&local), local_len) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  tune_socket(fd);
  return fd;
}

// A pidfd becomes readable when its process exits, so poll can wait for that with a timeout. Where
// the kernel lacks the call the result is -1, and reap falls back to short sleeps.
static int pidfd_of(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits for our child to exit, at most ms; records its status.
static bool reap(pid_t pid, int ms, int &status_out) {
  int pfd = pidfd_of(pid);
  int64_t deadline = now_ms() + ms;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      // A death by signal is mapped the way a shell does it: SIGKILL, number 9, gives 137.
      status_out = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (pfd >= 0) ::close(pfd);
      return true;
    }
    // The deadline is checked after waitpid, so the child gets one look even with ms at 0. On
    // failure status_out keeps its former value.
    if (r < 0 || remaining(deadline) == 0) break;
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      poll(&p, 1, remaining(deadline));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  if (pfd >= 0) ::close(pfd);
  return false;
}

// A port for the proxy to listen on, below the kernel's range of ephemeral
// ports, so that no client or backend socket of a concurrent test takes it
// between the choice and brondell's bind.
static int listen_port() {
  // Seeded once per process from its pid and the clock, so that test processes running in parallel
  // are likely to try different ports.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(now_ms()));
  constexpr int LOW = 20000, HIGH = 32000;
  for (int attempt = 0; attempt < 100; attempt++) {
    // Gives 20000 to 31999; HIGH itself is excluded.
    int port = LOW + static_cast<int>(rng() % (HIGH - LOW));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return free_port();
}

// TCP state of a listening socket in /proc/net/tcp.
constexpr std::string_view TCP_LISTEN = "0A";

// Descriptors of process pid that are TCP sockets with local port `port`,
// counting listeners or everything else.
static int sockets_on_port(pid_t pid, int port, bool listeners) {
  // Works in two steps: the kernel's tables give the inodes of sockets with the wanted port and
  // state, then the links in the process's fd directory show which of them it holds. The tables
  // alone do not name the owning process.
  std::vector<std::string> inodes;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      size_t colon = local.rfind(':');
      // Skips listeners when connections are wanted and connections when listeners are wanted.
      if ((state == TCP_LISTEN) != listeners || colon == std::string::npos) continue;
      // The address column holds hexadecimal, as in "0100007F:4E20", where 4E20 is port 20000. The
      // inode is put in the form that a link in the fd directory has.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
    }
  }
  if (inodes.empty()) return 0;
  int count = 0;
  // Descriptors, or the process itself, may vanish during the scan; with an error code, a
  // directory that cannot be opened or a link that cannot be read does not throw.
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    for (const auto &i : inodes)
      if (target == i) count++;
  }
  return count;
}

// True when process pid holds a socket listening on port (IPv4 or IPv6).
static bool owns_listener(pid_t pid, int port) { return sockets_on_port(pid, port, true) > 0; }

Proxy::Proxy(std::vector<std::string> lines, std::string_view errorpage, int nofile_limit) {
  conf_path = dir.file("brondell.conf");
  pid_path = dir.file("brondell.pid");
  log_path = dir.file("attack.log");
  stderr_path = dir.file("stderr.txt");
  if (!errorpage.empty()) {
    errorpage_path = dir.file("error.html");
    write_file(errorpage_path, errorpage);
  }
  // The port is free when chosen but may be taken before brondell binds
  // it; a failed bind (exit status 255) is retried on another port.
  constexpr int BIND_FAILED = 255;
  std::string conf;
  for (int attempt = 0; attempt < 3; attempt++) {
    port = listen_port();
    conf = "listen 127.0.0.1 " + std::to_string(port) + "\n";
    conf += "daemon no\n";
    conf += "pidfile " + pid_path + "\n";
    conf += "attacklog " + log_path + "\n";
    conf += "enable_caching no\n";
    conf += "enable_compression no\n";
    // stop() must not wait out the drain of an exchange a test left open.
    conf += "timeout drain 1\n";
    for (const auto &l : lines) conf += l + "\n";
    if (!errorpage_path.empty()) conf += "errorpage " + errorpage_path + "\n";
    write_file(conf_path, conf);
    // A former attempt left these set through alive(), which would otherwise report the new child
    // as already gone.
    stopped = false;
    exit_status = -1;

    pid = fork();
    if (pid == 0) {
      // A test process that dies without its destructors takes the proxy
      // with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int in = open("/dev/null", O_RDONLY);
      int out = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      if (nofile_limit > 0) {
        // The hard limit is lowered together with the soft one, so that an unprivileged proxy
        // cannot raise it again.
        rlimit lim{static_cast<rlim_t>(nofile_limit), static_cast<rlim_t>(nofile_limit)};
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(127);
      }
      execl(BRONDELL_BINARY, "brondell", conf_path.c_str(), static_cast<char *>(nullptr));
      // _exit skips the exit handlers and buffered output copied from the test process. 127
      // differs from BIND_FAILED, so a binary that cannot be run is not retried.
      _exit(127);
    }
    // Start-up probes the descriptor limit and reads the configuration;
    // under the sanitizers this takes a while, hence the generous bound.
    int64_t deadline = now_ms() + 20000;
    for (;;) {
      // Another program may hold the port; only our own listener counts.
      if (owns_listener(pid, port)) {
        // Connecting proves that the listener is usable. The proxy therefore sees one connection
        // that closes without sending anything before the test's own clients.
        int fd = connect_to("127.0.0.1", port);
        if (fd >= 0) {
          ::close(fd);
          started = true;
          break;
        }
      }
      // alive() also reaps a child that has exited and fills in stopped and exit_status, which the
      // retry decision below depends on.
      if (!alive() || remaining(deadline) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Another round is worth trying only when the child exited with the bind status. A proxy still
    // running at the deadline is left for the destructor to stop.
    if (started || !stopped || exit_status != BIND_FAILED) break;
  }
  if (!started) {
    ADD_FAILURE() << "brondell did not start listening (exit status " << exit_status << ")\nconfiguration:\n"
                  << conf << "output:\n"
                  << read_file(stderr_path);
  }
}

bool Proxy::alive() {
  if (stopped || pid <= 0) return false;
  int st = 0;
  // waitpid hands out the status of a child once. stopped records that, so that later calls
  // neither wait for nor signal a pid the system may have given to another process.
  if (waitpid(pid, &st, WNOHANG) == pid) {
    stopped = true;
    exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool Proxy::stop() {
  // False as well when the process had already been found gone, even with status 0; exit_status
  // then holds the result.
  if (stopped || pid <= 0) return false;
  kill(pid, SIGTERM);
  if (!reap(pid, 5000, exit_status)) {
    // The second reap collects the killed process, usually leaving 137 in exit_status. The result
    // is false all the same, since it did not exit by itself.
    kill(pid, SIGKILL);
    reap(pid, 5000, exit_status);
    stopped = true;
    return false;
  }
  stopped = true;
  return exit_status == 0;
}

Proxy::~Proxy() {
  // The constructor has already reported the failed start, so this just ends a child that may
  // still be running.
  if (!started) {
    stop();
    return;
  }
  // Asking alive() before sending SIGTERM separates a crash during the test from a failure to
  // stop. A test that called stop() itself gets neither report. The directory is removed after
  // this body, so stderr can still be read here.
  if (!stopped && !alive()) {
    ADD_FAILURE() << "brondell died during the test (status " << exit_status << ")\n"
                  << read_file(stderr_path);
    return;
  }
  // An orderly stop exits with 0; anything else (a sanitizer report at
  // exit, a hang) is a fault of the run.
  if (!stopped && !stop())
    ADD_FAILURE() << "brondell did not stop cleanly on SIGTERM (status " << exit_status << ")\n"
                  << read_file(stderr_path);
}

bool Proxy::wait_log(std::string_view needle, int ms) const {
  int64_t deadline = now_ms() + ms;
  int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The watch is set before the first read of the log, so a write that falls between the read and
  // the poll leaves an event and is not missed.
  if (in >= 0) inotify_add_watch(in, dir.path.c_str(), IN_MODIFY | IN_CREATE | IN_CLOSE_WRITE);
  bool found = false;
  for (;;) {
    if (read_file(log_path).find(needle) != std::string::npos) {
      found = true;
      break;
    }
    if (remaining(deadline) == 0) break;
    if (in >= 0) {
      pollfd p{in, POLLIN, 0};
      // The cap of 100 ms makes the loop read the log again even when no event arrives.
      poll(&p, 1, std::min(remaining(deadline), 100));
      char buf[4096];
      // Empties the event queue, or the next poll would return at once for old events. The
      // descriptor is non-blocking, so the read fails when nothing is left.
      while (read(in, buf, sizeof buf) > 0) {
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (in >= 0) ::close(in);
  return found;
}

// Gives -1 when the status file or its VmHWM line is missing, as after the process has been
// reaped, so it has to be called while the proxy runs.
long Proxy::peak_rss_kb() const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Accepted sockets share the local port of the listener, which is how they are recognised.
// Connections still in the backlog have no descriptor in the proxy and are not counted.
int Proxy::clients_held() const { return pid > 0 ? sockets_on_port(pid, port, false) : 0; }

bool Proxy::wait_clients_held(int n, int ms) const {
  int64_t deadline = now_ms() + ms;
  for (;;) {
    // The count has to be exactly n at the moment of a check; passing through n between two checks
    // goes unnoticed.
    if (clients_held() == n) return true;
    if (remaining(deadline) == 0) return false;
    // The proxy's descriptor table gives no notice of changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---------------------------------------------------------------- client

Client::Client(const Proxy &p) : Client("127.0.0.1", p.port) {}

Client::Client(const char *host, int port, const char *source) : Peer(connect_to(host, port, source)) {
  if (fd < 0) ADD_FAILURE() << "client cannot connect to " << host << ":" << port;
}

Request next_request(Backend &be, BackendConn &bc, int *accepted) {
  const int64_t deadline = now_ms() + WAIT_MS;
  while (bc.pending.empty()) {
    // With no connection in bc its descriptor is -1, which poll ignores, leaving just the listener
    // to wait for.
    pollfd p[2] = {{be.listenfd, POLLIN, 0}, {bc.fd, POLLIN, 0}};
    if (poll(p, 2, remaining(deadline)) <= 0) return {};
    // The kept connection is looked at before the listener. A hang-up also sets revents, and the
    // read below then finds the end of the stream.
    if (p[1].revents) break;
    // The assignment closes the previous backend connection. The loop then waits for the request
    // itself, as a new connection may arrive before its bytes.
    bc = be.accept(0);
    if (accepted) (*accepted)++;
  }
  Request r = bc.read_request();
  if (r.head.empty() && bc.eof) {  // the kept connection was closed: the request comes on a new one
    bc = BackendConn();
    // The repeated call starts with a fresh WAIT_MS, and accepted keeps counting across it.
    return next_request(be, bc, accepted);
  }
  return r;
}

Request next_request_any(Backend &be, std::vector<BackendConn> &conns, size_t *which, int *accepted) {
  const int64_t deadline = now_ms() + WAIT_MS;
  for (;;) {
    // Bytes already buffered come first, because poll cannot see them and would wait for more.
    for (size_t i = 0; i < conns.size(); i++)
      if (!conns[i].pending.empty()) {
        *which = i;
        return conns[i].read_request();
      }
    // Slot 0 is the listener, so slot i belongs to conns[i - 1].
    std::vector<pollfd> p{{be.listenfd, POLLIN, 0}};
    for (const BackendConn &bc : conns) p.push_back({bc.fd, POLLIN, 0});
    if (poll(p.data(), p.size(), remaining(deadline)) <= 0) return {};
    if (p[0].revents) {
      conns.push_back(be.accept(0));
      if (accepted) (*accepted)++;
      // conns has grown and no longer matches the poll set, so both are gone through again from
      // the start.
      continue;
    }
    for (size_t i = 1; i < p.size(); i++) {
      if (!p[i].revents) continue;
      Request r = conns[i - 1].read_request();
      if (r.head.empty() && conns[i - 1].eof) {
        // Erasing shifts the later connections down by one, so the scan stops here and the poll
        // set is rebuilt.
        conns.erase(conns.begin() + static_cast<long>(i - 1));
        break;
      }
      *which = i - 1;
      return r;
    }
  }
}

// ---------------------------------------------------------------- trio

static std::vector<std::string> relaying_to(const Backend &be, std::vector<std::string> extra) {
  extra.insert(extra.begin(), be.webserver_line());
  return extra;
}

// Members are built in the order of their declaration: the backend listens before the proxy is
// given its port, and the proxy runs before the client connects. Destruction goes the other way,
// closing both connections before the proxy is stopped.
Trio::Trio(std::vector<std::string> extra, std::string_view errorpage)
    : proxy(relaying_to(be, std::move(extra)), errorpage), c(proxy) {}

Request Trio::forward(std::string_view request) {
  c.send(request);
  // An open bc is kept even if the proxy has turned to another connection; the read then returns
  // an incomplete request, which exposes a lost keep-alive.
  if (bc.fd < 0) bc = be.accept();
  return bc.read_request();
}

Reply Trio::answer(std::string_view reply, BodyRule rule) {
  bc.send(reply);
  return c.read_reply(rule);
}

Reply Trio::exchange(std::string_view request, std::string_view reply) {
  forward(request);
  return answer(reply);
}

std::string Trio::connection_as_said(const Reply &r) {
  const std::string said = r.header("Connection");
  if (said != "Keep-Alive") {
    if (said != "Close") return "Connection is neither Keep-Alive nor Close: [" + said + "]";
    // Stray bytes after the reply also end up here, since closed_within does not accept pending
    // data as a close.
    return c.closed_within() ? "" : "the head said Close but the connection stays";
  }
  c.send(get("/next"));
  const Request next = next_request(be, bc);
  if (next.start_line != "GET /next HTTP/1.1") return "the next request did not arrive: [" + next.head + "]";
  const Reply rn = answer(ok_reply("next", "Content-Type: text/plain\r\n"));
  // A stray byte left from the previous reply would come first in the start line and so fail this
  // comparison.
  if (rn.start_line != "HTTP/1.1 200 OK" || rn.body != "next") return "the next reply is [" + rn.raw + "]";
  return {};
}

void Trio::reconnect() {
  c.close();
  // Dropping the backend side makes the next forward accept a new connection.
  bc = BackendConn();
  c = Client(proxy);
}

// extra has to consist of whole header lines, each ending in CRLF, because the blank line follows
// it directly. An empty host leaves the Host line out.
std::string get(std::string_view url, std::string_view host, std::string_view extra, bool http11) {
  std::string r = "GET " + std::string(url) + (http11 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
  if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

// The length is taken from the body: "next" gives Content-Length: 4. As in get, the lines in extra
// bring their own CRLF.
std::string ok_reply(std::string_view body, std::string_view extra) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) +
         "\r\n" + std::string(body);
}

std::string check_block_redirect(const std::string &received) {
  if (received.rfind(BLOCK_HEAD_START, 0) != 0) return "not the block redirect: [" + received + "]";
  size_t loc = BLOCK_HEAD_START.size();
  size_t eol = received.find("\r\n", loc);
  if (eol == std::string::npos) return "no end of the Location line: [" + received + "]";
  std::string location = received.substr(loc, eol - loc);
  // The size is checked before the subtraction below, which would wrap around for a location
  // shorter than the page path.
  if (location.rfind("http", 0) != 0 || location.size() < BLOCK_PAGE_PATH.size() ||
      location.compare(location.size() - BLOCK_PAGE_PATH.size(), BLOCK_PAGE_PATH.size(), BLOCK_PAGE_PATH) !=
          0)
    return "Location is not an absolute URL of the block page: " + location;
  // The rest is compared from the CRLF that ends the Location line, with which BLOCK_HEAD_END also
  // begins; equality therefore rules out any body.
  if (received.substr(eol) != BLOCK_HEAD_END)
    return "unexpected bytes after Location: [" + received.substr(eol) + "]";
  return {};
}

std::string blocked(Client &c) {
  std::string all = c.read_to_eof();
  // Without eof the read ended by time-out, so even a correct redirect does not pass while the
  // connection stays open.
  if (!c.eof) return "connection not closed after: [" + all + "]";
  return check_block_redirect(all);
}

// ---------------------------------------------------------------- helpers

bool is_request_id(std::string_view text) {
  constexpr size_t ID_LENGTH = 16;
  return text.size() == ID_LENGTH && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string mask_request_id(std::string head) {
  // The leading CRLF ties the match to the start of a line. The name is matched in exactly this
  // spelling.
  constexpr std::string_view NAME = "\r\nX-Request-Id: ";
  const size_t at = head.find(NAME);
  if (at == std::string::npos) return head;
  const size_t from = at + NAME.size();
  const size_t eol = head.find("\r\n", from);
  // A value of another form is left in place, so that a comparison with the masked head shows it.
  if (eol != std::string::npos && is_request_id(std::string_view(head).substr(from, eol - from)))
    head.replace(from, eol - from, "<id>");
  return head;
}

bool have_program(const char *name) {
  // name becomes part of a shell command, so it should be a plain program name. "command -v" looks
  // it up without running it.
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &stdout_path) {
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in = open("/dev/null", O_RDONLY);
    int out = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char *> args;
    // execvp wants non-const pointers but does not write through them. They point into the child's
    // own copy of argv, which stays valid until the exec.
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // A program that cannot be run is not noticed by the caller here; it shows up later as status
    // 127 from wait_process.
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int wait_process(pid_t pid, int ms) {
  int status = -1;
  if (reap(pid, ms, status)) return status;
  kill(pid, SIGKILL);
  // Collects the killed child so that no zombie stays behind. Its status is discarded, as -1
  // stands for the time-out.
  reap(pid, 2000, status);
  return -1;
}

bool inflate_gzip(std::string_view in, std::string &out) {
  // Window bits that make inflate expect a gzip header and trailer.
  constexpr int GZIP_WINDOW_BITS = 16 + MAX_WBITS;
  constexpr size_t STEP = 64 * 1024;
  z_stream z{};
  if (inflateInit2(&z, GZIP_WINDOW_BITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  out.clear();
  int ret = Z_OK;
  while (ret == Z_OK) {
    size_t have = out.size();
    // The output grows by one step and is then cut to what inflate wrote. For 100000 bytes the
    // first round fills 65536; the second grows to 131072, leaves 31072 unused and trims to
    // 100000.
    out.resize(have + STEP);
    z.next_out = reinterpret_cast<Bytef *>(out.data() + have);
    z.avail_out = static_cast<uInt>(STEP);
    ret = inflate(&z, Z_NO_FLUSH);
    out.resize(have + STEP - z.avail_out);
    if (ret == Z_BUF_ERROR && z.avail_in > 0) ret = Z_OK;  // only the output was full
  }
  // Truncated input ends the loop with Z_BUF_ERROR and no input left, and trailing bytes leave
  // avail_in above zero; both give false. out may then hold the part that was inflated.
  const bool whole = ret == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole;
}

static bool set_if_up(int s, const char *name) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  // The present flags are read first, so that setting IFF_UP does not clear the others.
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  return ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

static bool add_lo_alias(int s, int n, const std::string &addr) {
  ifreq ifr{};
  // An alias label such as "lo:1" gives the interface a further IPv4 address beside 127.0.0.1.
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "lo:%d", n);
  auto *a = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
  a->sin_family = AF_INET;
  if (inet_pton(AF_INET, addr.c_str(), &a->sin_addr) != 1) return false;
  if (ioctl(s, SIOCSIFADDR, &ifr) != 0) return false;
  // Address and netmask share one union in ifreq, so writing through a now sets the mask. The
  // address has to be assigned before its mask; the full mask confines the alias to that single
  // address.
  inet_pton(AF_INET, "255.255.255.255", &a->sin_addr);
  if (ioctl(s, SIOCSIFNETMASK, &ifr) != 0) return false;
  return set_if_up(s, ifr.ifr_name);
}

bool enter_private_netns(const std::vector<std::string> &addrs, std::string &why) {
  if (unshare(CLONE_NEWNET) != 0) {
    // Read before entering a user namespace, because inside it the ids appear as the overflow id
    // until the maps are written.
    uid_t uid = getuid();
    gid_t gid = getgid();
    // Without the privilege for a network namespace alone, a new user namespace supplies it. The
    // kernel refuses this to a process with several threads, so it has to be called before any are
    // started.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      why = std::string("unshare: ") + std::strerror(errno);
      return false;
    }
    // An unprivileged process may write gid_map only after setgroups has been denied, so this
    // comes first.
    write_file("/proc/self/setgroups", "deny");
    // Maps one id: for user 1000 the line is "0 1000 1", making that user root inside the
    // namespace.
    write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // The interface ioctls need some socket to act on. It is opened after unshare, so it belongs to
  // the new namespace and not to the host's.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0 || !set_if_up(s, "lo")) {
    why = std::string("cannot bring lo up: ") + std::strerror(errno);
    if (s >= 0) ::close(s);
    return false;
  }
  int n = 1;
  for (const auto &a : addrs) {
    if (!add_lo_alias(s, n++, a)) {
      why = "cannot add " + a + " to lo: " + std::strerror(errno);
      ::close(s);
      return false;
    }
  }
  ::close(s);
  return true;
}

std::map<std::string, std::string> metrics_series(const std::string &reply) {
  std::map<std::string, std::string> out;
  const size_t body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return out;
  // Skips the four bytes of the blank line that ends the head.
  std::istringstream in(reply.substr(body + 4));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last blank because label values may contain blanks themselves: a{b="x y"} 3
    // gives the key a{b="x y"} and the value "3". For a series listed twice the later value stays.
    const size_t blank = line.rfind(' ');
    out[line.substr(0, blank)] = line.substr(blank + 1);
  }
  return out;
}

}  // namespace e2e
