#pragma once
// The configuration record: what the file says, plus the facts probed about
// the host. config_init fills it once, at start-up, before any thread or
// socket exists; afterwards it is read-only, so every thread reads it without
// a lock. Run-time state lives with the module that changes it (the balancer's
// backend bookkeeping, the log's debug switch).

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "balancer/loadbalancer.h"
#include "log/log.h"

constexpr int CONFIG_MAX_LISTEN = 16;
constexpr int CONFIG_MAX_WEBSERVERS = LOADBALANCER_MAX_BACKENDS;
constexpr int CONFIG_MAX_HOSTNAMES = LOADBALANCER_MAX_HOSTNAMES;
constexpr int CONFIG_HOSTNAME_SIZE = 80;
constexpr int CONFIG_MAX_URL_LENGTH = 4095;
// Header names one inspect_headers directive may give.
constexpr int CONFIG_MAX_INSPECT_HEADERS = 16;

// A compiled, case-insensitive filter pattern (PCRE2's pcre2_code for 8-bit
// code units); null when it did not compile. Declared by its tag so that only
// the modules that compile or match patterns need PCRE2's header.
struct pcre2_real_code_8;
using config_pattern = pcre2_real_code_8;

// How the SQL and cross-site scripting checks read a request (directive
// detection).
enum class config_detection : uint8_t {
  patterns,  // the configured regular expressions
  tokens,    // the SQL lexer and HTML tokenizer of detect/detect.h
};

// What a check that finds an attack does (directive filter_mode): refuse it,
// or log and count it and let the request on. Framing refusals block in both.
enum class config_filter_mode : uint8_t { block, detect };

// filter_exception lines, and the field names one line may give.
constexpr int CONFIG_MAX_FILTER_EXCEPTIONS = 64;

// One proxy_protocol_from network: the address in network order (IPv4 in
// the first 4 bytes) with the bits past the prefix cleared.
struct config_cidr {
  uint8_t family;  // AF_INET or AF_INET6
  uint8_t bits;    // prefix length
  uint8_t addr[16];
};
constexpr int CONFIG_MAX_PROXY_SOURCES = 64;
constexpr int CONFIG_MAX_EXCEPTION_NAMES = 16;
// One filter_exception line: under `prefix` (decoded path, compared
// exactly), the checks of `checks` are skipped, for every field when the
// line names none, else for the named fields only. Bit n of `checks` is the
// check whose filter_check value is n (filter/filter.h). Strings are owned.
struct config_filter_exception {
  char *prefix;
  int prefix_len;
  uint16_t checks;
  int num_names;
  char *names[CONFIG_MAX_EXCEPTION_NAMES];
};

// What becomes of a form body larger than body_inspect_limit.
enum class config_over_limit : uint8_t {
  refuse,  // "413 Content Too Large"
  pass,    // its first body_inspect_limit bytes are examined, the rest is not
};
inline constexpr int CONFIG_DEFAULT_BODY_INSPECT_KB = 1024;

// How a refused request is answered (directive block_reply).
enum class config_block_reply : uint8_t {
  redirect,  // 302 to the blockpage URL
  status,    // block_status with our page, or the blockpage_file's, naming the request id
};
inline constexpr int CONFIG_BLOCK_STATUS_MIN = 400;
inline constexpr int CONFIG_BLOCK_STATUS_MAX = 499;
// The largest limit: 1 GiB, whose byte count the body counters still hold.
inline constexpr int CONFIG_MAX_BODY_INSPECT_KB = 1 << 20;

