// What every stage does with the connection records: status texts, debug
// lines, the filters' view, the balancer's accounting, releasing an
// exchange and closing. Nothing here starts a stage.

#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "balancer/loadbalancer.h"
#include "cache/cache.h"
#include "conf/conf.h"
#include "core/clientlimit.h"
#include "core/conn.h"
#include "core/gzipstage.h"
#include "core/replywriter.h"
#include "http/currenttime.h"
#include "log/log.h"

namespace {

// Helpers shared by the stages that work on a client_conn and its current exchange: texts and log
// lines read the record, the balancer accounting settles one flag in it, and the release, clear
// and close functions take it apart. When an exchange ends, it must be logged before it is
// released, because the log entry views text in the request. Release then gives back what is held,
// and clear zeroes the fields for the next request. Closing does the whole teardown and leaves a
// zeroed record.
constexpr std::array<const char *, 13> STATUS_TEXTS = {
    "Success",
    "Bad HTTP Request from client",
    "Bad HTTP Reply from server",
    "Client closed prematurely",
    "Server closed prematurely",
    "Connect failed",
    "Error reading from client",
    "Error writing to client",
    "Error reading from server",
    "Error writing to server",
    "DNS lookup failed",
    "",
    "Bad reply framing from server",
};

}  // namespace

// The enum value is the index, so the table must keep the enum's order. Value 11
// (server_error_hidden) has an empty text, and a value of 13 or more gives the same instead of
// reading past the end.
const char *conn_status_string(conn_status status) {
  const size_t i = static_cast<size_t>(status);
  return i < STATUS_TEXTS.size() ? STATUS_TEXTS[i] : "";
}

// Fractions of a millisecond are cut off: 5 s and 250999999 ns give 5250.
int64_t conn_clock_ms() {
  constexpr int64_t MS_PER_SECOND = 1000;
  constexpr int64_t NS_PER_MS = 1000000;
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * MS_PER_SECOND + t.tv_nsec / NS_PER_MS;
}

// Metrics are counted before the early return, so an exchange is counted even with no request log
// or an incomplete head. An unknown duration is -1 for the metrics but 0 in the log.
void conn_log_request(client_conn *c, int status, int64_t bytes, metrics_outcome outcome) {
  const exchange *ex = &c->ex;
  const http_request *r = &ex->request;
  // One clock read serves both the metrics and the access log.
  const int64_t ms = ex->head_start_ms > 0 ? conn_clock_ms() - ex->head_start_ms : -1;
  if (c->lp->metrics_on) metrics_count_exchange(c, status, bytes, outcome, ms);
  const bool from_backend = outcome == metrics_outcome::forwarded;
  if (!c->lp->requestlog || r->body_start <= 0) return;
  auto text = [](const char *p, int len) {
    return p && len > 0 ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
  };
  requestlog_entry e{};
  e.client = &c->addr;
  e.method = text(r->method, r->method_len);
  e.url = text(r->url, r->url_len);
  e.http11 = r->http11 != 0;
  e.status = status;
  e.bytes = bytes;
  e.referer = http_getheader(r->headers, r->num_headers, HEADER_REFERER);
  e.user_agent = http_getheader(r->headers, r->num_headers, HEADER_USER_AGENT);
  if (from_backend) e.backend = sockets_to_string(&ex->upstream.target);
  e.ms = ms > 0 ? ms : 0;
  e.now = get_current_time();
  e.request_id = requestid_view(ex->request_id);
  requestlog_printf(c->lp->requestlog, e);
}

// The lengths are compared first, so "GETX" does not match "GET" and the comparison stays within
// the method text.
bool conn_method_is(const http_request *r, std::string_view name) {
  return r->method_len == static_cast<int>(name.size()) &&
         strncasecmp(r->method, name.data(), name.size()) == 0;
}

bool conn_debug_on(const client_conn *c) { return log_debug_on() && c->lp->errorlog; }

