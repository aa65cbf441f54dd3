#include "balancer/loadbalancer.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "base/assert.h"
#include "http/currenttime.h"
#include "log/log.h"
#include "net/sockets.h"

namespace {

// One health probe in flight; freed by its connect callback, which runs on
// the engine the probe was started on.
struct test_connection {
  loadbalancer *balancer;
  sockets *engine;
  int id;
};

bool in_range(const loadbalancer *balancer, int id) { return id >= 1 && id <= balancer->num_webservers; }

const webserver *server_of(const loadbalancer *balancer, int id) { return &balancer->webservers[id - 1]; }

loadbalancer_backend *state_of(loadbalancer *balancer, int id) { return &balancer->backends[id - 1]; }

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A configured name matches when its first hostlen characters are the
// request host: the request host is the name or a leading part of it.
bool host_matches(const char *name, const char *host, int hostlen, bool ignore_case) {
  if (name == nullptr || strnlen(name, static_cast<size_t>(hostlen)) < static_cast<size_t>(hostlen))
    return false;
  if (!ignore_case) return std::memcmp(name, host, hostlen) == 0;
  for (int i = 0; i < hostlen; i++)
    if (fold(name[i]) != fold(host[i])) return false;
  return true;
}

bool serves_host(const webserver *ws, const char *host, int hostlen, bool ignore_case) {
  for (int i = 0; i < ws->num_hostnames; i++)
    if (host_matches(ws->hostnames[i], host, hostlen, ignore_case)) return true;
  return false;
}

enum class candidates { by_host, without_hostnames };

// One backend's state read once, so that a choice compares consistent
// values while other loops change them.
struct seen_state {
  bool down;
  int active_conn;
  int32_t last_connect;
};

seen_state look_at(const loadbalancer_backend *b, bool taken_as_down) {
  return {taken_as_down || b->down.load(std::memory_order_acquire) != 0,
          b->active_conn.load(std::memory_order_relaxed), b->last_connect.load(std::memory_order_relaxed)};
}

// The preference rule: an up backend beats a down one; among up backends the
// fewest connections in progress win, then the earliest last connect, then
// the lowest id. When all candidates are down the last one wins. 0 when
// there is no candidate. Backend `as_down` counts as down whatever its mark
// says: the failover asks for another backend without touching the shared
// mark.
int loadbalancer_choose(loadbalancer *balancer, candidates which, const char *host, int hostlen,
                        int as_down) {
  int best = 0;
  seen_state b{};
  for (int id = 1; id <= balancer->num_webservers; id++) {
    const webserver *ws = server_of(balancer, id);
    const bool candidate =
        which == candidates::by_host ? serves_host(ws, host, hostlen, false) : ws->num_hostnames == 0;
    if (!candidate) continue;
    const seen_state c = look_at(state_of(balancer, id), id == as_down);
    if (best == 0 || b.down ||
        (!c.down && (c.active_conn < b.active_conn ||
                     (c.active_conn == b.active_conn && c.last_connect < b.last_connect)))) {
      best = id;
      b = c;
    }
  }
  return best;
}

int choose_for_host(loadbalancer *balancer, const char *host, int hostlen, int as_down) {
  if (balancer->has_hostnames && hostlen > 0 && host != nullptr) {
    const int id = loadbalancer_choose(balancer, candidates::by_host, host, hostlen, as_down);
    if (id != 0) return id;
  }
  const int id = loadbalancer_choose(balancer, candidates::without_hostnames, host, hostlen, as_down);
  return id != 0 ? id : 1;
}

void connect_status(int fd, void *data, int error) {
  test_connection *probe = static_cast<test_connection *>(data);
  loadbalancer *balancer = probe->balancer;
  loadbalancer_backend *b = state_of(balancer, probe->id);
  const webserver *ws = server_of(balancer, probe->id);
  if (error == 0) {
    b->down.store(0, std::memory_order_release);
  } else if (log_debug_on()) {
    errorlog_printf(balancer->errorlog, nullptr, "Webserver %s is still down", sockets_to_string(&ws->addr));
  }
  sockets_close(probe->engine, fd);
  delete probe;
  b->probing.store(false, std::memory_order_release);
}

// A probe that cannot get a socket or a record is skipped; the backend stays
// down and the next periodic check tries again. One that is already in
// flight, from any loop, is not doubled.
void send_test_connection(loadbalancer *balancer, sockets *s, int id) {
  const sockaddr_in6 *addr = loadbalancer_getaddr(balancer, id);
  BR_ASSERT_TEXT(addr != nullptr, "addr != ((void *)0)");
  loadbalancer_backend *b = state_of(balancer, id);
  if (b->probing.exchange(true, std::memory_order_acq_rel)) return;
  const int family = addr->sin6_family;
  const int fd = sockets_new(s, family);
  if (fd < 0) {
    b->probing.store(false, std::memory_order_release);
    return;
  }
  test_connection *probe = new (std::nothrow) test_connection{balancer, s, id};
  if (probe == nullptr) {
    sockets_close(s, fd);
    b->probing.store(false, std::memory_order_release);
    return;
  }
  if (log_debug_on())
    errorlog_printf(balancer->errorlog, nullptr, "Checking if webserver %s is up", sockets_to_string(addr));
  sockets_connect(s, fd, addr, connect_status, probe);
}

}  // namespace

