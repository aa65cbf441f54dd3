#pragma once
// The numbers the metrics listener exposes. Each loop keeps its own record,
// changed only by plain increments on its own thread; a scrape sums the
// records and reads the gauges (connections, backends, cache, compression)
// from the modules that own them.

#include <cstdint>

#include "conf/conf.h"
#include "filter/filter.h"
#include "net/sockets.h"

struct loop;
struct client_conn;

// How an exchange ended, as brondell_requests_total labels it.
// `own` is a reply of ours that is none of them (the status page): it counts
// among the replies only.
enum class metrics_outcome : uint8_t { forwarded, refused, error, cache_hit, own };
inline constexpr int METRICS_OUTCOMES = 4;
// brondell_refused_total's checks: the filter's, a malformed request, then a
// form body over the limit. One per filter_check after none, in its order.
inline constexpr int METRICS_CHECKS = 12;
static_assert(METRICS_CHECKS == static_cast<int>(filter_check::body_limit));
inline constexpr int METRICS_CLASSES = 5;  // 1xx .. 5xx
// brondell_refused_connections_total's limits: connections closed as they
// were accepted, by the limit they would have passed.
enum class metrics_limit : uint8_t { client, backend_queue };
inline constexpr int METRICS_LIMITS = 2;
// Upper bounds of the duration histogram in milliseconds; +Inf follows.
inline constexpr int METRICS_BUCKET_MS[] = {1, 5, 10, 50, 100, 500, 1000, 5000};
inline constexpr int METRICS_BUCKETS = sizeof METRICS_BUCKET_MS / sizeof METRICS_BUCKET_MS[0] + 1;

// brondell_backend_errors_total's kinds: replies a backend sent that reach
// no client. One name per kind in metrics.cpp, in this order.
enum class metrics_backend_error : uint8_t { framing };
inline constexpr int METRICS_BACKEND_ERRORS = 1;

struct metrics_counters {
  uint64_t requests[METRICS_OUTCOMES];
  uint64_t refused[METRICS_CHECKS];
  uint64_t detected[METRICS_CHECKS];  // attacks filter_mode detect let on, by check
  uint64_t replies[METRICS_CLASSES];
  uint64_t backend_connect_failures[CONFIG_MAX_WEBSERVERS];  // id n is entry n-1
  uint64_t backend_requests[CONFIG_MAX_WEBSERVERS];
  uint64_t backend_errors[METRICS_BACKEND_ERRORS];
  uint64_t duration[METRICS_BUCKETS];  // per bucket, not yet cumulative
  uint64_t duration_ms_sum;
  // Client side, approximately: request heads as read plus the body bytes
  // forwarded; reply heads as parsed plus the body bytes written.
  uint64_t received_bytes;
  uint64_t sent_bytes;
  uint64_t attacklog_dropped;
  uint64_t cache_hits;
  uint64_t cache_misses;
  uint64_t refused_connections[METRICS_LIMITS];
  // Gauges of the backend pool, by backend (id n is entry n-1): changed by
  // one either way, so the loops' sum is the process's.
  uint64_t backend_idle[CONFIG_MAX_WEBSERVERS];
  uint64_t backend_queued[CONFIG_MAX_WEBSERVERS];
  int64_t tunnels_open;  // upgraded connections carrying bytes both ways
};

// One exchange ends: the status and body bytes the client got, how, and its
// duration in milliseconds (-1 when its head never began).
void metrics_count_exchange(client_conn *c, int status, int64_t bytes, metrics_outcome outcome, int64_t ms);
// A connect to backend `id` (1-based) failed.
void metrics_count_connect_failure(loop *lp, int id);
// A backend's reply was refused for what it was.
void metrics_count_backend_error(loop *lp, metrics_backend_error kind);

// The exposition text of the given loops, appended to b (grown as needed).
void metrics_render(buffer *b, const loop *const *loops, int num_loops);

// The metrics listener's accept callback; data is the loop.
void metrics_accept_cb(int clientfd, sockaddr_28 clientaddr, void *lp);
// The head of a metrics client has been read, or it was no valid head
// (head_ok false: too large or unparsable): answers with the metrics or
// a 404, then closes. Never forwards, never runs the filters.
void metrics_serve(client_conn *c, bool head_ok);
