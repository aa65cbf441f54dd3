// The engine's TLS: reads and writes through a session over real loopback
// connections, the handshake inside the first operations, the close alert,
// a peer that speaks no TLS, and the per-pass handshake budget.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "http/currenttime.h"
#include "net/sockets.h"

namespace {

constexpr int MAX_FD = 1029;
constexpr auto WAIT = std::chrono::seconds(5);  // a bounded wait for what a socket reports

// A self-signed ECDSA certificate for "test.local", made in memory.
SSL_CTX *server_context() {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME *name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("test.local"), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

struct Accepted {
  std::vector<int> fds;
};

void on_accept(int fd, sockaddr_28, void *data) { static_cast<Accepted *>(data)->fds.push_back(fd); }

struct Read {
  int calls = 0;
  std::string bytes;
  int error = -1;
  int closed = -1;
};

void on_read(int, void *data, buffer *b, int error, int closed) {
  Read *r = static_cast<Read *>(data);
  r->calls++;
  if (b) {
    r->bytes.assign(b->buf, static_cast<size_t>(b->size));
    buffer_unref(b);
  }
  r->error = error;
  r->closed = closed;
}

struct Written {
  int calls = 0;
  int error = -1;
};

void on_written(int, void *data, buffer *, int error) {
  Written *w = static_cast<Written *>(data);
  w->calls++;
  w->error = error;
}

// A blocking TLS client on its own thread: connects, then runs `talk`.
struct TlsClient {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL *ssl = nullptr;
  int fd = -1;
  std::thread thread;
  bool connected = false;

  template <class Talk>
  void start(int port, Talk talk) {
    thread = std::thread([this, port, talk] {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      SSL_set_tlsext_host_name(ssl, "test.local");
      connected = SSL_connect(ssl) == 1;
      if (connected) talk(ssl);
    });
  }
  ~TlsClient() {
    if (thread.joinable()) thread.join();
    if (ssl) SSL_free(ssl);
    if (fd >= 0) close(fd);
    SSL_CTX_free(ctx);
  }
};

std::string read_exactly(SSL *ssl, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const int r = SSL_read(ssl, out.data() + got, static_cast<int>(n - got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

class SocketsTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_current_time();
    bufferpool_init(&pool, 16384, 16);
    sockets_settings st{};
    st.max_total_fd = MAX_FD;
    st.num_listen = 1;
    st.num_backends = 1;
    st.connect_timeout = 10;
    st.tls_handshake_steps = budget;
    sockets_init(&s, st);
    ctx = server_context();
    listener = sockets_new(&s, AF_INET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 64));
    socklen_t len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    sockets_listen(&s, listener, on_accept, &accepted);
  }
  void TearDown() override {
    sockets_release(&s);
    bufferpool_release(&pool);
    SSL_CTX_free(ctx);
  }
  // Passes (which may not sleep while handshakes wait) until `done`, for at
  // most WAIT.
  template <class Pred>
  bool run_until(Pred done) {
    const auto until = std::chrono::steady_clock::now() + WAIT;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      sockets_checkevents(&s, 10);
    }
    return done();
  }
  // The next accepted client, its session started.
  int next_tls_client() {
    if (!run_until([&] { return accepted.fds.size() > taken; })) return -1;
    const int fd = accepted.fds[taken++];
    sockets_start_tls(&s, fd, SSL_new(ctx));
    return fd;
  }

  int budget = 0;
  sockets s{};
  bufferpool pool{};
  SSL_CTX *ctx = nullptr;
  int listener = -1;
  int port = 0;
  Accepted accepted;
  size_t taken = 0;  // accepted clients handed out so far
};

// The handshake happens inside the first read; bytes come decrypted both
// ways, also more than a buffer or a record holds; the engine's close sends
// the close alert.
TEST_F(SocketsTlsTest, BytesBothWaysAndTheCloseAlert) {
  const std::string big(1 << 20, 'x');
  std::string echoed;
  int last = 1;
  TlsClient client;
  client.start(port, [&](SSL *ssl) {
    SSL_write(ssl, "hello", 5);
    echoed = read_exactly(ssl, big.size());
    char byte;
    last = SSL_read(ssl, &byte, 1);
    last = last <= 0 ? SSL_get_error(ssl, last) : -1;
  });
  const int fd = next_tls_client();
  ASSERT_GT(fd, 0);
  EXPECT_TRUE(sockets_is_tls(&s, fd));
  Read r;
  sockets_read_new(&s, fd, &pool, 10, on_read, &r);
  ASSERT_TRUE(run_until([&] { return r.calls == 1; }));
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_EQ(r.error, 0);
  buffer *out = buffer_alloc(&pool);
  buffer_add(out, big.data(), static_cast<int>(big.size()));
  Written w;
  sockets_write(&s, fd, out, on_written, &w);
  ASSERT_TRUE(run_until([&] { return w.calls == 1; }));
  EXPECT_EQ(w.error, 0);
  buffer_unref(out);
  sockets_close(&s, fd);
  client.thread.join();
  EXPECT_TRUE(client.connected);
  EXPECT_TRUE(echoed == big) << echoed.size();
  EXPECT_EQ(last, SSL_ERROR_ZERO_RETURN);
}

// A client's close alert ends the engine's read as a close; a peer that
// speaks no TLS ends it as an error.
TEST_F(SocketsTlsTest, PeerCloseAndPlainBytes) {
  TlsClient client;
  client.start(port, [](SSL *ssl) { SSL_shutdown(ssl); });
  int fd = next_tls_client();
  ASSERT_GT(fd, 0);
  Read r;
  sockets_read_new(&s, fd, &pool, 10, on_read, &r);
  ASSERT_TRUE(run_until([&] { return r.calls == 1; }));
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.bytes, "");
  sockets_close(&s, fd);
  client.thread.join();

  const int plain = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(plain, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(send(plain, "GET / HTTP/1.1\r\n\r\n", 18, 0), 18);
  fd = next_tls_client();
  ASSERT_GT(fd, 0);
  Read bad;
  sockets_read_new(&s, fd, &pool, 10, on_read, &bad);
  ASSERT_TRUE(run_until([&] { return bad.calls == 1; }));
  EXPECT_NE(bad.error, 0);
  sockets_close(&s, fd);
  close(plain);
}

class SocketsTlsBudgetTest : public SocketsTlsTest {
 protected:
  void SetUp() override {
    budget = 1;
    SocketsTlsTest::SetUp();
  }
};

// With one handshake step a pass, several clients still all get through.
TEST_F(SocketsTlsBudgetTest, HandshakesBeyondTheBudgetWaitForTheNextPass) {
  constexpr int CLIENTS = 4;
  TlsClient clients[CLIENTS];
  for (TlsClient &c : clients) c.start(port, [](SSL *ssl) { SSL_write(ssl, "hi", 2); });
  Read reads[CLIENTS];
  std::vector<int> fds;
  for (int i = 0; i < CLIENTS; i++) {
    const int fd = next_tls_client();
    ASSERT_GT(fd, 0);
    fds.push_back(fd);
    sockets_read_new(&s, fd, &pool, 10, on_read, &reads[i]);
  }
  ASSERT_TRUE(run_until([&] {
    for (const Read &r : reads)
      if (r.calls == 0) return false;
    return true;
  }));
  for (const Read &r : reads) EXPECT_EQ(r.bytes, "hi");
  for (int fd : fds) sockets_close(&s, fd);
}

}  // namespace
