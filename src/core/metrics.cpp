// The metrics listener: its clients' heads are read by the intake like any
// client's (same size limit, same deadline), then answered here and closed.
// The counters are the loops' own; a scrape adds them up.

#include "core/metrics.h"

#include "base/relaxed.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "balancer/loadbalancer.h"
#include "base/assert.h"
#include "cache/cache.h"
#include "core/conn.h"
#include "core/intake.h"
#include "core/loop.h"
#include "core/replywriter.h"
#include "gzip/gzipencoder.h"
#include "tls/tls.h"

namespace {

// Compared with the whole of the request's url field, so anything longer or shorter gets the 404.
constexpr std::string_view METRICS_PATH = "/metrics";
// There is no Content-Length, because the head goes into the buffer before the text is rendered:
// the close marks where the body ends.
constexpr std::string_view OK_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nConnection: close\r\n\r\n";
// The Content-Length of 10 counts "Not Found" and its newline, so it must change together with the
// body text.
constexpr std::string_view NOT_FOUND =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\nConnection: close\r\n\r\n"
    "Not Found\n";

// Indexed by the value of metrics_outcome, so the order must follow the enum. `own`, the fifth
// value, has no name here and must never be used as an index.
constexpr const char *OUTCOME_NAMES[METRICS_OUTCOMES] = {"forwarded", "refused", "error", "cache_hit"};
// Entry i names the filter_check of value i + 1, since `none` comes first there. The array size is
// fixed by METRICS_CHECKS: a name left out would compile and leave a null pointer at the end for
// addf to print.
constexpr const char *CHECK_NAMES[METRICS_CHECKS] = {
    "method",     "special",    "url_sql",       "xss",           "cookie_sql", "form_sql",
    "header_sql", "header_xss", "websocket_sql", "websocket_xss", "malformed",  "body_limit"};
constexpr const char *LIMIT_NAMES[METRICS_LIMITS] = {"client", "backend_queue"};
constexpr const char *CLASS_NAMES[METRICS_CLASSES] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr const char *BACKEND_ERROR_NAMES[METRICS_BACKEND_ERRORS] = {"framing"};
constexpr int STATUS_CLASS = 100;
// Limit for one addf call, terminator included. The HELP and TYPE lines of a family share one
// call, so a long help text counts against it together with the name, which appears twice.
constexpr int METRICS_LINE_MAX = 256;
constexpr double MS_PER_SECOND = 1000.0;

// Appends len bytes and doubles the capacity until they fit: with 4000 bytes in a 4096-byte
// buffer, 200 more need 4200, so it grows to 8192. The doubling relies on a capacity above zero.
void add(buffer *b, const char *text, int len) {
  if (b->size + len > b->capacity) {
    int cap = b->capacity;
    while (cap < b->size + len) cap *= 2;
    buffer_grow(b, cap);
  }
  buffer_add(b, text, len);
}

// The attribute lets the compiler check each call's arguments against its format string.
void addf(buffer *b, const char *format, ...) __attribute__((format(printf, 2, 3)));
void addf(buffer *b, const char *format, ...) {
  char line[METRICS_LINE_MAX];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had, not what it stored. A 300-byte
  // line is therefore cut to the 255 bytes that are in `line`, and loses its newline with the
  // rest.
  if (n >= METRICS_LINE_MAX) n = METRICS_LINE_MAX - 1;
  add(b, line, n);
}

void family(buffer *b, const char *name, const char *type, const char *help) {
  addf(b, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// uint64_t is a different type from platform to platform, while %llu wants exactly unsigned long
// long.
unsigned long long u(uint64_t v) { return static_cast<unsigned long long>(v); }

// The buffer is not released here: metrics_serve left it with the reply record, and letting it go
// twice would break its count.
void reply_written(client_conn *c, buffer *, int error) {
  replywriter_end(c, error ? conn_status::client_write_error : conn_status::success);
}

}  // namespace

// Runs on the loop's own thread, the only writer of this record, which is why relaxed additions
// are enough. Each part below has its own condition, so an exchange may count in some families and
// not in others.
void metrics_count_exchange(client_conn *c, int status, int64_t bytes, metrics_outcome outcome, int64_t ms) {
  metrics_counters *m = &c->lp->metrics;
  const exchange *ex = &c->ex;
  // `own` has the value 4, one past the end of requests, so it must be kept out.
  if (outcome != metrics_outcome::own) relaxed_add<uint64_t>(m->requests[static_cast<int>(outcome)], 1);
  if (outcome == metrics_outcome::refused) {
    // The check `none` is 0 and becomes -1, which the range test drops; body_limit is 12 and
    // becomes 11, the last entry.
    const int check = static_cast<int>(ex->refused_check) - 1;
    if (check >= 0 && check < METRICS_CHECKS) relaxed_add<uint64_t>(m->refused[check], 1);
  }
  // 404 / 100 - 1 is 3, the entry for 4xx. A status of 0 gives -1 and counts in no class.
  const int cls = status / STATUS_CLASS - 1;
  if (cls >= 0 && cls < METRICS_CLASSES) relaxed_add<uint64_t>(m->replies[cls], 1);
  // A request on a kept backend connection went to that connection's backend.
  const int backend = ex->upstream.webserver_id;
  // Backend ids start at 1, so id 0, an exchange without a balancer id, is left out.
  if (outcome == metrics_outcome::forwarded && backend > 0 && backend <= CONFIG_MAX_WEBSERVERS)
    relaxed_add<uint64_t>(m->backend_requests[backend - 1], 1);
  if (ms >= 0) {
    // Finds the first bound that is not below ms, bounds included: 5 ms lands in entry 1 (up to
    // 5), 7 ms in entry 2 (up to 10). Above 5000 the loop stops at the last entry, the one for
    // +Inf, which has no bound to compare with.
    int i = 0;
    while (i < METRICS_BUCKETS - 1 && ms > METRICS_BUCKET_MS[i]) i++;
    relaxed_add<uint64_t>(m->duration[i], 1);
    relaxed_add<uint64_t>(m->duration_ms_sum, static_cast<uint64_t>(ms > 0 ? ms : 0));
  }
  const http_request *r = &ex->request;
  // Body bytes are added only along with a request head whose end was found.
  if (r->body_start > 0)
    relaxed_add<uint64_t>(m->received_bytes,
                          static_cast<uint64_t>(r->body_start) + static_cast<uint64_t>(ex->body.sent));
  if (bytes > 0) relaxed_add<uint64_t>(m->sent_bytes, static_cast<uint64_t>(bytes));
  if (ex->reply.body_start > 0)
    relaxed_add<uint64_t>(m->sent_bytes, static_cast<uint64_t>(ex->reply.body_start));
}

// An id outside 1 to CONFIG_MAX_WEBSERVERS is ignored, as it would index outside the array.
void metrics_count_connect_failure(loop *lp, int id) {
  if (id > 0 && id <= CONFIG_MAX_WEBSERVERS)
    relaxed_add<uint64_t>(lp->metrics.backend_connect_failures[id - 1], 1);
}

void metrics_count_backend_error(loop *lp, metrics_backend_error kind) {
  relaxed_add<uint64_t>(lp->metrics.backend_errors[static_cast<int>(kind)], 1);
}

namespace {

// Adds one loop's counters to sum; its gauges too when `gauges`.
void add_counters(metrics_counters *sum, const metrics_counters &m, bool gauges) {
  // The loops go on counting while a scrape reads them, hence the relaxed loads. Each number is
  // whole by itself, but the numbers together are no snapshot of one moment. The sum is written
  // plainly: it must be the caller's own or held under its lock.
  for (int i = 0; i < METRICS_OUTCOMES; i++) sum->requests[i] += relaxed_load(m.requests[i]);
  for (int i = 0; i < METRICS_CHECKS; i++) sum->refused[i] += relaxed_load(m.refused[i]);
  for (int i = 0; i < METRICS_CHECKS; i++) sum->detected[i] += relaxed_load(m.detected[i]);
  for (int i = 0; i < METRICS_CLASSES; i++) sum->replies[i] += relaxed_load(m.replies[i]);
  for (int i = 0; i < CONFIG_MAX_WEBSERVERS; i++) {
    sum->backend_connect_failures[i] += relaxed_load(m.backend_connect_failures[i]);
    sum->backend_requests[i] += relaxed_load(m.backend_requests[i]);
  }
  for (int i = 0; i < METRICS_BACKEND_ERRORS; i++) sum->backend_errors[i] += relaxed_load(m.backend_errors[i]);
  for (int i = 0; i < METRICS_BUCKETS; i++) sum->duration[i] += relaxed_load(m.duration[i]);
  sum->duration_ms_sum += relaxed_load(m.duration_ms_sum);
  sum->received_bytes += relaxed_load(m.received_bytes);
  sum->sent_bytes += relaxed_load(m.sent_bytes);
  sum->attacklog_dropped += relaxed_load(m.attacklog_dropped);
  sum->cache_hits += relaxed_load(m.cache_hits);
  sum->cache_misses += relaxed_load(m.cache_misses);
  for (int i = 0; i < METRICS_LIMITS; i++) sum->refused_connections[i] += relaxed_load(m.refused_connections[i]);
  // A counter of a replaced loop stays true for good, but a gauge tells what is open now. Kept in
  // retired_counters, it would be added to every later scrape.
  if (!gauges) return;
  for (int i = 0; i < CONFIG_MAX_WEBSERVERS; i++) {
    sum->backend_idle[i] += relaxed_load(m.backend_idle[i]);
    sum->backend_queued[i] += relaxed_load(m.backend_queued[i]);
  }
  sum->tunnels_open += relaxed_load(m.tunnels_open);
}

// The counters of the loops that reloads replaced.
std::mutex retired_lock;
// Guarded by retired_lock. Without it the totals would fall at a reload, which a scraper takes for
// a restart of the counters.
metrics_counters retired_counters{};

}  // namespace

// To be called once for a loop, when it has stopped counting: a second call would add its totals
// again, and anything counted later would be lost. A loop still in the list given to
// metrics_render would be counted twice.
void metrics_retire(const loop *lp) {
  const std::lock_guard<std::mutex> hold(retired_lock);
  add_counters(&retired_counters, lp->metrics, false);
}

void metrics_render(buffer *b, const loop *const *loops, int num_loops) {
  metrics_counters sum{};
  {
    // Held only for the copy, so that a loop being retired never waits for the rendering.
    const std::lock_guard<std::mutex> hold(retired_lock);
    sum = retired_counters;
  }
  int clients = 0;
  int64_t cache_entries = 0, cache_bytes = 0;
  int gzip_streams = 0;
  // The loops share one cache.
  if (num_loops > 0 && loops[0]->cache) cache_usage(loops[0]->cache, &cache_entries, &cache_bytes);
  for (int l = 0; l < num_loops; l++) {
    const loop *lp = loops[l];
    add_counters(&sum, lp->metrics, true);
    // The engine counts the metrics listener's clients too: 10 clients, one of them a scraper,
    // show as 9.
    clients += relaxed_load(lp->sockets.num_clients) - lp->metrics_clients;
    if (lp->gzipc) gzip_streams += lp->gzipc->streams.load(std::memory_order_relaxed);
  }

  family(b, "brondell_requests_total", "counter", "Requests by how they ended.");
  for (int i = 0; i < METRICS_OUTCOMES; i++)
    addf(b, "brondell_requests_total{outcome=\"%s\"} %llu\n", OUTCOME_NAMES[i], u(sum.requests[i]));
  family(b, "brondell_refused_total", "counter", "Refused requests by the check that refused them.");
  for (int i = 0; i < METRICS_CHECKS; i++)
    addf(b, "brondell_refused_total{check=\"%s\"} %llu\n", CHECK_NAMES[i], u(sum.refused[i]));
  family(b, "brondell_detected_total", "counter",
         "Attacks logged and let on by filter_mode detect, by the check that found them.");
  for (int i = 0; i < METRICS_CHECKS; i++)
    addf(b, "brondell_detected_total{check=\"%s\"} %llu\n", CHECK_NAMES[i], u(sum.detected[i]));
  family(b, "brondell_refused_connections_total", "counter",
         "Connections closed as they were accepted, by the limit they would have passed.");
  for (int i = 0; i < METRICS_LIMITS; i++)
    addf(b, "brondell_refused_connections_total{limit=\"%s\"} %llu\n", LIMIT_NAMES[i],
         u(sum.refused_connections[i]));
  family(b, "brondell_replies_total", "counter", "Replies clients got, by status class.");
  for (int i = 0; i < METRICS_CLASSES; i++)
    addf(b, "brondell_replies_total{class=\"%s\"} %llu\n", CLASS_NAMES[i], u(sum.replies[i]));

  // Every loop shares the configured backends; the balancer's view is the
  // first loop's.
  const loadbalancer *lb = num_loops > 0 ? loops[0]->loadbalancer : nullptr;
  struct backend_series {
    const char *name, *type, *help;
  };
  // The rows stand in the order of `values` below, which is indexed by the same s. A new series
  // needs a row, a value and a higher loop limit.
  constexpr backend_series BACKEND_SERIES[] = {
      {"brondell_backend_up", "gauge", "Whether the backend is taken as up."},
      {"brondell_backend_active_connections", "gauge", "Connections to the backend in progress."},
      {"brondell_backend_connect_failures_total", "counter", "Failed connects to the backend."},
      {"brondell_backend_requests_total", "counter", "Requests the backend answered."},
  };
  // The series is the outer loop because the text format wants all samples of one family together,
  // behind its HELP and TYPE lines.
  for (int s = 0; s < 4; s++) {
    family(b, BACKEND_SERIES[s].name, BACKEND_SERIES[s].type, BACKEND_SERIES[s].help);
    for (int i = 0; i < Config.num_webservers; i++) {
      // Without a balancer the backend shows as down with no connections, while the loops' own
      // counters are still printed.
      const loadbalancer_backend *be = lb ? &lb->backends[i] : nullptr;
      const unsigned long long values[] = {be && !be->down ? 1ULL : 0ULL,
                                           be ? static_cast<unsigned long long>(be->active_conn) : 0ULL,
                                           u(sum.backend_connect_failures[i]), u(sum.backend_requests[i])};
      addf(b, "%s{backend=\"%s\"} %llu\n", BACKEND_SERIES[s].name,
           sockets_to_string(&Config.webservers[i].addr), values[s]);
    }
  }

  family(b, "brondell_backend_idle_connections", "gauge", "Pooled connections to the backend waiting idle.");
  for (int i = 0; i < Config.num_webservers; i++)
    addf(b, "brondell_backend_idle_connections{backend=\"%s\"} %lld\n", sockets_to_string(&Config.webservers[i].addr),
         static_cast<long long>(sum.backend_idle[i]));
  family(b, "brondell_backend_queue_length", "gauge", "Exchanges waiting for a connection to the backend.");
  for (int i = 0; i < Config.num_webservers; i++)
    addf(b, "brondell_backend_queue_length{backend=\"%s\"} %lld\n", sockets_to_string(&Config.webservers[i].addr),
         static_cast<long long>(sum.backend_queued[i]));

  family(b, "brondell_backend_errors_total", "counter", "Backend replies that reached no client, by kind.");
  for (int i = 0; i < METRICS_BACKEND_ERRORS; i++)
    addf(b, "brondell_backend_errors_total{kind=\"%s\"} %llu\n", BACKEND_ERROR_NAMES[i],
         u(sum.backend_errors[i]));

  family(b, "brondell_backend_health_transitions_total", "counter",
         "Times health checks or a failed connect marked the backend down, and health checks up again.");
  for (int i = 0; i < Config.num_webservers; i++) {
    const loadbalancer_backend *be = lb ? &lb->backends[i] : nullptr;
    const char *name = sockets_to_string(&Config.webservers[i].addr);
    addf(b, "brondell_backend_health_transitions_total{backend=\"%s\",to=\"down\"} %u\n", name,
         be ? be->went_down.load(std::memory_order_relaxed) : 0U);
    addf(b, "brondell_backend_health_transitions_total{backend=\"%s\",to=\"up\"} %u\n", name,
         be ? be->came_up.load(std::memory_order_relaxed) : 0U);
  }

  family(b, "brondell_client_connections", "gauge", "Client connections open now.");
  addf(b, "brondell_client_connections %d\n", clients);
  // Without TLS the whole family is left out, its HELP and TYPE lines included.
  if (num_loops > 0 && loops[0]->tls) {
    family(b, "brondell_tls_certificate_expiry_seconds", "gauge",
           "When each TLS certificate's validity ends, in Unix seconds.");
    tls_cert_info certs[CONFIG_MAX_TLS_CERTIFICATES];
    const int n = tls_server_certificates(loops[0]->tls, certs, CONFIG_MAX_TLS_CERTIFICATES);
    for (int i = 0; i < n; i++)
      addf(b, "brondell_tls_certificate_expiry_seconds{name=\"%s\"} %lld\n", certs[i].name,
           static_cast<long long>(certs[i].not_after));
  }
  family(b, "brondell_tunnels_open", "gauge", "Upgraded connections (WebSocket) carrying bytes both ways.");
  addf(b, "brondell_tunnels_open %lld\n", static_cast<long long>(sum.tunnels_open));
  family(b, "brondell_request_duration_seconds", "histogram",
         "Time from the first byte of the request head to the end of the reply.");
  // The record holds each bucket by itself, but the format wants every bucket to include the
  // smaller ones: counts of 2, 3 and 1 are printed as 2, 5 and 6.
  uint64_t cumulative = 0;
  for (int i = 0; i < METRICS_BUCKETS; i++) {
    cumulative += sum.duration[i];
    // Bounds are kept in milliseconds and printed in seconds, so 5 becomes le="0.005". The last
    // bucket has no entry in METRICS_BUCKET_MS.
    if (i < METRICS_BUCKETS - 1)
      addf(b, "brondell_request_duration_seconds_bucket{le=\"%g\"} %llu\n",
           METRICS_BUCKET_MS[i] / MS_PER_SECOND, u(cumulative));
    else
      addf(b, "brondell_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n", u(cumulative));
  }
  addf(b, "brondell_request_duration_seconds_sum %.3f\n",
       static_cast<double>(sum.duration_ms_sum) / MS_PER_SECOND);
  // Taken from the running total rather than a counter of its own, so that it equals the +Inf
  // bucket, as a histogram requires.
  addf(b, "brondell_request_duration_seconds_count %llu\n", u(cumulative));
  family(b, "brondell_received_bytes_total", "counter", "Bytes of request heads and forwarded bodies.");
  addf(b, "brondell_received_bytes_total %llu\n", u(sum.received_bytes));
  family(b, "brondell_sent_bytes_total", "counter", "Bytes of reply heads and bodies sent to clients.");
  addf(b, "brondell_sent_bytes_total %llu\n", u(sum.sent_bytes));
  family(b, "brondell_attacklog_dropped_total", "counter", "Attack log entries that could not be written.");
  addf(b, "brondell_attacklog_dropped_total %llu\n", u(sum.attacklog_dropped));
  family(b, "brondell_cache_entries", "gauge", "Entries in the reply cache.");
  addf(b, "brondell_cache_entries %lld\n", static_cast<long long>(cache_entries));
  family(b, "brondell_cache_bytes", "gauge", "Memory charged to the reply cache.");
  addf(b, "brondell_cache_bytes %lld\n", static_cast<long long>(cache_bytes));
  family(b, "brondell_cache_lookups_total", "counter", "Reply cache lookups by result.");
  addf(b, "brondell_cache_lookups_total{result=\"hit\"} %llu\n", u(sum.cache_hits));
  addf(b, "brondell_cache_lookups_total{result=\"miss\"} %llu\n", u(sum.cache_misses));
  family(b, "brondell_gzip_streams", "gauge", "Compression streams in use.");
  addf(b, "brondell_gzip_streams %d\n", gzip_streams);
}

// Raises the count that metrics_render takes off the loop's clients.
void metrics_accept_cb(int clientfd, sockaddr_28 clientaddr, void *arg) {
  loop *lp = static_cast<loop *>(arg);
  lp->metrics_clients++;
  intake_start_client(lp, clientfd, clientaddr, true);
}

void metrics_serve(client_conn *c, bool head_ok) {
  const http_request *r = &c->ex.request;
  // head_ok is tested first: after a head that could not be parsed, the method and url are not
  // looked at.
  const bool ok = head_ok && conn_method_is(r, "GET") &&
                  std::string_view(r->url, static_cast<size_t>(r->url_len)) == METRICS_PATH;
  buffer *b = buffer_alloc(&c->lp->bodypool);
  if (ok) {
    add(b, OK_HEAD.data(), static_cast<int>(OK_HEAD.size()));
    // Whichever loop accepted the scraper answers for all the loops in peers.
    metrics_render(b, c->lp->peers, c->lp->num_peers);
  } else {
    add(b, NOT_FOUND.data(), static_cast<int>(NOT_FOUND.size()));
  }
  // The connection owns the buffer through the reply record until it closes.
  http_free_reply(&c->ex.reply);
  c->ex.reply.buffer = b;
  replywriter_head(c, b, reply_written);
}
