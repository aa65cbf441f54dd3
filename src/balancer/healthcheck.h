#pragma once
// HTTP health checks of the backends: every `interval` seconds each backend
// is asked "GET path HTTP/1.1" (Host: its first host name, else its address;
// Connection: close) and only the status line of the answer is read. 2xx and
// 3xx pass; another status, a failed connect, a malformed answer, or no
// complete status line within `timeout` seconds fail. The results go to the
// balancer, which counts them in a row and marks the backend down or up.
//
// One record runs the checks of the whole process, on one loop's engine:
// every call, and every callback, is on that loop's thread. A backend whose
// check is still in flight gets no second one; a check that cannot have a
// socket is skipped and counts neither way.
//
// The connect of a check ends by the engine's connect deadline, which may
// be later than `timeout`; a connect that completes after `timeout` counts
// as timed out.

#include "balancer/loadbalancer.h"
#include "base/buffer.h"

struct sockets;

// Room for the status line of an answer: a longer one is malformed.
inline constexpr int HEALTHCHECK_ANSWER_ROOM = 512;

struct healthcheck_settings {
  const char *path;  // origin-form; not owned, lives for the run
  int interval;      // seconds from one round to the next, at least 1
  int timeout;       // seconds a check may take, at least 1
};

// What the status line read so far says.
enum class healthcheck_verdict : uint8_t {
  more,       // no complete line yet
  pass,       // 2xx or 3xx
  fail,       // any other status
  malformed,  // not "HTTP/1.x NNN"
};

// One backend's check. While one is in flight, fd is its socket and
// request and answer are held by the check (one reference each, released
// when it ends); otherwise fd is -1 and both are null.
struct healthcheck_probe {
  struct healthcheck *owner;
  int id;        // backend id
  int fd;
  int deadline;  // cached-clock second after which the check has timed out
  buffer *request;
  buffer *answer;
};

struct healthcheck {
  healthcheck_settings settings;
  loadbalancer *balancer;
  sockets *engine;
  bufferpool pool;  // of requests and answers; owned by the checking loop's thread
  int next_round;   // cached-clock second the next round is due
  healthcheck_probe probes[LOADBALANCER_MAX_BACKENDS];  // id n is entry n-1
};

// On the thread of the loop whose engine `s` is; the first round is due at
// once. The balancer's backends are the ones checked.
void healthcheck_init(healthcheck *hc, const healthcheck_settings &settings, loadbalancer *balancer, sockets *s);
// Starts a round when one is due at `now` (the cached clock). Returns the
// milliseconds until the next one, for the loop's wait.
int healthcheck_run(healthcheck *hc, int now);
// Reads the status line at the start of text[0 .. len).
healthcheck_verdict healthcheck_read_status(const char *text, int len, int *status);
// For tests and leak checks: no check may be in flight.
void healthcheck_release(healthcheck *hc);
