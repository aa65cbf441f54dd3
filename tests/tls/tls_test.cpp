/*
 * Runs a tls_server against OpenSSL clients inside one process and without sockets: handshake()
 * joins the two ends by a BIO pair, steps them in turn and returns what the client saw as an
 * outcome. The TlsTest fixture makes its certificates once for the suite; start() writes a
 * configuration naming them, loads it into the global Config and builds server_ from that. Tests
 * of ticket keys install fake_clock before start() and move fake_now between handshakes. The
 * session in an outcome belongs to the caller, who may pass it to later handshakes and must free
 * it after the last one.
 */
#include "tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "conf/conf.h"
#include "tls/certs.h"

namespace {

constexpr long DAY = 24 * 3600;
// Bound on the turns each end gets; a handshake that neither completes nor fails by then counts as
// not ok.
constexpr int MAX_ROUNDS = 20;

// What one in-memory handshake gave the client.
struct outcome {
  // The other fields are filled only when this is true; otherwise they keep their defaults, a null
  // session included.
  bool ok = false;
  std::string server_cn;  // common name of the certificate the server sent
  bool ecdsa = false;     // that certificate has an EC key
  std::string alpn;
  int version = 0;
  bool reused = false;
  SSL_SESSION *session = nullptr;  // the client's, tickets read; owned
};

// Null, zero, false and empty members leave OpenSSL's client defaults alone, so {} is a plain
// client that sends no server name.
struct client_setup {
  const char *sni = nullptr;
  const char *sigalgs = nullptr;
  std::string alpn{};  // wire form; empty: no ALPN
  int min_version = 0;
  int max_version = 0;
  bool no_ticket = false;
  SSL_SESSION *session = nullptr;  // to resume
};

// One handshake between a client and t's server, through a BIO pair.
outcome handshake(tls_server &t, const client_setup &c) {
  // Each call has its own client context, so the only session a client can resume is the one given
  // in c.session.
  SSL_CTX *cctx = SSL_CTX_new(TLS_client_method());
  // The old versions need the lowest security level to be offered at all.
  if (c.max_version != 0 && c.max_version < TLS1_2_VERSION) SSL_CTX_set_security_level(cctx, 0);
  if (c.min_version != 0) SSL_CTX_set_min_proto_version(cctx, c.min_version);
  if (c.max_version != 0) SSL_CTX_set_max_proto_version(cctx, c.max_version);
  if (c.sigalgs != nullptr) {
    EXPECT_EQ(SSL_CTX_set1_sigalgs_list(cctx, c.sigalgs), 1);
  }
  if (c.no_ticket) SSL_CTX_set_options(cctx, SSL_OP_NO_TICKET);
  SSL *client = SSL_new(cctx);
  SSL *server = tls_server_new_ssl(&t);
  EXPECT_NE(server, nullptr);
  BIO *cb = nullptr, *sb = nullptr;
  // Size 0 picks OpenSSL's default buffer size. What one end writes the other reads, and an empty
  // or full buffer shows up as WANT_READ or WANT_WRITE instead of blocking.
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  // One BIO serves for both reading and writing; the SSL takes it over, so SSL_free below frees it
  // as well.
  SSL_set_bio(client, cb, cb);
  SSL_set_bio(server, sb, sb);
  SSL_set_connect_state(client);
  if (c.sni != nullptr) SSL_set_tlsext_host_name(client, c.sni);
  if (!c.alpn.empty())
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char *>(c.alpn.data()),
                        static_cast<unsigned>(c.alpn.size()));
  // The SSL takes its own reference, so the caller still owns c.session and can offer it again.
  if (c.session != nullptr) SSL_set_session(client, c.session);
  outcome o;
  // The client goes first because it sends the first message. An end that has finished returns 1
  // again at once, so the loop can wait until both report 1 in the same round.
  for (int i = 0; i < MAX_ROUNDS && !o.ok; i++) {
    const int rc = SSL_do_handshake(client);
    const int rs = SSL_do_handshake(server);
    // Wanting to read or write only means that it is the other end's turn; any other result short
    // of 1 is final.
    const auto stuck = [](SSL *s, int r) {
      const int e = SSL_get_error(s, r);
      return r != 1 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
    };
    if (stuck(client, rc) || stuck(server, rs)) break;
    o.ok = rc == 1 && rs == 1;
  }
  // A refused handshake leaves entries in this thread's error queue. SSL_get_error looks at that
  // queue, so in the next handshake a plain WANT_READ would be taken for a failure.
  ERR_clear_error();
  if (o.ok) {
    // TLS 1.3 tickets come after the handshake.
    char byte;
    // The server sends no application data, so the read yields nothing, but it makes the client
    // process the waiting tickets. Without it the session taken below could not be resumed under
    // TLS 1.3.
    EXPECT_LE(SSL_read(client, &byte, 1), 0);
    X509 *peer = SSL_get1_peer_certificate(client);
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    o.server_cn = cn;
    o.ecdsa = EVP_PKEY_get_base_id(X509_get0_pubkey(peer)) == EVP_PKEY_EC;
    X509_free(peer);
    const unsigned char *proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(client, &proto, &len);
    // Without an agreed protocol len is 0 and alpn stays empty.
    o.alpn.assign(reinterpret_cast<const char *>(proto), len);
    o.version = SSL_version(client);
    o.reused = SSL_session_reused(client) == 1;
    // get1 adds a reference, which keeps the session alive after the client is freed below.
    o.session = SSL_get1_session(client);
    // A connection freed without close_notify drops its session.
    SSL_shutdown(client);
    SSL_shutdown(server);
  }
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  return o;
}