// TLS termination (directives tls_*). Certificates are checked as they are
// read: the files parse, the key fits, a certificate near its end is warned
// about; tls/tls.h builds the server contexts from what is stored here.
constexpr int CONFIG_MAX_TLS_CERTIFICATES = 16;
// tls_ticket_key_file: a 16-byte key name, a 32-byte HMAC-SHA256 key and a
// 32-byte AES-256 key, in that order.
inline constexpr int CONFIG_TLS_TICKET_KEY_SIZE = 80;
// The protocol versions tls_protocols may enable, as bits of tls_protocols.
inline constexpr uint8_t CONFIG_TLS_V1_2 = 1;
inline constexpr uint8_t CONFIG_TLS_V1_3 = 2;
inline constexpr const char *CONFIG_DEFAULT_TLS_CIPHERS =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
inline constexpr const char *CONFIG_DEFAULT_TLS_CIPHERSUITES =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// One tls_certificate line. Strings are owned.
struct config_tls_certificate {
  char *cert_file;  // PEM: the certificate, then its chain
  char *key_file;   // PEM private key, without a passphrase
  // The names it is for, lower case, separated by single spaces: the DNS
  // subject alternative names, or the common name when it has none; empty
  // when it has neither (it can then only be the fallback).
  char *names;
  int64_t not_after;  // Unix time its validity ends
};

