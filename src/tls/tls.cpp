#include "tls/tls.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

namespace {

// Sessions a context keeps for resumption by id, and how long a session (by
// id or ticket) stays resumable: as long as a ticket key is the current one,
// so a ticket never outlives the key after next.
constexpr long TLS_SESSION_CACHE_SIZE = 20480;
constexpr long TLS_SESSION_TIMEOUT = TLS_TICKET_ROTATION_SECONDS;
constexpr unsigned char TLS_SESSION_ID_CONTEXT[] = "brondell";
// The ALPN protocol list we serve, in its wire form (a length byte per name).
constexpr unsigned char TLS_ALPN_PROTOCOLS[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
constexpr int TLS_TICKET_IV_SIZE = 16;  // AES-CBC's block

int64_t now_of(const tls_server *t) { return t->clock != nullptr ? t->clock() : std::time(nullptr); }

// Replaces a random current key once it is TLS_TICKET_ROTATION_SECONDS old;
// the old one stays for decryption unless it is older than twice that. A
// failing random source keeps the keys there are. Called with ticket_lock
// held, from the ticket callback, so no thread rotates on a timer.
void rotate_ticket_keys(tls_server *t) {
  const int64_t now = now_of(t);
  const int64_t age = now - t->ticket_created;
  if (t->ticket_key_fixed || age < TLS_TICKET_ROTATION_SECONDS) return;
  tls_ticket_key fresh;
  if (RAND_bytes(reinterpret_cast<unsigned char *>(&fresh), sizeof fresh) != 1) return;
  t->has_previous = age < 2 * TLS_TICKET_ROTATION_SECONDS;
  if (t->has_previous) t->ticket_previous = t->ticket_current;
  t->ticket_current = fresh;
  t->ticket_created = now;
  OPENSSL_cleanse(&fresh, sizeof fresh);
}

// OpenSSL's ticket key callback: with enc, names the current key and sets
// up the encryption; else picks the key the ticket names. 1: go on, 2: go
// on and issue a new ticket (it was made under the previous key, or the
// connection is TLS 1.3), 0: no such key (a full handshake follows), -1:
// failure.
int ticket_key_callback(SSL *ssl, unsigned char *key_name, unsigned char *iv, EVP_CIPHER_CTX *cipher,
                        EVP_MAC_CTX *mac, int enc) {
  auto *t = static_cast<tls_server *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  tls_ticket_key key;
  int result = 1;
  {
    const std::lock_guard<std::mutex> lock(t->ticket_lock);
    rotate_ticket_keys(t);
    if (enc || std::memcmp(key_name, t->ticket_current.name, TLS_TICKET_NAME_SIZE) == 0) {
      key = t->ticket_current;
    } else if (t->has_previous && std::memcmp(key_name, t->ticket_previous.name, TLS_TICKET_NAME_SIZE) == 0) {
      key = t->ticket_previous;
      result = 2;
    } else {
      return 0;
    }
  }
  if (enc) {
    std::memcpy(key_name, key.name, TLS_TICKET_NAME_SIZE);
    if (RAND_bytes(iv, TLS_TICKET_IV_SIZE) != 1) result = -1;
  } else if (result == 1 && SSL_version(ssl) == TLS1_3_VERSION) {
    // A TLS 1.3 client uses each ticket once: a resumption hands it the
    // next, or every second connection would be a full handshake.
    result = 2;
  }
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
                               OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (result > 0 && EVP_MAC_CTX_set_params(mac, params) != 1) result = -1;
  if (result > 0 && EVP_CipherInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv, enc) != 1) result = -1;
  OPENSSL_cleanse(&key, sizeof key);
  return result;
}

// Moves the connection to the context whose certificates name the host the
// client asked for: exact names first, then wildcards. No name, or none that
// matches, keeps the first context.
int servername_callback(SSL *ssl, int *, void *arg) {
  const auto *t = static_cast<const tls_server *>(arg);
  const char *host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (host == nullptr) return SSL_TLSEXT_ERR_OK;
  for (const bool wildcards : {false, true})
    for (const tls_group &g : t->groups)
      for (const std::string &name : g.names)
        if ((name[0] == '*') == wildcards && tls_name_matches(name.c_str(), host)) {
          if (g.ctx != SSL_get_SSL_CTX(ssl)) SSL_set_SSL_CTX(ssl, g.ctx);
          return SSL_TLSEXT_ERR_OK;
        }
  return SSL_TLSEXT_ERR_OK;
}

// http/1.1 when the client offers it. A client that offers ALPN without it
// wants a protocol we do not speak, and gets the no_application_protocol
// alert ALPN prescribes; a client that offers no ALPN never gets here.
int alpn_callback(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in,
                  unsigned int inlen, void *) {
  unsigned char *selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, TLS_ALPN_PROTOCOLS, sizeof TLS_ALPN_PROTOCOLS, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

int refuse_passphrase(char *, int, int, void *) { return -1; }

// Whether the ClientHello offers TLS 1.3 (its supported_versions list).
bool offers_tls13(SSL *ssl) {
  constexpr unsigned TLS13 = 0x0304;
  const unsigned char *data = nullptr;
  size_t len = 0;
  if (!SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &len) || len < 1) return false;
  const size_t list = data[0];
  for (size_t i = 1; i + 1 < len && i + 1 <= list; i += 2)
    if ((static_cast<unsigned>(data[i]) << 8 | data[i + 1]) == TLS13) return true;
  return false;
}

// Cipher order: ours for TLS 1.2, whose list still holds weaker choices a
// client may put first; the client's for TLS 1.3, whose suites are all
// strong and where the client knows whether it has AES in hardware. The
// option is decided per connection, before the cipher is chosen.
int client_hello_callback(SSL *ssl, int *, void *arg) {
  const tls_server *t = static_cast<const tls_server *>(arg);
  if (t->tls13_on && offers_tls13(ssl))
    SSL_clear_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  else
    SSL_set_options(ssl, SSL_OP_CIPHER_SERVER_PREFERENCE);
  return SSL_CLIENT_HELLO_SUCCESS;
}

// A context with everything but certificates.
SSL_CTX *new_context(tls_server *t, const config &cfg) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return nullptr;
  const int min = (cfg.tls_protocols & CONFIG_TLS_V1_2) ? TLS1_2_VERSION : TLS1_3_VERSION;
  const int max = (cfg.tls_protocols & CONFIG_TLS_V1_3) ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_app_data(ctx, t);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  t->tls13_on = (cfg.tls_protocols & CONFIG_TLS_V1_3) != 0;
  SSL_CTX_set_client_hello_cb(ctx, client_hello_callback, t);
  SSL_CTX_set_dh_auto(ctx, 1);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  SSL_CTX_sess_set_cache_size(ctx, TLS_SESSION_CACHE_SIZE);
  SSL_CTX_set_timeout(ctx, TLS_SESSION_TIMEOUT);
  SSL_CTX_set_tlsext_servername_callback(ctx, servername_callback);
  SSL_CTX_set_tlsext_servername_arg(ctx, t);
  SSL_CTX_set_alpn_select_cb(ctx, alpn_callback, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx, refuse_passphrase);
  if (SSL_CTX_set_min_proto_version(ctx, min) != 1 || SSL_CTX_set_max_proto_version(ctx, max) != 1 ||
      SSL_CTX_set_cipher_list(ctx, cfg.tls_ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(ctx, cfg.tls_ciphersuites) != 1 || SSL_CTX_set_max_early_data(ctx, 0) != 1 ||
      SSL_CTX_set_recv_max_early_data(ctx, 0) != 1 ||
      SSL_CTX_set_session_id_context(ctx, TLS_SESSION_ID_CONTEXT, sizeof TLS_SESSION_ID_CONTEXT - 1) != 1 ||
      SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticket_key_callback) != 1) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// The names of a configured certificate, sorted: the key its group is found by.
std::vector<std::string> sorted_names(const char *names) {
  std::vector<std::string> out;
  for (std::string_view rest(names); !rest.empty();) {
    const size_t end = std::min(rest.find(' '), rest.size());
    out.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool fail(tls_server *t, char *err, int errlen, const char *what, const char *file) {
  const unsigned long e = ERR_get_error();
  const char *reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  std::snprintf(err, static_cast<size_t>(errlen), "%s %s: %s", what, file, reason != nullptr ? reason : "failed");
  ERR_clear_error();
  tls_server_release(t);
  return false;
}

}  // namespace

bool tls_name_matches(const char *pattern, const char *host) {
  if (std::strchr(pattern, '*') == nullptr) return strcasecmp(pattern, host) == 0;
  const char *suffix = pattern + 1;  // ".example.com"
  if (pattern[0] != '*' || suffix[0] != '.' || std::strchr(suffix, '*') != nullptr ||
      std::strchr(suffix + 1, '.') == nullptr)
    return false;
  const char *dot = std::strchr(host, '.');
  return dot != nullptr && dot != host && strcasecmp(dot, suffix) == 0;
}

bool tls_server_init(tls_server *t, const config &cfg, char *err, int errlen) {
  t->groups.clear();
  t->num_certs = 0;
  t->has_previous = false;
  t->ticket_created = now_of(t);
  t->ticket_key_fixed = cfg.tls_ticket_key != nullptr;
  if (t->ticket_key_fixed) {
    std::memcpy(&t->ticket_current, cfg.tls_ticket_key, sizeof t->ticket_current);
  } else if (RAND_bytes(reinterpret_cast<unsigned char *>(&t->ticket_current), sizeof t->ticket_current) != 1) {
    return fail(t, err, errlen, "ticket key", "(random)");
  }
  if (cfg.num_tls_certificates == 0) {
    std::snprintf(err, static_cast<size_t>(errlen), "no tls_certificate");
    return false;
  }
  for (int i = 0; i < cfg.num_tls_certificates; i++) {
    const config_tls_certificate &c = cfg.tls_certificates[i];
    std::vector<std::string> names = sorted_names(c.names);
    auto g = std::find_if(t->groups.begin(), t->groups.end(), [&](const tls_group &x) { return x.names == names; });
    if (g == t->groups.end()) {
      SSL_CTX *ctx = new_context(t, cfg);
      if (ctx == nullptr) return fail(t, err, errlen, "context for", c.cert_file);
      t->groups.push_back({ctx, std::move(names)});
      g = t->groups.end() - 1;
    }
    if (SSL_CTX_use_certificate_chain_file(g->ctx, c.cert_file) != 1)
      return fail(t, err, errlen, "certificate", c.cert_file);
    if (SSL_CTX_use_PrivateKey_file(g->ctx, c.key_file, SSL_FILETYPE_PEM) != 1)
      return fail(t, err, errlen, "key", c.key_file);
    tls_cert_info &info = t->certs[t->num_certs++];
    const std::string_view all(c.names);
    std::string_view first = all.substr(0, all.find(' '));
    if (first.empty()) first = c.cert_file;
    std::snprintf(info.name, sizeof info.name, "%.*s", static_cast<int>(first.size()), first.data());
    info.not_after = c.not_after;
  }
  return true;
}

int tls_server_certificates(const tls_server *t, tls_cert_info *out, int max) {
  const int n = std::min(max, t->num_certs);
  std::copy(t->certs, t->certs + n, out);
  return n;
}

SSL *tls_server_new_ssl(tls_server *t) {
  if (t->groups.empty()) return nullptr;
  SSL *ssl = SSL_new(t->groups[0].ctx);
  if (ssl != nullptr) SSL_set_accept_state(ssl);
  return ssl;
}

void tls_server_release(tls_server *t) {
  for (tls_group &g : t->groups) SSL_CTX_free(g.ctx);
  t->groups.clear();
  t->num_certs = 0;
  const std::lock_guard<std::mutex> lock(t->ticket_lock);
  OPENSSL_cleanse(&t->ticket_current, sizeof t->ticket_current);
  OPENSSL_cleanse(&t->ticket_previous, sizeof t->ticket_previous);
  t->has_previous = false;
}