// Atomic because the server may read it from several threads at once, as in
// LoopThreadsShareTheServer.
std::atomic<int64_t> fake_now;
int64_t fake_clock() { return fake_now.load(); }

// Certificates made once: RSA and ECDSA for example.test and its wildcard,
// RSA for other.test.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char dir[] = "/tmp/tls_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::vector<std::string> example = {"example.test", "*.example.test"};
    rsa_ = make_cert(dir_, "rsa", cert_key::rsa, example, "example rsa", 90 * DAY);
    // The wildcard comes first and in mixed case, which CertificatesListTheirNamesAndEnds relies
    // on to see the name reported in lower case.
    ecdsa_ = make_cert(dir_, "ecdsa", cert_key::ecdsa, {"*.Example.Test", "example.test"}, "example ecdsa", 90 * DAY);
    other_ = make_cert(dir_, "other", cert_key::rsa, {"other.test"}, "other", 90 * DAY);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  // Some tests, such as ProtocolVersions, have released the server by themselves before this runs,
  // so tls_server_release has to accept a server that is already released.
  void TearDown() override { tls_server_release(&server_); }

  // Reads a configuration of the certificate lines plus `extra`, and builds
  // the server from it.
  void start(const std::string &extra = "") {
    const std::string path = dir_ + "/brondell.conf";
    // The order matters: other_ comes first and is therefore the certificate for unknown or absent
    // server names. The temporary stream closes at the end of the statement, so the file is
    // complete before config_init reads it.
    std::ofstream(path) << "tls_certificate " << other_.cert << " " << other_.key << "\n"
                        << "tls_certificate " << rsa_.cert << " " << rsa_.key << "\n"
                        << "tls_certificate " << ecdsa_.cert << " " << ecdsa_.key << "\n"
                        << extra;
    // A failed ASSERT leaves only start(), not the test that called it.
    ASSERT_EQ(config_init(path.c_str()), 0);
    char err[256];
    ASSERT_TRUE(tls_server_init(&server_, Config, err, sizeof err)) << err;
  }

  static std::string dir_;
  static cert_files rsa_, ecdsa_, other_;
  tls_server server_{};
};
std::string TlsTest::dir_;
cert_files TlsTest::rsa_, TlsTest::ecdsa_, TlsTest::other_;