struct config {
  struct sockaddr_in6 listen[CONFIG_MAX_LISTEN];
  int num_listen;
  uint8_t listen_tls[CONFIG_MAX_LISTEN];  // 1: listen[i] is a tls_listen, served with TLS
  webserver webservers[CONFIG_MAX_WEBSERVERS];  // hostnames owned by the configuration
  int num_webservers;
  struct sockaddr_in6 backendip;  // local address of backend connections
  uint8_t enable_compression;
  uint8_t enable_caching;
  int cache_memory;         // bytes; 0 = no cache
  int max_cacheditem_size;  // bytes
  int cache_expires;        // seconds
  uint8_t enable_dns_caching;
  int dns_expires;  // seconds
  uid_t uid;
  gid_t gid;
  // The attack log: owned path, or null for none. "stdout" and "syslog"
  // name sinks (log_sink_of), here and in requestlog.
  char *attacklog;
  // The access log (directive accesslog): owned path, or null for none.
  // Named apart from the attack log's writer type `accesslog`.
  char *requestlog;
  char *errorpage;  // owned bytes of the error-page file, not NUL-terminated
  int errorpage_size;
  int rotatesize;  // bytes
  uint8_t enable_sessions;
  // Highest descriptor number the socket and connection tables provide for.
  // The probe sets the process's file limit to max_total_fd + 1, so no
  // descriptor the kernel hands out lies beyond the tables.
  int max_total_fd;
  int num_processors;  // at least 1
  char hostname[CONFIG_HOSTNAME_SIZE];
  uint8_t enable_sec_error;
  uint8_t enable_sec_method;
  uint8_t enable_sec_getsql;
  uint8_t enable_sec_postsql;
  uint8_t enable_sec_cookiesql;
  uint8_t enable_sec_xss;
  uint8_t enable_sec_overflow;
  uint8_t enable_sec_postxss;    // cross-site scripting in a form-post body
  uint8_t enable_sec_cookiexss;  // cross-site scripting in Cookie headers
  uint8_t enable_sec_headersql;  // SQL injection in the inspect_headers headers
  uint8_t enable_sec_headerxss;  // cross-site scripting in them
  // SQL injection and cross-site scripting in the client's text messages of
  // upgraded WebSocket connections (filter/websocket.h).
  uint8_t enable_sec_websocket;
  // Owned names of the headers those two read, compared without regard to
  // case; no name twice.
  char *inspect_headers[CONFIG_MAX_INSPECT_HEADERS];
  int num_inspect_headers;
  int max_url_length;            // at most CONFIG_MAX_URL_LENGTH
  uint8_t allow_get_body;        // GET and HEAD may carry a body
  // Bytes of a form body's data the form check examines (directive
  // body_inspect_limit, in KiB), and what becomes of a larger body.
  int body_inspect_limit;
  config_over_limit body_over_limit;
  config_pattern *get_sqlfilter;
  config_pattern *post_sqlfilter;
  config_pattern *cookie_sqlfilter;
  config_pattern *xss_filter;
  config_pattern *overflow_filter;
  config_pattern *post_xssfilter;
  config_pattern *cookie_xssfilter;
  // Operator settings beyond the filter and proxy core.
  char *blockpage;  // owned absolute URL of the block-information page
  config_block_reply block_reply;
  int block_status;  // the 4xx of block_reply status
  // Owned bytes of the blockpage_file, not NUL-terminated; null: our own page.
  char *blockpage_body;
  int blockpage_body_size;
  // A client's X-Request-Id is kept as the request's id (trust_request_id).
  uint8_t trust_request_id;
  // Sources whose connections begin with a PROXY protocol header
  // (proxy_protocol_from); 0: none, every connection is its own client.
  config_cidr proxy_sources[CONFIG_MAX_PROXY_SOURCES];
  int num_proxy_sources;
  // A switch to another protocol than WebSocket goes through too
  // (enable_upgrade_any).
  uint8_t enable_upgrade_any;
  uint8_t daemon;   // 1: fork into the background at start-up
  char *pidfile;    // owned path of the pid file
  log_format attacklog_format;
  // The metrics listener (directive metrics_listen); off while metrics_on is 0.
  struct sockaddr_in6 metrics_listen;
  uint8_t metrics_on;
  config_detection detection;
  config_filter_mode filter_mode;
  config_filter_exception filter_exceptions[CONFIG_MAX_FILTER_EXCEPTIONS];
  int num_filter_exceptions;  // 0: the checks never look at exceptions
  // Event loops, each on its own thread (directive workers): 1 to
  // CONFIG_MAX_WORKERS; `auto` is num_processors, capped the same way.
  int workers;
  // Backend protection.
  int backend_keepalive;   // idle pooled connections kept per backend and loop
  int reply_buffer;        // bytes of a reply read ahead of its client
  int reply_buffer_total;  // MiB for the read-ahead of all replies of the process
  int send_min_rate;       // bytes per second a client must take of its reply; 0: no floor
  int backend_maxconn;     // connections open to one backend at once; 0: no limit
  int client_maxconn;      // connections of one client address (IPv6: its /64); 0: no limit
  int timeout_queue;       // seconds an exchange waits for a backend at its limit
  // The proxy's other waits, in seconds (directive timeout KIND SECONDS).
  int timeout_head;       // a request head, from its first byte
  int timeout_body;       // the rate window of a request body
  int timeout_connect;    // a connect to a backend; 0: not set (by the backend count)
  int timeout_backend;    // a reply head, and each piece of a reply body
  int timeout_keepalive;  // an idle client between requests
  int timeout_send;       // the window of a write to a client
  int timeout_tunnel;     // an upgraded connection with no byte either way
  int timeout_drain;      // a stop by SIGTERM: how long exchanges in flight may finish
  // Health checks (directive healthcheck): owned path, null while off; the
  // seconds between checks and of each check's wait; how many answers in a
  // row mark a backend up again or down.
  char *healthcheck_path;
  int healthcheck_interval;
  int healthcheck_timeout;
  int healthcheck_rise;
  int healthcheck_fall;
  // TLS: the certificates, the first being the one a client naming no
  // configured host gets; the enabled versions (CONFIG_TLS_V1_* bits); the
  // owned TLS 1.2 cipher list and TLS 1.3 suites in OpenSSL's syntax; the
  // owned CONFIG_TLS_TICKET_KEY_SIZE bytes of tls_ticket_key_file, or null
  // for random keys.
  config_tls_certificate tls_certificates[CONFIG_MAX_TLS_CERTIFICATES];
  int num_tls_certificates;
  uint8_t tls_protocols;
  char *tls_ciphers;
  char *tls_ciphersuites;
  char *tls_ticket_key;
};

inline constexpr int CONFIG_DEFAULT_BACKEND_KEEPALIVE = 32;
inline constexpr int CONFIG_DEFAULT_REPLY_BUFFER_KB = 256;
inline constexpr int CONFIG_DEFAULT_REPLY_BUFFER_TOTAL_MB = 64;
inline constexpr int CONFIG_DEFAULT_SEND_MIN_RATE = 1024;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_QUEUE = 10;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_HEAD = 40;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_BODY = 10;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_BACKEND = 40;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_KEEPALIVE = 20;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_SEND = 10;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_TUNNEL = 3600;
inline constexpr int CONFIG_DEFAULT_TIMEOUT_DRAIN = 30;
inline constexpr int CONFIG_DEFAULT_HEALTHCHECK_INTERVAL = 5;
inline constexpr int CONFIG_DEFAULT_HEALTHCHECK_TIMEOUT = 2;
inline constexpr int CONFIG_DEFAULT_HEALTHCHECK_RISE = 2;
inline constexpr int CONFIG_DEFAULT_HEALTHCHECK_FALL = 2;

