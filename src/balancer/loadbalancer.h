#pragma once
// Chooses the backend for each request and keeps track of which backends
// are busy or down. Reads the backends as the configuration describes them
// and keeps its own bookkeeping beside them; runs on the event-loop thread
// only.

#include <netinet/in.h>

#include <cstdint>

#include "conf/conf.h"

struct sockets;
struct errorlog;

// Seconds between two rounds of health probes from the main loop (a round
// runs once more than this has passed, and only with two or more backends).
constexpr int LOADBALANCER_CHECK_INTERVAL = 180;

// What the balancer knows of one backend at run time; all zero at init.
struct loadbalancer_backend {
  int active_conn;       // connections in progress
  int32_t last_connect;  // cached clock when the last one was started
  uint8_t down;          // 1 from a failed connect until a probe or an exchange succeeds
};

struct loadbalancer {
  const webserver *webservers;                           // Config.webservers; id n is entry n-1
  int num_webservers;                                    // 1 to CONFIG_MAX_WEBSERVERS
  struct errorlog *errorlog;                             // debug lines, or null
  struct sockets *sockets;                               // engine for probe connections
  int has_hostnames;                                     // some backend has at least one host name
  loadbalancer_backend backends[CONFIG_MAX_WEBSERVERS];  // id n is entry n-1
};

void loadbalancer_init(loadbalancer *balancer, sockets *s, errorlog *log, const webserver *webservers,
                       int count);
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
// That connection is over: failed 1 when connecting failed (the backend is
// marked down and probed), 0 when the exchange finished. Out-of-range ids
// are ignored.
void loadbalancer_connect_done(loadbalancer *balancer, int id, int failed);
// A backend other than current_id if one can serve the host.
int loadbalancer_get_another_id(loadbalancer *balancer, int current_id, const char *host, int hostlen);
// Probes every backend that is down.
void loadbalancer_check_webservers(loadbalancer *balancer);