TEST(TlsNameMatches, WildcardIsOneWholeLeftMostLabel) {
  struct Case {
    const char *pattern, *host;
    bool match;
  } cases[] = {
      {"example.test", "example.test", true},   {"example.test", "EXAMPLE.Test", true},
      {"example.test", "a.example.test", false}, {"*.example.test", "a.example.test", true},
      {"*.example.test", "A.EXAMPLE.TEST", true}, {"*.example.test", "a.b.example.test", false},
      {"*.example.test", "example.test", false}, {"*.example.test", ".example.test", false},
      {"*.test", "example.test", false},         {"a*.example.test", "ab.example.test", false},
      {"*a.example.test", "ba.example.test", false}, {"a.*.test", "a.b.test", false},
      {"*.*.test", "a.b.test", false},
  };
  for (const Case &c : cases) EXPECT_EQ(tls_name_matches(c.pattern, c.host), c.match) << c.pattern << " " << c.host;
}

// a.b.example.test ends up with the first certificate because the wildcard covers a single label
// only.
TEST_F(TlsTest, SniPicksTheCertificateAndFallsBackToTheFirst) {
  start();
  struct Case {
    const char *sni;
    const char *cn;  // "example" stands for either of its two certificates
  } cases[] = {
      {"other.test", "other"},   {"example.test", "example"}, {"a.example.test", "example"},
      {"A.Example.TEST", "example"}, {"a.b.example.test", "other"}, {"unknown.test", "other"},
      {nullptr, "other"},
  };
  for (const Case &c : cases) {
    const outcome o = handshake(server_, {.sni = c.sni});
    ASSERT_TRUE(o.ok) << (c.sni ? c.sni : "(no SNI)");
    // Cutting server_cn to the length of cn lets both "example rsa" and "example ecdsa" pass as
    // "example".
    EXPECT_EQ(o.server_cn.substr(0, std::string(c.cn).size()), c.cn) << (c.sni ? c.sni : "(no SNI)");
    SSL_SESSION_free(o.session);
  }
}

// Both certificates cover example.test, so the server name cannot decide between them and only the
// client's algorithms do. Equal minimum and maximum pin each round to one version.
TEST_F(TlsTest, ClientSignatureAlgorithmsChooseRsaOrEcdsa) {
  start();
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    // TLS 1.3 does not allow PKCS#1 v1.5 signatures in the handshake, so there the PSS entry is
    // the one that counts; TLS 1.2 can use either.
    const outcome rsa = handshake(server_, {.sni = "example.test",
                                            .sigalgs = "rsa_pss_rsae_sha256:rsa_pkcs1_sha256",
                                            .min_version = version,
                                            .max_version = version});
    ASSERT_TRUE(rsa.ok) << version;
    EXPECT_EQ(rsa.server_cn, "example rsa");
    const outcome ec = handshake(server_, {.sni = "example.test",
                                           .sigalgs = "ecdsa_secp256r1_sha256",
                                           .min_version = version,
                                           .max_version = version});
    ASSERT_TRUE(ec.ok) << version;
    EXPECT_EQ(ec.server_cn, "example ecdsa");
    EXPECT_TRUE(ec.ecdsa);
    SSL_SESSION_free(rsa.session);
    SSL_SESSION_free(ec.session);
  }
}

TEST_F(TlsTest, ProtocolVersions) {
  struct Case {
    const char *protocols;  // tls_protocols line; empty: the default
    int client_min, client_max;
    int agreed;  // 0: refused
  } cases[] = {
      {"", 0, 0, TLS1_3_VERSION},
      {"", 0, TLS1_2_VERSION, TLS1_2_VERSION},
      {"", TLS1_1_VERSION, TLS1_1_VERSION, 0},
      {"tls_protocols TLSv1.3\n", 0, TLS1_2_VERSION, 0},
      {"tls_protocols TLSv1.2\n", 0, 0, TLS1_2_VERSION},
  };
  // Each case rewrites the configuration and builds a new server, which is why server_ is released
  // at the end of the loop body and not only in TearDown.
  for (const Case &c : cases) {
    start(c.protocols);
    const outcome o = handshake(server_, {.min_version = c.client_min, .max_version = c.client_max});
    EXPECT_EQ(o.ok, c.agreed != 0) << c.protocols << c.client_max;
    if (o.ok) {
      EXPECT_EQ(o.version, c.agreed);
    }
    // The session is null after a refused handshake, which SSL_SESSION_free ignores.
    SSL_SESSION_free(o.session);
    tls_server_release(&server_);
  }
}