void conn_debug(const client_conn *c, const char *format, ...) {
  if (!conn_debug_on(c)) return;
  char text[LOG_MESSAGE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, which can exceed what fits in the
  // array.
  if (n > LOG_MESSAGE_MAX) n = LOG_MESSAGE_MAX;
  errorlog_print(c->lp->errorlog, &c->addr, text, n);
}

void conn_debug_bytes(const client_conn *c, const char *data, int len) {
  if (!conn_debug_on(c) || !data) return;
  errorlog_print(c->lp->errorlog, &c->addr, data, len);
}

// The result points into the loop and into this connection, so it must not be used after the
// exchange is cleared or the record closed.
filter_context conn_filter_context(client_conn *c) {
  return filter_context{&c->lp->filterpool, c->lp->accesslog, &c->addr, &c->ex.refused_check,
                        &c->lp->metrics.attacklog_dropped, c->lp->metrics.detected,
                        requestid_view(c->ex.request_id)};
}

// Multiplying before dividing keeps the precision: with 100 slots the bound is 66, so pressure
// starts at the 67th client.
bool conn_under_pressure(const loop *lp) {
  return lp->sockets.num_clients > (2 * lp->sockets.max_clients) / 3;
}

void conn_release_exchange(client_conn *c) {
  exchange *ex = &c->ex;
  // A cached reply or a cache copy that did not end normally.
  if (ex->cached.item) cache_close(c->lp->cache, ex->cached.item);
  // Cleared so that a later release does not close the same item again.
  ex->cached.item = nullptr;
  if (ex->page.urls) cacheurls_free(ex->page.urls);
  ex->page.urls = nullptr;
  buffer_unref(ex->body.framed);
  reply_relay *r = &ex->relay;
  gzip_stage_release(c);
  // The chunk stage is handed the filling buffer, so this must come before that buffer's reference
  // is dropped below.
  chunk_stage_abort(&ex->writer.chunking, r->filling);
  replywriter_release(c);
  buffer_unref(r->filling);
  buffer_unref(r->spare);
  http_free_request(&ex->request);
  http_free_reply(&ex->reply);
  filter_formpost_reset(&ex->body.form);
}

// Releases nothing: whatever the exchange still holds must be given back first, or its references
// are lost. Everything from parse to the end is zeroed in one go, so a new field belongs after
// parse; one placed between reply and parse would keep its old value.
void conn_clear_exchange(exchange *ex) {
  static_assert(std::is_trivial_v<exchange>, "all bytes zero is a fresh exchange");
  static_assert(offsetof(exchange, request) == 0 && offsetof(exchange, reply) < offsetof(exchange, parse),
                "the request and the reply come first");
  http_clear_request(&ex->request);
  http_clear_reply(&ex->reply);
  char *rest = reinterpret_cast<char *>(&ex->parse);
  memset(rest, 0, static_cast<size_t>(reinterpret_cast<char *>(ex + 1) - rest));
}

void conn_close(client_conn *c) {
  // Kept in a local because the record, its loop pointer included, is wiped before the last use.
  loop *lp = c->lp;
  conn_lb_done(c, 0);
  if (c->metrics) lp->metrics_clients--;
  // The queue links clients by descriptor through fields of this record, so it must be left before
  // the wipe.
  backendpool_leave(lp, c);
  conn_release_exchange(c);
  backendpool_close(lp, &c->backend);
  // Every client the table admitted holds one count; the metrics
  // listener's are not counted.
  if (c->fd && lp->clientlimit && !c->metrics && !c->proxy_header_due)
    clientlimit_release(lp->clientlimit, &c->addr);
  if (c->fd) sockets_close(&lp->sockets, c->fd);
  *c = client_conn{};
  // A draining loop ends with its last client: the pass must not sleep first.
  if (lp->draining && lp->sockets.num_clients == 0) sockets_wake(&lp->sockets);
}

// Clearing the flag before reporting makes a second call do nothing, so conn_close can call this
// whether or not a connect is outstanding.
void conn_lb_done(client_conn *c, int failed) {
  exchange *ex = &c->ex;
  if (!ex->upstream.lb_started) return;
  ex->upstream.lb_started = false;
  // Counted even when no balancer is there to be told.
  if (failed && c->lp->metrics_on) metrics_count_connect_failure(c->lp, ex->upstream.webserver_id);
  if (Config.num_webservers > 0 && c->lp->loadbalancer)
    loadbalancer_connect_done(c->lp->loadbalancer, &c->lp->sockets, ex->upstream.webserver_id, failed);
}
