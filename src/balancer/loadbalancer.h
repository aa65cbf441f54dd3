#pragma once
// Chooses the backend for each request and keeps track of which backends
// are busy or down. Reads the backends as the configuration describes them
// and keeps its own bookkeeping beside them.
//
// One balancer serves every event loop: its bookkeeping is atomic, so that
// least-connections, the down marks and the probes are right whichever loop
// calls. A probe runs on the engine of the loop that started it (its
// callback comes back there); the balancer holds no engine of its own.
//
// With health checks on (balancer/healthcheck.h runs them), two sources mark
// a backend down: `fall` failed checks in a row, and, at once, a failed
// connect of a request from any loop. Only `rise` passed checks in a row
// mark it up again; connect probes and finished exchanges no longer do, so
// a backend that accepts connections but answers badly stays out.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

struct sockets;
struct errorlog;

inline constexpr int LOADBALANCER_MAX_BACKENDS = 64;
inline constexpr int LOADBALANCER_MAX_HOSTNAMES = 32;  // per backend

// One backend as the configuration names it (backend id n is entry n-1).
struct webserver {
  struct sockaddr_in6 addr;                     // 28-byte socket address, IPv4 or IPv6
  char *hostnames[LOADBALANCER_MAX_HOSTNAMES];  // none means any host
  int num_hostnames;
};

// Seconds between two rounds of health probes (a round runs once more than
// this has passed, and only with two or more backends).
constexpr int LOADBALANCER_CHECK_INTERVAL = 180;

// What the balancer knows of one backend at run time; all zero at init.
// Counters are relaxed: a choice may see a count a moment old, which only
// shifts one request. The down mark is released by its writer and acquired
// by its readers, so a loop that sees a backend up again also sees what the
// probe that cleared the mark saw.
struct loadbalancer_backend {
  std::atomic<int> active_conn;       // connections in progress, all loops together
  std::atomic<int32_t> last_connect;  // cached clock when the last one was started
  // 1 from a failed connect until a probe or an exchange succeeds; with
  // health checks also from `fall` failed checks, and then until `rise`
  // passed ones.
  std::atomic<uint8_t> down;
  // A probe is in flight: set by the loop that starts it, cleared by its
  // callback, so that two loops never probe the same backend at once.
  std::atomic<bool> probing;
  // Health checks only. Times the backend was marked down (by checks or by
  // a failed connect) and up again, for the metrics.
  std::atomic<uint32_t> went_down;
  std::atomic<uint32_t> came_up;
  // Checks in a row that passed while the backend is down, and that failed
  // while it is up; touched only by the loop that runs the checks.
  int passes;
  int failures;
};

// Health checks as the configuration sets them; off (all zero) keeps the
// connect probes as the only way back up.
struct loadbalancer_health {
  bool on;
  int rise;  // passed checks in a row that mark a down backend up
  int fall;  // failed checks in a row that mark an up backend down
};

struct loadbalancer {
  const webserver *webservers;  // the configured backends, not owned; id n is entry n-1
  int num_webservers;           // 1 to LOADBALANCER_MAX_BACKENDS
  struct errorlog *errorlog;    // debug lines, or null
  int has_hostnames;            // some backend has at least one host name
  loadbalancer_health health;
  // When the last periodic round began; the loop that moves it forward runs
  // the round, so there is one per interval for the whole process.
  std::atomic<int32_t> last_check;
  loadbalancer_backend backends[LOADBALANCER_MAX_BACKENDS];  // id n is entry n-1
};

// The periodic rounds count from the cached clock at this call. Every
// backend starts up.
void loadbalancer_init(loadbalancer *balancer, errorlog *log, const webserver *webservers, int count,
                       const loadbalancer_health &health = {});
// Always returns an id from 1 to num_webservers. host need not be
// NUL-terminated; hostlen 0 means the request names no host.
int loadbalancer_get_id(loadbalancer *balancer, const char *host, int hostlen);
// Whether backend id may serve the host (host names compared ignoring case);
// 0 for an id out of range.
int loadbalancer_is_valid(loadbalancer *balancer, int id, const char *host, int hostlen);
// 1 for a down backend and for an id out of range.
int loadbalancer_is_server_down(loadbalancer *balancer, int id);
// Address of the backend (the 28-byte socket address of the engine), or
// null for an id out of range.
const sockaddr_in6 *loadbalancer_getaddr(loadbalancer *balancer, int id);
// A connection to backend id is being opened. Out-of-range ids are ignored.
void loadbalancer_connect_started(loadbalancer *balancer, int id);
// That connection is over: failed 1 when connecting failed, 0 when the
// exchange finished. The first failure that marks the backend down starts a
// probe on `s`, the calling loop's engine. Out-of-range ids are ignored.
// With health checks on, a failure that marks the backend down writes that
// to the log and starts no probe, and a finished exchange clears no mark.
void loadbalancer_connect_done(loadbalancer *balancer, sockets *s, int id, int failed);
// A backend other than current_id if one can serve the host.
int loadbalancer_get_another_id(loadbalancer *balancer, int current_id, const char *host, int hostlen);
// The periodic round: when more than LOADBALANCER_CHECK_INTERVAL seconds
// have passed since the last round of any loop, probes every backend that is
// down and has no probe in flight, on `s`. True when this call ran the round.
// Never runs with health checks on.
bool loadbalancer_check_webservers(loadbalancer *balancer, sockets *s, int now);

enum class loadbalancer_change : uint8_t { none, down, up };
// The result of one health check of backend id, from the loop that runs the
// checks (the counts in a row are its own). `why` is what failed, for the
// log line ("status 500", "timed out"); unused for a pass. A change is
// written to the log as an operational line, debug or not. Out-of-range ids
// are ignored.
loadbalancer_change loadbalancer_health_result(loadbalancer *balancer, int id, bool passed, const char *why);