TEST_F(TlsTest, AlpnAgreesOnHttp11Only) {
  start();
  // In wire form a length byte precedes each name: 1 + 2 for h2 and 1 + 8 for http/1.1 make 12.
  const outcome both = handshake(server_, {.alpn = std::string("\x02h2\x08http/1.1", 12)});
  ASSERT_TRUE(both.ok);
  EXPECT_EQ(both.alpn, "http/1.1");
  const outcome none = handshake(server_, {});
  ASSERT_TRUE(none.ok);
  EXPECT_EQ(none.alpn, "");
  // A client that offers only h2 is refused, while one without ALPN above connects with no
  // protocol chosen. No session comes back here, so none is freed.
  const outcome h2 = handshake(server_, {.alpn = std::string("\x02h2", 3)});
  EXPECT_FALSE(h2.ok);
  SSL_SESSION_free(both.session);
  SSL_SESSION_free(none.session);
}

TEST_F(TlsTest, SessionsResumeByTicketAndById) {
  start();
  // Capping the client at TLS 1.2 and turning tickets off leaves the session id, whose state the
  // server keeps itself. The other round uses a ticket, which carries the state to the client and
  // back.
  for (const bool by_id : {false, true}) {
    const client_setup setup = {.sni = "example.test",
                                .max_version = by_id ? TLS1_2_VERSION : 0,
                                .no_ticket = by_id};
    const outcome first = handshake(server_, setup);
    ASSERT_TRUE(first.ok);
    EXPECT_FALSE(first.reused);
    client_setup again = setup;
    again.session = first.session;
    const outcome second = handshake(server_, again);
    ASSERT_TRUE(second.ok);
    EXPECT_TRUE(second.reused) << (by_id ? "session id" : "ticket");
    EXPECT_EQ(second.server_cn, first.server_cn);
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(second.session);
  }
}

// Tickets of the key before the current one resume (and are renewed under
// the current one); older ones make a full handshake.
TEST_F(TlsTest, TicketKeysRotateAndThePreviousOneIsStillTaken) {
  // With P the rotation period and K1 the first key: a's ticket is under K1. After P + 1 seconds
  // K2 is current and K1 the previous key, so a resumes and b is issued under K2. After another P
  // + 1, K3 is current and K1 is gone: a gets a full handshake, while b resumes and is renewed
  // under K3.
  fake_now = 1'000'000'000;
  server_.clock = fake_clock;
  start();
  const outcome a = handshake(server_, {});
  ASSERT_TRUE(a.ok);
  fake_now += TLS_TICKET_ROTATION_SECONDS + 1;
  const outcome b = handshake(server_, {.session = a.session});
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.reused);
  fake_now += TLS_TICKET_ROTATION_SECONDS + 1;
  const outcome old = handshake(server_, {.session = a.session});
  ASSERT_TRUE(old.ok);
  EXPECT_FALSE(old.reused);
  const outcome renewed = handshake(server_, {.session = b.session});
  ASSERT_TRUE(renewed.ok);
  EXPECT_TRUE(renewed.reused);
  // After two periods without a handshake no key before survives.
  fake_now += 2 * TLS_TICKET_ROTATION_SECONDS + 1;
  const outcome stale = handshake(server_, {.session = renewed.session});
  ASSERT_TRUE(stale.ok);
  EXPECT_FALSE(stale.reused);
  // Freed only here because a.session is offered twice, and the later handshakes need the sessions
  // of earlier ones.
  for (SSL_SESSION *s : {a.session, b.session, old.session, renewed.session, stale.session}) SSL_SESSION_free(s);
}

