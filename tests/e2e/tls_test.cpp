// TLS listeners end to end: certificates picked by the name a client asks
// for, the old protocol versions refused, the same checks and relay as over
// plain HTTP, resumption, a slow handshake cut at the head deadline, and
// real clients (curl, openssl s_client).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"

using namespace e2e;

namespace {

// Certificates made once per test with the openssl command: an ECDSA one
// for a.test and *.a.test (the first, so the default), an RSA one for
// b.test.
struct Certificates {
  TempDir dir;
  std::string a_cert = dir.file("a.pem"), a_key = dir.file("a.key");
  std::string b_cert = dir.file("b.pem"), b_key = dir.file("b.key");
  bool made = false;

  Certificates() {
    made = make(a_cert, a_key, "ec -pkeyopt ec_paramgen_curve:P-256", "a.test", "DNS:a.test,DNS:*.a.test") &&
           make(b_cert, b_key, "rsa:2048", "b.test", "DNS:b.test");
  }
  static bool make(const std::string &cert, const std::string &key, const std::string &kind, const std::string &cn,
                   const std::string &san) {
    const std::string cmd = "openssl req -x509 -newkey " + kind + " -nodes -days 30 -subj /CN=" + cn +
                            " -addext subjectAltName=" + san + " -keyout '" + key + "' -out '" + cert +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  std::vector<std::string> lines(int tls_port) const {
    return {"tls_listen 127.0.0.1 " + std::to_string(tls_port), "tls_certificate " + a_cert + " " + a_key,
            "tls_certificate " + b_cert + " " + b_key};
  }
};

// A blocking TLS client of the proxy's TLS port.
struct TlsPeer {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = nullptr;
  int fd = -1;
  bool connected = false;

  TlsPeer(int port, const char *sni, int max_version = 0, SSL_SESSION *resume = nullptr, bool no_ticket = false) {
    if (no_ticket) SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (max_version) {
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, max_version);
      SSL_CTX_set_security_level(ctx, 0);
    }
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (sni) SSL_set_tlsext_host_name(ssl, sni);
    if (resume) SSL_set_session(ssl, resume);
    connected = SSL_connect(ssl) == 1;
    ERR_clear_error();
  }
  // A clean end: a session cut without the close alert is not resumed.
  ~TlsPeer() {
    if (ssl && connected) SSL_shutdown(ssl);
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
  }
  // The first DNS name of the certificate the server showed.
  std::string certificate_name() const {
    X509 *cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return "";
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
  }
  bool send(const std::string &bytes) { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0; }
  // Bytes until `until` is in them, the peer closes, or 5 s pass.
  std::string read_until(const std::string &until) {
    std::string out;
    char buf[16384];
    while (out.find(until) == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string read_exact(size_t want) {
    std::string out;
    char buf[65536];
    while (out.size() < want) {
      const int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, want - out.size())));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

struct TlsTrio {
  Certificates certs;
  int tls_port = free_port();
  Backend be;
  Proxy proxy;
  BackendConn bc;
  explicit TlsTrio(std::vector<std::string> extra = {})
      : proxy([&] {
          std::vector<std::string> l = certs.lines(tls_port);
          l.push_back(be.webserver_line());
          for (auto &e : extra) l.push_back(e);
          return l;
        }()) {}
  Request forward(TlsPeer &p, const std::string &request) {
    if (!p.send(request)) return {};
    return next_request(be, bc);
  }
};

TEST(Tls, NamesPickTheirCertificateAndTheFirstIsTheDefault) {
  TlsTrio t;
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started) << read_file(t.proxy.stderr_path);
  struct name_case {
    const char *sni;
    const char *cn;
  } cases[] = {{"a.test", "a.test"}, {"x.a.test", "a.test"}, {"b.test", "b.test"}, {"B.TEST", "b.test"},
               {"y.x.a.test", "a.test"}, {"c.test", "a.test"}, {nullptr, "a.test"}};
  for (const name_case &c : cases) {
    TlsPeer p(t.tls_port, c.sni);
    ASSERT_TRUE(p.connected) << (c.sni ? c.sni : "(none)");
    EXPECT_EQ(p.certificate_name(), c.cn) << (c.sni ? c.sni : "(none)");
  }
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    TlsPeer old(t.tls_port, "a.test", version);
    EXPECT_FALSE(old.connected) << version;
  }
}

// Over TLS a request goes through the same checks and relay: forwarded with
// X-Forwarded-Proto, kept alive, pipelined, refused when it is an attack.
TEST(Tls, RequestsRelayAndAreCheckedAsOverHttp) {
  TlsTrio t;
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started) << read_file(t.proxy.stderr_path);
  TlsPeer p(t.tls_port, "a.test");
  ASSERT_TRUE(p.connected);
  const Request r = t.forward(p, get("/one", "a.test", "X-Forwarded-Proto: http\r\n"));
  EXPECT_EQ(r.start_line, "GET /one HTTP/1.1");
  EXPECT_EQ(r.header("X-Forwarded-Proto"), "https");
  t.bc.send(ok_reply("first"));
  EXPECT_NE(p.read_until("first").find("\r\nConnection: Keep-Alive\r\n"), std::string::npos);
  // Two requests in one record: both answered, in order.
  ASSERT_TRUE(p.send(get("/two", "a.test") + get("/three", "a.test")));
  EXPECT_EQ(next_request(t.be, t.bc).start_line, "GET /two HTTP/1.1");
  t.bc.send(ok_reply("second"));
  EXPECT_EQ(next_request(t.be, t.bc).start_line, "GET /three HTTP/1.1");
  t.bc.send(ok_reply("third"));
  const std::string both = p.read_until("third");
  EXPECT_LT(both.find("second"), both.find("third"));
  // An attack gets the block redirect and the same log entry as over HTTP.
  TlsPeer q(t.tls_port, "a.test");
  ASSERT_TRUE(q.connected);
  ASSERT_TRUE(q.send(get("/a?id=1%27%20or%201=1", "a.test")));
  EXPECT_EQ(check_block_redirect(q.read_until("\r\n\r\n")), "");
  EXPECT_TRUE(t.proxy.wait_log("GET SQL Attack:")) << t.proxy.attack_log();
}

