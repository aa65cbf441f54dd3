// The TLS directives as the configuration reads them; here rather than in
// tests/conf because they need certificates made with OpenSSL.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "conf/conf.h"
#include "tls/certs.h"

namespace {

constexpr long DAY = 24 * 3600;

// The result of one load(): config_init's return code and all it wrote to standard error.
struct loaded {
  int rc;
  std::string errors;
};

// Writes small configuration files to a temporary directory and loads them with config_init. Each
// load() goes through the one global Config, so a test has to check its values before it loads the
// next text.
class TlsConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/tlsconf_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    rsa_ = make_cert(dir_, "rsa", cert_key::rsa, {"Example.Test", "*.example.test"}, "example", 90 * DAY);
    // Without DNS names the configuration has to take the name from the common name, which
    // DirectivesAreStored expects as cn.only.test.
    ecdsa_ = make_cert(dir_, "ecdsa", cert_key::ecdsa, {}, "CN.Only.Test", 90 * DAY);
    // Three days is close enough to the end for a warning; the 90 days of the others are not.
    soon_ = make_cert(dir_, "soon", cert_key::ecdsa, {"soon.test"}, "soon", 3 * DAY);
    // Validity starts an hour ago, so an end 60 seconds ago gives a well-formed certificate that
    // has already expired.
    gone_ = make_cert(dir_, "gone", cert_key::ecdsa, {"gone.test"}, "gone", -60);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  // The temporary stream closes at the end of its statement, so the file is complete when the path
  // is returned.
  static std::string write(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A file that cannot be opened reads as an empty string.
  static std::string read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // config_init on text, with what it printed on standard error.
  static loaded load(const std::string &text) {
    const std::string path = write("brondell.conf", text);
    const std::string capture = dir_ + "/stderr";
    // Anything still buffered belongs to the real standard error and must leave before descriptor
    // 2 is redirected.
    std::fflush(stderr);
    // Keeps the real standard error while descriptor 2 points to the file. Redirecting the
    // descriptor catches the output whether it comes through stdio or a direct write.
    const int saved = dup(2);
    // O_TRUNC drops the messages of the load before, so each result holds only its own.
    const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    close(fd);
    const int rc = config_init(path.c_str());
    // Flushed before descriptor 2 is restored; text left in the buffer would otherwise go to the
    // real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return {rc, read(capture)};
  }

  static std::string cert_line(const cert_files &c) { return "tls_certificate " + c.cert + " " + c.key + "\n"; }

  static std::string dir_;
  static cert_files rsa_, ecdsa_, soon_, gone_;
};
std::string TlsConfigTest::dir_;
cert_files TlsConfigTest::rsa_, TlsConfigTest::ecdsa_, TlsConfigTest::soon_, TlsConfigTest::gone_;

TEST_F(TlsConfigTest, DirectivesAreStored) {
  const std::string key = write("ticket.key", std::string(CONFIG_TLS_TICKET_KEY_SIZE, 'k'));
  // Plain and TLS listeners share one list in file order, so listen_tls is 0, 1, 1 below. The
  // trailing comment on the tls_protocols line must not become part of its value.
  const loaded r = load("listen 127.0.0.1 8080\ntls_listen 127.0.0.1 8443\ntls_listen ::1 8443\n" +
                        cert_line(rsa_) + cert_line(ecdsa_) +
                        "tls_protocols TLSv1.3 # the newest only\n"
                        "tls_ciphers ECDHE-RSA-AES128-GCM-SHA256\n"
                        "tls_ciphersuites TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256\n"
                        "tls_ticket_key_file " + key + "\n");
  ASSERT_EQ(r.rc, 0) << r.errors;
  EXPECT_EQ(r.errors, "");
  ASSERT_EQ(Config.num_listen, 3);
  EXPECT_EQ(Config.listen_tls[0], 0);
  EXPECT_EQ(Config.listen_tls[1], 1);
  EXPECT_EQ(Config.listen_tls[2], 1);
  ASSERT_EQ(Config.num_tls_certificates, 2);
  // Names are stored in lower case and joined by a space, though the certificate has
  // "Example.Test".
  EXPECT_STREQ(Config.tls_certificates[0].names, "example.test *.example.test");
  EXPECT_STREQ(Config.tls_certificates[1].names, "cn.only.test");
  EXPECT_EQ(Config.tls_certificates[0].cert_file, rsa_.cert);
  EXPECT_EQ(Config.tls_certificates[1].key_file, ecdsa_.key);
  EXPECT_NEAR(Config.tls_certificates[0].not_after, std::time(nullptr) + 90 * DAY, 60);
  EXPECT_EQ(Config.tls_protocols, CONFIG_TLS_V1_3);
  EXPECT_STREQ(Config.tls_ciphers, "ECDHE-RSA-AES128-GCM-SHA256");
  EXPECT_STREQ(Config.tls_ciphersuites, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256");
  ASSERT_NE(Config.tls_ticket_key, nullptr);
  // The key is raw bytes of fixed length, so it is compared by size and not as a C string.
  EXPECT_EQ(std::string(Config.tls_ticket_key, CONFIG_TLS_TICKET_KEY_SIZE), read(key));

  // A TLS listener alone: no plain listener is added.
  ASSERT_EQ(load("tls_listen 0.0.0.0 443\n" + cert_line(rsa_)).rc, 0);
  EXPECT_EQ(Config.num_listen, 1);
  EXPECT_EQ(Config.listen_tls[0], 1);

  // An empty text brings back the defaults: the protocols, ciphers and ticket key of the first
  // load must not linger, and the listener is a plain one again.
  ASSERT_EQ(load("").rc, 0);
  EXPECT_EQ(Config.tls_protocols, CONFIG_TLS_V1_2 | CONFIG_TLS_V1_3);
  EXPECT_STREQ(Config.tls_ciphers, CONFIG_DEFAULT_TLS_CIPHERS);
  EXPECT_STREQ(Config.tls_ciphersuites, CONFIG_DEFAULT_TLS_CIPHERSUITES);
  EXPECT_EQ(Config.tls_ticket_key, nullptr);
  EXPECT_EQ(Config.listen_tls[0], 0);
}

TEST_F(TlsConfigTest, EachBadValueIsAnErrorWithItsLine) {
  const std::string garbage = write("garbage.pem", "not a certificate\n");
  // The first certificate parses and the second does not, so the error must name the chain instead
  // of saying that the file holds no certificate.
  const std::string broken_chain =
      write("chain.pem", read(rsa_.cert) + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  // One byte short of the required 80, hence the 79 in the expected message.
  const std::string short_key = write("short.key", std::string(CONFIG_TLS_TICKET_KEY_SIZE - 1, 'k'));
  const std::string missing = dir_ + "/missing.pem";
  std::string listens;
  for (int i = 0; i < CONFIG_MAX_LISTEN; i++)
    listens += (i % 2 ? "tls_listen" : "listen") + std::string(" 127.0.0.1 ") + std::to_string(9000 + i) + "\n";
  // Pairs a configuration with the exact text expected on standard error. In the overlap cases a
  // wildcard address collides with a specific one on the same port, :: also with an IPv4 address,
  // and the second of the two lines is the one reported. The cipher cases show that TLS 1.3 suites
  // belong in tls_ciphersuites only and older ones in tls_ciphers only.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"tls_certificate " + missing + " " + rsa_.key + "\n",
       "Config ERROR (line 1): Unable to open tls_certificate " + missing + ", No such file or directory\n"},
      {"tls_certificate " + garbage + " " + rsa_.key + "\n",
       "Config ERROR (line 1): tls_certificate " + garbage + " holds no PEM certificate\n"},
      {"tls_certificate " + broken_chain + " " + rsa_.key + "\n",
       "Config ERROR (line 1): tls_certificate " + broken_chain + ": a certificate of its chain does not parse\n"},
      {"tls_certificate " + rsa_.cert + " " + missing + "\n",
       "Config ERROR (line 1): Unable to open tls_certificate key " + missing + ", No such file or directory\n"},
      {"tls_certificate " + rsa_.cert + " " + garbage + "\n",
       "Config ERROR (line 1): tls_certificate key " + garbage + " is no PEM private key without a passphrase\n"},
      {"tls_certificate " + rsa_.cert + " " + ecdsa_.key + "\n",
       "Config ERROR (line 1): tls_certificate key " + ecdsa_.key + " does not match certificate " + rsa_.cert +
           "\n"},
      {"tls_certificate " + rsa_.cert + "\n", "Config ERROR (line 1): tls_certificate takes 2 arguments\n"},
      {"listen 127.0.0.1 80\ntls_listen 127.0.0.1 443\n",
       "Config ERROR (line 2): tls_listen needs a tls_certificate\n"},
      {"tls_listen 0.0.0.0 443\ntls_listen 127.0.0.1 443\n" + cert_line(rsa_),
       "Config ERROR (line 2): tls_listen 127.0.0.1 443 overlaps the tls_listen of line 1\n"},
      {"tls_listen :: 443\nlisten 127.0.0.1 443\n" + cert_line(rsa_),
       "Config ERROR (line 2): listen 127.0.0.1 443 overlaps the tls_listen of line 1\n"},
      {"listen 127.0.0.1 443\ntls_listen 127.0.0.1 443\n" + cert_line(rsa_),
       "Config ERROR (line 2): tls_listen 127.0.0.1 443 overlaps the listen of line 1\n"},
      {"tls_listen 127.0.0.1 9180\nmetrics_listen 127.0.0.1 9180\n" + cert_line(rsa_),
       "Config ERROR (line 2): metrics_listen 127.0.0.1 9180 overlaps the tls_listen of line 1\n"},
      {listens + "tls_listen 127.0.0.1 9999\n" + cert_line(rsa_),
       "Config ERROR (line 17): Too many listen declarations, maximum is 16\n"},
      {"tls_listen 127.0.0.1\n", "Config ERROR (line 1): tls_listen takes 2 argument\n"},
      {"tls_protocols TLSv1.2 TLSv1.1\n",
       "Config ERROR (line 1): tls_protocols must be TLSv1.2 and/or TLSv1.3, not TLSv1.1\n"},
      {"tls_protocols TLSv1\n", "Config ERROR (line 1): tls_protocols must be TLSv1.2 and/or TLSv1.3, not TLSv1\n"},
      {"tls_protocols\n", "Config ERROR (line 1): tls_protocols takes 1 or 2 arguments\n"},
      {"tls_ciphers NOSUCHCIPHER\n", "Config ERROR (line 1): invalid tls_ciphers NOSUCHCIPHER\n"},
      {"tls_ciphers TLS_AES_128_GCM_SHA256\n", "Config ERROR (line 1): invalid tls_ciphers TLS_AES_128_GCM_SHA256\n"},
      {"tls_ciphersuites TLS_AES_128_GCM_SHA256:TLS_NO_SUCH\n",
       "Config ERROR (line 1): invalid tls_ciphersuites TLS_AES_128_GCM_SHA256:TLS_NO_SUCH\n"},
      {"tls_ciphersuites ECDHE-RSA-AES128-GCM-SHA256\n",
       "Config ERROR (line 1): invalid tls_ciphersuites ECDHE-RSA-AES128-GCM-SHA256\n"},
      {"tls_ticket_key_file " + short_key + "\n",
       "Config ERROR (line 1): tls_ticket_key_file " + short_key + " holds 79 bytes, not 80\n"},
      {"tls_ticket_key_file " + missing + "\n",
       "Config ERROR (line 1): Unable to open tls_ticket_key_file " + missing + ", No such file or directory\n"},
  };
  for (const Case &c : cases) {
    const loaded r = load(c.text);
    EXPECT_EQ(r.rc, -1) << c.text;
    // The whole output is compared, so an extra message after the expected one fails the case too.
    EXPECT_EQ(r.errors, c.error) << c.text;
  }
}

TEST_F(TlsConfigTest, ACertificateNearItsEndIsAWarningOnly) {
  const loaded r = load(cert_line(rsa_) + cert_line(soon_) + cert_line(gone_));
  ASSERT_EQ(r.rc, 0) << r.errors;
  // The expected dates come from the stored end times; computing them from the clock here could be
  // off by a second or more from those in the certificates.
  const time_t soon = static_cast<time_t>(Config.tls_certificates[1].not_after);
  const time_t gone = static_cast<time_t>(Config.tls_certificates[2].not_after);
  EXPECT_NEAR(soon, std::time(nullptr) + 3 * DAY, 60);
  char soon_text[32], gone_text[32];
  // One tm serves for both dates because the first is formatted before the second overwrites it.
  struct tm t{};
  std::strftime(soon_text, sizeof soon_text, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&soon, &t));
  std::strftime(gone_text, sizeof gone_text, "%Y-%m-%d %H:%M:%S UTC", gmtime_r(&gone, &t));
  // A future end reads "expires" and a past one "expired"; neither makes config_init fail.
  EXPECT_EQ(r.errors, std::string("Config WARNING (line 2): certificate soon.test expires ") + soon_text +
                          "\nConfig WARNING (line 3): certificate gone.test expired " + gone_text + "\n");
}

}  // namespace