// A key from tls_ticket_key_file is never rotated, and a second server with
// the same file takes the first one's tickets.
TEST_F(TlsTest, TicketKeyFileIsSharedAndKept) {
  const std::string key = dir_ + "/ticket.key";
  // The file must hold exactly this many bytes; the configuration refuses a shorter one.
  std::ofstream(key, std::ios::binary) << std::string(CONFIG_TLS_TICKET_KEY_SIZE, 'k');
  fake_now = 1'000'000'000;
  server_.clock = fake_clock;
  start("tls_ticket_key_file " + key + "\n");
  const outcome a = handshake(server_, {});
  ASSERT_TRUE(a.ok);
  tls_server_release(&server_);
  // Three periods would have retired a rotated key, as the test above shows after a little more
  // than two. Resuming now proves both that the key was kept and that the new server read the same
  // one.
  fake_now += 3 * TLS_TICKET_ROTATION_SECONDS;
  start("tls_ticket_key_file " + key + "\n");
  const outcome b = handshake(server_, {.session = a.session});
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.reused);
  SSL_SESSION_free(a.session);
  SSL_SESSION_free(b.session);
}

// Loop threads share one server: handshakes, resumptions and a rotation
// that several of them find due at once.
TEST_F(TlsTest, LoopThreadsShareTheServer) {
  constexpr int THREADS = 4;
  constexpr int HANDSHAKES = 6;
  fake_now = 1'000'000'000;
  server_.clock = fake_clock;
  start();
  // Moved before the threads start, so that their first handshakes all find the rotation due.
  fake_now += TLS_TICKET_ROTATION_SECONDS + 1;
  std::atomic<int> resumed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; i++)
    threads.emplace_back([&, i] {
      SSL_SESSION *session = nullptr;
      for (int n = 0; n < HANDSHAKES; n++) {
        // Threads 0 and 1 stay at TLS 1.2, 2 and 3 may use 1.3; even ones ask for a.example.test,
        // odd ones for other.test. Each pairing of version and name thus runs once.
        const outcome o = handshake(server_, {.sni = i % 2 ? "other.test" : "a.example.test",
                                              .max_version = i < 2 ? TLS1_2_VERSION : 0,
                                              .session = session});
        if (o.reused) resumed++;
        // The old session is freed only after the handshake that offered it; in the first round it
        // is null.
        SSL_SESSION_free(session);
        session = o.session;
      }
      SSL_SESSION_free(session);
    });
  for (std::thread &t : threads) t.join();
  // The first handshake of each thread has nothing to resume, the other five must: 4 * 5 = 20.
  EXPECT_EQ(resumed.load(), THREADS * (HANDSHAKES - 1));
}

TEST_F(TlsTest, CertificatesListTheirNamesAndEnds) {
  start();
  tls_cert_info info[CONFIG_MAX_TLS_CERTIFICATES];
  // The entries follow the order of the tls_certificate lines in start().
  ASSERT_EQ(tls_server_certificates(&server_, info, CONFIG_MAX_TLS_CERTIFICATES), 3);
  EXPECT_STREQ(info[0].name, "other.test");
  // The name is the first DNS name of the certificate, not its common name "example rsa".
  EXPECT_STREQ(info[1].name, "example.test");
  EXPECT_STREQ(info[2].name, "*.example.test");
  const int64_t now = std::time(nullptr);
  // The 60 seconds allow for the time between making the certificates and this check.
  for (int i = 0; i < 3; i++) EXPECT_NEAR(info[i].not_after, now + 90 * DAY, 60);
  // The array size limits the count returned, although three certificates are loaded.
  EXPECT_EQ(tls_server_certificates(&server_, info, 1), 1);
}

}  // namespace