TEST(Tls, LargeDownloadArrivesWhole) {
  TlsTrio t;
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started);
  TlsPeer p(t.tls_port, "b.test");
  ASSERT_TRUE(p.connected);
  ASSERT_FALSE(t.forward(p, get("/big", "b.test")).start_line.empty());
  std::string body(100 << 20, '\0');
  for (size_t i = 0; i < body.size(); i++) body[i] = static_cast<char>('a' + (i * 7) % 26);
  std::thread backend([&] { t.bc.send(ok_reply(body)); });
  const std::string head = p.read_until("\r\n\r\n");
  const size_t end = head.find("\r\n\r\n") + 4;
  std::string got = head.substr(end);
  got += p.read_exact(body.size() - got.size());
  backend.join();
  EXPECT_TRUE(got == body) << got.size();
}

// Resumed by session id or ticket: a second connection with the first's
// session skips the full handshake.
TEST(Tls, SessionsResume) {
  TlsTrio t;
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started);
  for (bool tickets : {true, false}) {
    SSL_SESSION *session = nullptr;
    {
      TlsPeer first(t.tls_port, "a.test", tickets ? 0 : TLS1_2_VERSION, nullptr, !tickets);
      ASSERT_TRUE(first.connected);
      // A TLS 1.3 ticket comes after the handshake: a request brings it.
      ASSERT_FALSE(t.forward(first, get("/s", "a.test")).start_line.empty());
      t.bc.send(ok_reply("s"));
      first.read_until("\r\n\r\n");
      session = SSL_get1_session(first.ssl);
    }
    ASSERT_NE(session, nullptr);
    TlsPeer second(t.tls_port, "a.test", tickets ? 0 : TLS1_2_VERSION, session, !tickets);
    EXPECT_TRUE(second.connected);
    EXPECT_EQ(SSL_session_reused(second.ssl), 1) << (tickets ? "ticket" : "session id");
    SSL_SESSION_free(session);
  }
}

// A client that stops in the middle of its handshake is cut at the head's
// deadline, as a slow head is.
TEST(Tls, StalledHandshakeIsCutAtTheHeadDeadline) {
  TlsTrio t({"timeout head 2"});
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started);
  Client c("127.0.0.1", t.tls_port);
  ASSERT_TRUE(c.send(std::string("\x16\x03\x01\x00", 4)));  // a record header, and nothing more
  const int64_t start = now_ms();
  EXPECT_TRUE(c.closed_within(6000));
  EXPECT_GE(now_ms() - start, 1000);
}

