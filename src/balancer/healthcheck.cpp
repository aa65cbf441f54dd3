/*
 * Sends periodic HTTP requests to the balancer's backends and reports each outcome back to it.
 * healthcheck_run starts a round, and from there each probe moves by socket callbacks: connected
 * writes the prepared request, request_written starts the read, and answer_read repeats until
 * healthcheck_read_status can judge the status line. A probe's fd doubles as its busy flag:
 * start_check sets it, finish resets it to -1, and a round passes over probes where it is not
 * negative. healthcheck_init must come first, since it builds the requests and the pool that the
 * checks draw on.
 */
#include "balancer/healthcheck.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/assert.h"
#include "net/sockets.h"

namespace {

constexpr int MS_PER_SECOND = 1000;
constexpr std::string_view USER_AGENT = "Brondell-Health-Check/" BRONDELL_VERSION;
// "HTTP/1.x NNN": the version, one space, three digits.
constexpr std::string_view VERSION_PREFIX = "HTTP/1.";
// "HTTP/1." fills indexes 0 to 6, the minor digit is at 7, the space at 8 and the code at 9 to 11,
// so the shortest line has 12 characters.
constexpr int STATUS_LINE_MIN = 12;
constexpr int STATUS_CODE_AT = 9;
constexpr int PASS_FIRST = 200;
constexpr int PASS_LAST = 399;
constexpr int WHY_ROOM = 64;

void add_text(buffer *b, std::string_view text) { buffer_add(b, text.data(), static_cast<int>(text.size())); }

// The Host of a backend without host names: its address, an IPv6 one in
// brackets as a Host header writes it.
void add_address_host(buffer *b, const sockaddr_28 *addr) {
  const std::string_view text = sockets_to_string(addr);
  if (addr->sin6_family != AF_INET6) return add_text(b, text);
  // The last colon separates the port: "::1:8080" becomes "[::1]" followed by ":8080".
  const size_t colon = text.rfind(':');
  add_text(b, "[");
  add_text(b, text.substr(0, colon));
  add_text(b, "]");
  add_text(b, text.substr(colon));
}

// The request is the same for every check of a backend: built once.
void build_request(healthcheck_probe *p, const healthcheck_settings &settings, const webserver *ws) {
  // A long path is no problem here: buffer_add doubles the storage when the text outgrows the
  // pool's block.
  buffer *b = p->request;
  add_text(b, "GET ");
  add_text(b, settings.path);
  add_text(b, " HTTP/1.1\r\nHost: ");
  if (ws->num_hostnames > 0)
    add_text(b, ws->hostnames[0]);
  else
    add_address_host(b, &ws->addr);
  add_text(b, "\r\nConnection: close\r\nUser-Agent: ");
  add_text(b, USER_AGENT);
  add_text(b, "\r\n\r\n");
}

// Every check ends here, once: the socket is closed, and the result goes to
// the balancer.
void finish(healthcheck_probe *p, bool passed, const char *why) {
  // The probe is idle again before the balancer hears the result. `why` must not point into the
  // answer, whose reference is dropped first; callers pass literals or a local array.
  healthcheck *hc = p->owner;
  sockets_close(hc->engine, p->fd);
  p->fd = -1;
  buffer_unref(p->answer);
  p->answer = nullptr;
  loadbalancer_health_result(hc->balancer, p->id, passed, why);
}

// SOCKETS_ETIMEDOUT is handled apart so that it reads the same as a missed deadline. Longer texts
// are cut to fit WHY_ROOM.
void fail_with_errno(healthcheck_probe *p, const char *what, int error) {
  char why[WHY_ROOM];
  if (error == SOCKETS_ETIMEDOUT)
    std::snprintf(why, sizeof why, "timed out");
  else
    std::snprintf(why, sizeof why, "%s: %s", what, std::strerror(error));
  finish(p, false, why);
}

// The deadline second itself still counts as in time: started at 100 with a timeout of 5, a check
// is late from 106 on.
bool timed_out(const healthcheck_probe *p) { return p->owner->engine->now > p->deadline; }

void answer_read(int fd, void *data, buffer *b, int error, int closed) {
  healthcheck_probe *p = static_cast<healthcheck_probe *>(data);
  int status = 0;
  // Judged before error, closed and the deadline, so a complete status line decides the check even
  // when the peer closed right after sending it.
  const healthcheck_verdict v = healthcheck_read_status(b->buf, b->size, &status);
  if (v == healthcheck_verdict::pass || v == healthcheck_verdict::fail) {
    char why[WHY_ROOM];
    std::snprintf(why, sizeof why, "status %d", status);
    return finish(p, v == healthcheck_verdict::pass, why);
  }
  // Without a newline, a closed connection or a full buffer means that the line can never be
  // completed.
  if (v == healthcheck_verdict::malformed || (error == 0 && (closed || b->size == b->capacity)))
    return finish(p, false, "malformed answer");
  if (error != 0) return fail_with_errno(p, "read failed", error);
  if (timed_out(p)) return finish(p, false, "timed out");
  sockets *s = p->owner->engine;
  // The same buffer is passed on, and the next call parses it again from its start.
  sockets_read_timeout(s, fd, b, p->deadline - s->now, answer_read, p);
}

// The request keeps its reference after the write, because the next round sends the same bytes.
void request_written(int fd, void *data, buffer *, int error) {
  healthcheck_probe *p = static_cast<healthcheck_probe *>(data);
  if (error != 0) return fail_with_errno(p, "write failed", error);
  if (timed_out(p)) return finish(p, false, "timed out");
  sockets *s = p->owner->engine;
  sockets_read_timeout(s, fd, p->answer, p->deadline - s->now, answer_read, p);
}

void connected(int fd, void *data, int error) {
  healthcheck_probe *p = static_cast<healthcheck_probe *>(data);
  if (error != 0) return fail_with_errno(p, "connect failed", error);
  if (timed_out(p)) return finish(p, false, "timed out");
  sockets_write(p->owner->engine, fd, p->request, request_written, p);
}

void start_check(healthcheck *hc, healthcheck_probe *p, int now) {
  const sockaddr_in6 *addr = loadbalancer_getaddr(hc->balancer, p->id);
  const int fd = sockets_new(hc->engine, addr->sin6_family);
  // Nothing in the probe has changed yet, so it stays idle and the next round tries it again.
  if (fd < 0) return;
  p->fd = fd;
  p->deadline = now + hc->settings.timeout;
  p->answer = buffer_alloc(&hc->pool);
  sockets_connect(hc->engine, fd, addr, connected, p);
}

}  // namespace