inline constexpr int CONFIG_MAX_WORKERS = 64;

// The configuration the calling thread works under. Each thread has its own
// copy: start-up fills the main thread's, and every event loop's thread
// copies the one of the loops it belongs to, so that after a reload the old
// loops finish under the settings they began with while the new ones use the
// new. Strings and patterns it points to are shared by the copies.
extern thread_local config Config;

// Defaults of the operator settings.
inline constexpr const char *CONFIG_DEFAULT_BLOCKPAGE = "http://www.example.com/firewall.htm";
inline constexpr const char *CONFIG_DEFAULT_PIDFILE = "/var/run/brondell.pid";

// 0 when the file was read without error, -1 otherwise (every message has
// then been printed on standard error and Config is of no use).
int config_init(const char *path);
// Gives back what a record read by config_init owns (strings, patterns) and
// zeroes it: for a configuration a reload replaced, once nothing uses it.
void config_release(config *c);

// Converts the len characters at text into out with port (host byte order).
// 0 on success, -1 if the text is no address.
int parse_ip(const char *text, int len, struct sockaddr_in6 *out, int port);

// Compiles pattern case-insensitively, JIT-compiled where the library
// supports it. Null if the pattern does not compile.
config_pattern *Getpcompile(const char *pattern);

// Results of config_pattern_find besides an offset.
inline constexpr int CONFIG_MATCH_NONE = -1;
inline constexpr int CONFIG_MATCH_ERROR = -2;  // the matcher gave up (resource limits)

// Where the first match of re at or after `start` in the len bytes at subject
// begins (NUL bytes included), CONFIG_MATCH_NONE, or CONFIG_MATCH_ERROR. With
// PCRE2_PARTIAL_SOFT or PCRE2_PARTIAL_HARD in `options`, *partial tells that
// the match found is one the end of the subject cut short. A null re never
// matches. Each thread reuses its own match block, so matching allocates
// nothing after a thread's first match.
int config_pattern_find(const config_pattern *re, const char *subject, size_t len, size_t start,
                        uint32_t options, bool *partial);

// True when re matches anywhere in the subject. A matcher that gives up
// counts as a match: what exhausts the matcher must not pass a check.
bool config_pattern_match(const config_pattern *re, const char *subject, size_t len);

// Directive handlers: each takes its argument tokens (null when absent) and
// either stores the value or prints the message and marks the file as bad.
void store_listen(const char *addr, const char *port);
void store_tls_listen(const char *addr, const char *port);
void store_metrics_listen(const char *addr, const char *port);
void store_backendip(const char *addr);
void store_webserver(char **args, int nargs);
void store_cache_memory(const char *value);
void store_max_cacheditem_size(const char *value);
void store_max_url_length(const char *value);
void store_cache_expires(const char *value);
void store_errorpage(const char *path);
void store_blockpage_file(const char *path);
// args: the directive's argument tokens, nargs of them.
void store_block_reply(char **args, int nargs);
void store_attacklog_format(const char *value);
// args: the directive's argument tokens, nargs of them.
void store_detection(char **args, int nargs);
void store_filter_mode(const char *value);
// args: the directive's argument tokens, nargs of them.
void store_filter_exception(char **args, int nargs);
void store_body_inspect_limit(const char *value);
void store_body_over_limit(const char *value);
// args: the directive's argument tokens, nargs of them.
void store_timeout(char **args, int nargs);
void store_healthcheck(char **args, int nargs);
void store_tls_certificate(const char *cert_file, const char *key_file);
// args: the directive's argument tokens, nargs of them.
void store_tls_protocols(char **args, int nargs);
void store_tls_ciphers(const char *value);
void store_tls_ciphersuites(const char *value);
void store_tls_ticket_key_file(const char *path);