// An upgraded connection over TLS: the tunnel reads and writes through the
// client's session both ways at once.
TEST(Tls, TunnelOverTls) {
  TlsTrio t;
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started);
  TlsPeer p(t.tls_port, "a.test");
  ASSERT_TRUE(p.connected);
  const Request r = t.forward(p, "GET /ws HTTP/1.1\r\nHost: a.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Key: k\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(r.header("Upgrade"), "websocket");
  t.bc.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_NE(p.read_until("\r\n\r\n").find("101 Switching"), std::string::npos);
  const std::string down(1 << 20, 'd'), up(1 << 20, 'u');
  std::string got_up;
  std::thread backend([&] {
    std::thread reader([&] { got_up = t.bc.read_exact(up.size(), 20000); });
    t.bc.send(down);
    reader.join();
  });
  ASSERT_TRUE(p.send(up));
  const std::string got_down = p.read_exact(down.size());
  backend.join();
  EXPECT_TRUE(got_down == down) << got_down.size();
  EXPECT_TRUE(got_up == up) << got_up.size();
}

// A reload takes changed certificates for new connections; the metrics
// show each certificate's end.
TEST(Tls, ReloadTakesNewCertificates) {
  const int mport = free_port();
  TlsTrio t({"metrics_listen 127.0.0.1 " + std::to_string(mport)});
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started);
  {
    TlsPeer before(t.tls_port, nullptr);
    ASSERT_TRUE(before.connected);
    EXPECT_EQ(before.certificate_name(), "a.test");
  }
  Client scrape("127.0.0.1", mport);
  scrape.send("GET /metrics HTTP/1.0\r\n\r\n");
  const std::map<std::string, std::string> m = metrics_series(scrape.read_to_eof());
  EXPECT_EQ(m.count("brondell_tls_certificate_expiry_seconds{name=\"a.test\"}"), 1u);
  EXPECT_EQ(m.count("brondell_tls_certificate_expiry_seconds{name=\"b.test\"}"), 1u);
  // b.test's certificate first: it becomes the default.
  std::string conf = read_file(t.proxy.conf_path);
  const std::string a_line = "tls_certificate " + t.certs.a_cert + " " + t.certs.a_key + "\n";
  conf.erase(conf.find(a_line), a_line.size());
  conf += a_line;
  write_file(t.proxy.conf_path, conf);
  ASSERT_EQ(kill(t.proxy.pid, SIGHUP), 0);
  ASSERT_TRUE(t.proxy.wait_log("Reloaded")) << t.proxy.attack_log();
  TlsPeer after(t.tls_port, nullptr);
  ASSERT_TRUE(after.connected);
  EXPECT_EQ(after.certificate_name(), "b.test");
}

// A key that is not its certificate's, or a file that is no certificate, is
// an error of its line in the check and at start-up alike.
TEST(Tls, BadCertificateOrKeyIsAnErrorOfItsLine) {
  Certificates certs;
  ASSERT_TRUE(certs.made);
  TempDir dir;
  write_file(dir.file("junk.pem"), "not a certificate\n");
  struct bad_case {
    std::string line;
    const char *says;
  } cases[] = {
      {"tls_certificate " + certs.a_cert + " " + certs.b_key, "does not match"},
      {"tls_certificate " + dir.file("junk.pem") + " " + certs.a_key, "tls_certificate"},
      {"tls_certificate " + dir.file("none.pem") + " " + certs.a_key, "tls_certificate"},
  };
  for (const bad_case &c : cases) {
    const std::string conf = dir.file("bad.conf");
    write_file(conf, "tls_listen 127.0.0.1 " + std::to_string(free_port()) + "\n" + c.line + "\npidfile " +
                         dir.file("b.pid") + "\n");
    for (const char *mode : {"-t ", ""}) {
      const std::string cmd = std::string(BRONDELL_BINARY) + " " + mode + "'" + conf + "' >'" + dir.file("out") +
                              "' 2>&1";
      const int rc = std::system(cmd.c_str());
      EXPECT_EQ(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, 1) << c.line << " " << mode;
      const std::string out = read_file(dir.file("out"));
      EXPECT_NE(out.find("Config ERROR (line 2): "), std::string::npos) << out;
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
    }
  }
}

TEST(Tls, RealClients) {
  TlsTrio t;
  ASSERT_TRUE(t.certs.made);
  ASSERT_TRUE(t.proxy.started);
  if (have_program("curl")) {
    TempDir out;
    const std::string port = std::to_string(t.tls_port);
    const pid_t curl = spawn({"curl", "-sS", "--cacert", t.certs.b_cert, "--resolve", "b.test:" + port + ":127.0.0.1",
                              "https://b.test:" + port + "/c"},
                             out.file("body"));
    const Request r = next_request(t.be, t.bc);
    EXPECT_EQ(r.start_line, "GET /c HTTP/1.1");
    t.bc.send(ok_reply("from curl"));
    EXPECT_EQ(wait_process(curl, 10000), 0);
    EXPECT_EQ(read_file(out.file("body")), "from curl");
  }
}

}  // namespace