void loadbalancer_init(loadbalancer *balancer, errorlog *log, const webserver *webservers, int count,
                       const loadbalancer_health &health) {
  BR_ASSERT(count > 0);
  BR_ASSERT(count <= LOADBALANCER_MAX_BACKENDS);
  balancer->webservers = webservers;
  balancer->num_webservers = count;
  balancer->errorlog = log;
  balancer->health = health;
  balancer->has_hostnames = 0;
  for (int i = 0; i < count; i++)
    if (webservers[i].num_hostnames > 0) balancer->has_hostnames = 1;
  balancer->last_check.store(get_current_time(), std::memory_order_relaxed);
  for (loadbalancer_backend &b : balancer->backends) {
    b.active_conn.store(0, std::memory_order_relaxed);
    b.last_connect.store(0, std::memory_order_relaxed);
    b.down.store(0, std::memory_order_relaxed);
    b.probing.store(false, std::memory_order_relaxed);
    b.went_down.store(0, std::memory_order_relaxed);
    b.came_up.store(0, std::memory_order_relaxed);
    b.passes = 0;
    b.failures = 0;
  }
}

int loadbalancer_get_id(loadbalancer *balancer, const char *host, int hostlen) {
  return choose_for_host(balancer, host, hostlen, 0);
}

int loadbalancer_is_valid(loadbalancer *balancer, int id, const char *host, int hostlen) {
  if (!in_range(balancer, id)) return 0;
  const webserver *ws = server_of(balancer, id);
  if (ws->num_hostnames == 0 || hostlen <= 0 || host == nullptr) return 1;
  return serves_host(ws, host, hostlen, true) ? 1 : 0;
}

int loadbalancer_is_server_down(loadbalancer *balancer, int id) {
  if (!in_range(balancer, id)) return 1;
  return state_of(balancer, id)->down.load(std::memory_order_acquire) ? 1 : 0;
}

const sockaddr_in6 *loadbalancer_getaddr(loadbalancer *balancer, int id) {
  if (!in_range(balancer, id)) return nullptr;
  return &server_of(balancer, id)->addr;
}

void loadbalancer_connect_started(loadbalancer *balancer, int id) {
  if (!in_range(balancer, id)) return;
  loadbalancer_backend *b = state_of(balancer, id);
  b->active_conn.fetch_add(1, std::memory_order_relaxed);
  // Written only when the second changed: every loop starts connections
  // here, and a store each time would keep the line moving between cores.
  const int32_t now = get_current_time();
  if (b->last_connect.load(std::memory_order_relaxed) != now)
    b->last_connect.store(now, std::memory_order_relaxed);
}

void loadbalancer_connect_done(loadbalancer *balancer, sockets *s, int id, int failed) {
  if (!in_range(balancer, id)) return;
  loadbalancer_backend *b = state_of(balancer, id);
  const int was_active = b->active_conn.fetch_sub(1, std::memory_order_relaxed);
  BR_ASSERT_TEXT(was_active - 1 >= 0, "s->active_conn >= 0");
  if (!failed) {
    // Every exchange ends here: the shared line is written only to clear a mark.
    if (!balancer->health.on && b->down.load(std::memory_order_relaxed))
      b->down.store(0, std::memory_order_release);
  } else if (b->down.exchange(1, std::memory_order_acq_rel) == 0) {
    // Only the loop that turned the mark on probes, or tells of it.
    if (!balancer->health.on) {
      send_test_connection(balancer, s, id);
      return;
    }
    b->went_down.fetch_add(1, std::memory_order_relaxed);
    errorlog_printf(balancer->errorlog, nullptr, "Webserver %s is down: connect failed",
                    sockets_to_string(&server_of(balancer, id)->addr));
  }
}

int loadbalancer_get_another_id(loadbalancer *balancer, int current_id, const char *host, int hostlen) {
  BR_ASSERT(current_id >= 1 && current_id <= balancer->num_webservers);
  return choose_for_host(balancer, host, hostlen, current_id);
}

bool loadbalancer_check_webservers(loadbalancer *balancer, sockets *s, int now) {
  if (balancer->health.on) return false;
  int32_t last = balancer->last_check.load(std::memory_order_relaxed);
  do {
    if (now - last <= LOADBALANCER_CHECK_INTERVAL) return false;
  } while (!balancer->last_check.compare_exchange_weak(last, now, std::memory_order_relaxed));
  for (int id = 1; id <= balancer->num_webservers; id++)
    if (state_of(balancer, id)->down.load(std::memory_order_acquire)) send_test_connection(balancer, s, id);
  return true;
}

// The down mark may also be set by a failed connect on another loop between
// two checks: a pass then counts towards rise as any pass while down, and a
// failure finds the mark already on.
loadbalancer_change loadbalancer_health_result(loadbalancer *balancer, int id, bool passed, const char *why) {
  if (!in_range(balancer, id)) return loadbalancer_change::none;
  loadbalancer_backend *b = state_of(balancer, id);
  const char *name = sockets_to_string(&server_of(balancer, id)->addr);
  const bool down = b->down.load(std::memory_order_acquire) != 0;
  if (passed) {
    b->failures = 0;
    if (!down) {
      b->passes = 0;
      return loadbalancer_change::none;
    }
    if (++b->passes < balancer->health.rise) return loadbalancer_change::none;
    b->passes = 0;
    b->down.store(0, std::memory_order_release);
    b->came_up.fetch_add(1, std::memory_order_relaxed);
    errorlog_printf(balancer->errorlog, nullptr, "Webserver %s is up: health check passed", name);
    return loadbalancer_change::up;
  }
  b->passes = 0;
  if (down) {
    b->failures = 0;
    return loadbalancer_change::none;
  }
  if (++b->failures < balancer->health.fall) return loadbalancer_change::none;
  b->failures = 0;
  // A failed connect of another loop may have marked it in the meantime,
  // and then told of it.
  if (b->down.exchange(1, std::memory_order_acq_rel) != 0) return loadbalancer_change::none;
  b->went_down.fetch_add(1, std::memory_order_relaxed);
  errorlog_printf(balancer->errorlog, nullptr, "Webserver %s is down: health check failed (%s)", name, why);
  return loadbalancer_change::down;
}