void healthcheck_init(healthcheck *hc, const healthcheck_settings &settings, loadbalancer *balancer, sockets *s) {
  // An interval of 0 would make a round due at every call of healthcheck_run.
  BR_ASSERT(settings.interval > 0 && settings.timeout > 0);
  hc->settings = settings;
  hc->balancer = balancer;
  hc->engine = s;
  const int count = balancer->num_webservers;
  // A request and an answer per backend at most.
  bufferpool_init(&hc->pool, HEALTHCHECK_ANSWER_ROOM, 2 * count);
  hc->next_round = 0;
  for (int i = 0; i < count; i++) {
    healthcheck_probe *p = &hc->probes[i];
    *p = {hc, i + 1, -1, 0, buffer_alloc(&hc->pool), nullptr};
    build_request(p, settings, &balancer->webservers[i]);
  }
}

int healthcheck_run(healthcheck *hc, int now) {
  if (now >= hc->next_round) {
    // Counted from now, not from the previous due time, so a late call shifts later rounds instead
    // of bunching them. With an interval of 10, a round at 100 sets 110, and a call at 107 returns
    // 3000.
    hc->next_round = now + hc->settings.interval;
    for (int i = 0; i < hc->balancer->num_webservers; i++)
      if (hc->probes[i].fd < 0) start_check(hc, &hc->probes[i], now);
  }
  return (hc->next_round - now) * MS_PER_SECOND;
}

// Writes *status only for pass and fail. "HTTP/1.1 204 No Content" gives 2, 20, 204 in the digit
// loop and passes; a 1xx code is a fail.
healthcheck_verdict healthcheck_read_status(const char *text, int len, int *status) {
  const char *end = static_cast<const char *>(std::memchr(text, '\n', static_cast<size_t>(len)));
  if (end == nullptr) return healthcheck_verdict::more;
  const int line = static_cast<int>(end - text);
  const int minor = static_cast<int>(VERSION_PREFIX.size());
  // The length test comes first: it keeps the comparisons after it, and the digit loop, inside the
  // line.
  if (line < STATUS_LINE_MIN || std::memcmp(text, VERSION_PREFIX.data(), VERSION_PREFIX.size()) != 0 ||
      text[minor] < '0' || text[minor] > '9' || text[minor + 1] != ' ')
    return healthcheck_verdict::malformed;
  int code = 0;
  for (int i = STATUS_CODE_AT; i < STATUS_LINE_MIN; i++) {
    if (text[i] < '0' || text[i] > '9') return healthcheck_verdict::malformed;
    code = code * 10 + (text[i] - '0');
  }
  // The code ends the line or a space follows it.
  if (line > STATUS_LINE_MIN && text[STATUS_LINE_MIN] != ' ' && text[STATUS_LINE_MIN] != '\r')
    return healthcheck_verdict::malformed;
  *status = code;
  return code >= PASS_FIRST && code <= PASS_LAST ? healthcheck_verdict::pass : healthcheck_verdict::fail;
}

// Reads the backend count from the balancer, which must therefore still exist. The pool goes last
// because buffer_unref hands each request back to it.
void healthcheck_release(healthcheck *hc) {
  for (int i = 0; i < hc->balancer->num_webservers; i++) {
    BR_ASSERT(hc->probes[i].fd < 0);
    buffer_unref(hc->probes[i].request);
    hc->probes[i].request = nullptr;
  }
  bufferpool_release(&hc->pool);
}
