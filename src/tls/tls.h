#pragma once
// TLS termination: the OpenSSL server contexts of one configuration
// generation. tls_server_init builds them once, before any event loop runs;
// afterwards every loop thread makes its connections' SSL objects from them
// at the same time. That is safe because a configured SSL_CTX is only read,
// its session cache locks itself, and the session ticket keys, the one thing
// that changes, sit behind their own mutex.
//
// Contexts: one per group of certificates with the same set of names, so an
// RSA and an ECDSA certificate for the same names share a context and
// OpenSSL picks the one the client's signature algorithms allow. Every SSL
// starts on the first context (the first tls_certificate's) and the
// servername callback moves it to the context whose names match the
// requested host; a host no certificate names keeps the first. Sessions
// are cached, and tickets decrypted, by the first context for all of them.

#include <openssl/ssl.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "conf/conf.h"

// A certificate's name for the operator (its first DNS name, else its common
// name) and the end of its validity.
constexpr int TLS_NAME_SIZE = 256;
struct tls_cert_info {
  char name[TLS_NAME_SIZE];
  int64_t not_after;  // Unix time
};

// Session tickets: AES-256-CBC encrypted and HMAC-SHA256 authenticated under
// a key set named by its first 16 bytes, the layout of tls_ticket_key_file.
constexpr int TLS_TICKET_NAME_SIZE = 16;
constexpr int TLS_TICKET_SECRET_SIZE = 32;
struct tls_ticket_key {
  unsigned char name[TLS_TICKET_NAME_SIZE];
  unsigned char hmac[TLS_TICKET_SECRET_SIZE];
  unsigned char aes[TLS_TICKET_SECRET_SIZE];
};
static_assert(sizeof(tls_ticket_key) == CONFIG_TLS_TICKET_KEY_SIZE);
// Random keys are replaced after this long; tickets under the key before
// are still taken (and renewed) for as long again.
constexpr int64_t TLS_TICKET_ROTATION_SECONDS = 12 * 3600;

// One context and the names its certificates are for (lower case).
struct tls_group {
  SSL_CTX *ctx;
  std::vector<std::string> names;
};

// Zero-initialise it (tls_server t{}) before tls_server_init, and do not
// move it afterwards: the contexts point back at it.
struct tls_server {
  std::vector<tls_group> groups;  // groups[0]: the first certificate's, the fallback
  tls_cert_info certs[CONFIG_MAX_TLS_CERTIFICATES];
  int num_certs;
  // The ticket keys; tickets are made under `current` and taken under it or
  // `previous` (when has_previous). A key from tls_ticket_key_file is never
  // rotated: the operator replaces the file and reloads.
  std::mutex ticket_lock;
  tls_ticket_key ticket_current;
  tls_ticket_key ticket_previous;
  bool has_previous;
  bool ticket_key_fixed;
  int64_t ticket_created;  // clock() when ticket_current was made
  // Unix time now; null: time(). Tests set it before tls_server_init to
  // move the ticket keys through their rotation.
  int64_t (*clock)();
  bool tls13_on;  // tls_protocols enables TLS 1.3: such clients choose the suite
};

// Builds the contexts for cfg's certificates with its protocols, ciphers and
// ticket key. False with a message in err (NUL-terminated, at most errlen
// bytes) when OpenSSL refuses one; t then holds nothing to release.
bool tls_server_init(tls_server *t, const config &cfg, char *err, int errlen);

// Copies up to max certificates' names and ends into out, in the order of
// the tls_certificate lines; returns how many.
int tls_server_certificates(const tls_server *t, tls_cert_info *out, int max);

// A server-side SSL (in accept state) for a new connection, without its
// transport; null when OpenSSL is out of memory. Freed with SSL_free.
SSL *tls_server_new_ssl(tls_server *t);

// Frees the contexts. SSL objects made from them keep what they use alive
// (OpenSSL counts references), but none may handshake after this.
void tls_server_release(tls_server *t);

// Whether a certificate name matches the host a client asked for, without
// regard to case. A wildcard is only a whole left-most label, "*.example.com",
// standing for exactly one label, and never under a single label ("*.com").
bool tls_name_matches(const char *pattern, const char *host);
