#include "balancer/loadbalancer.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "base/assert.h"
#include "conf/conf.h"
#include "http/currenttime.h"
#include "log/log.h"
#include "net/sockets.h"

namespace {

// One health probe in flight; freed by its connect callback.
struct test_connection {
  loadbalancer *balancer;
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

// The preference rule: an up backend beats a down one; among up backends the
// fewest connections in progress win, then the earliest last connect, then
// the lowest id. When all candidates are down the last one wins. 0 when
// there is no candidate.
int loadbalancer_choose(loadbalancer *balancer, candidates which, const char *host, int hostlen) {
  int best = 0;
  for (int id = 1; id <= balancer->num_webservers; id++) {
    const webserver *ws = server_of(balancer, id);
    const bool candidate =
        which == candidates::by_host ? serves_host(ws, host, hostlen, false) : ws->num_hostnames == 0;
    if (!candidate) continue;
    if (best == 0) {
      best = id;
      continue;
    }
    const loadbalancer_backend *c = state_of(balancer, id);
    const loadbalancer_backend *b = state_of(balancer, best);
    if (b->down || (!c->down && (c->active_conn < b->active_conn ||
                                 (c->active_conn == b->active_conn && c->last_connect < b->last_connect))))
      best = id;
  }
  return best;
}

void connect_status(int fd, void *data, int error) {
  test_connection *probe = static_cast<test_connection *>(data);
  loadbalancer *balancer = probe->balancer;
  const webserver *ws = server_of(balancer, probe->id);
  if (error == 0) {
    state_of(balancer, probe->id)->down = 0;
  } else if (log_debug_on()) {
    errorlog_printf(balancer->errorlog, nullptr, "Webserver %s is still down", sockets_to_string(&ws->addr));
  }
  sockets_close(balancer->sockets, fd);
  delete probe;
}

// A probe that cannot get a socket or a record is skipped; the backend stays
// down and the next periodic check tries again.
void send_test_connection(loadbalancer *balancer, int id) {
  const sockaddr_in6 *addr = loadbalancer_getaddr(balancer, id);
  BR_ASSERT_TEXT(addr != nullptr, "addr != ((void *)0)");
  const int family = addr->sin6_family;
  const int fd = sockets_new(balancer->sockets, family);
  if (fd < 0) return;
  test_connection *probe = new (std::nothrow) test_connection{balancer, id};
  if (probe == nullptr) {
    sockets_close(balancer->sockets, fd);
    return;
  }
  if (log_debug_on())
    errorlog_printf(balancer->errorlog, nullptr, "Checking if webserver %s is up", sockets_to_string(addr));
  sockets_connect(balancer->sockets, fd, addr, connect_status, probe);
}

}  // namespace

void loadbalancer_init(loadbalancer *balancer, sockets *s, errorlog *log, const webserver *webservers,
                       int count) {
  BR_ASSERT(count > 0);
  BR_ASSERT(count <= CONFIG_MAX_WEBSERVERS);
  balancer->webservers = webservers;
  balancer->num_webservers = count;
  balancer->errorlog = log;
  balancer->sockets = s;
  balancer->has_hostnames = 0;
  for (int i = 0; i < count; i++)
    if (webservers[i].num_hostnames > 0) balancer->has_hostnames = 1;
  std::memset(balancer->backends, 0, sizeof balancer->backends);
}

int loadbalancer_get_id(loadbalancer *balancer, const char *host, int hostlen) {
  if (balancer->has_hostnames && hostlen > 0 && host != nullptr) {
    const int id = loadbalancer_choose(balancer, candidates::by_host, host, hostlen);
    if (id != 0) return id;
  }
  const int id = loadbalancer_choose(balancer, candidates::without_hostnames, host, hostlen);
  return id != 0 ? id : 1;
}

int loadbalancer_is_valid(loadbalancer *balancer, int id, const char *host, int hostlen) {
  if (!in_range(balancer, id)) return 0;
  const webserver *ws = server_of(balancer, id);
  if (ws->num_hostnames == 0 || hostlen <= 0 || host == nullptr) return 1;
  return serves_host(ws, host, hostlen, true) ? 1 : 0;
}

int loadbalancer_is_server_down(loadbalancer *balancer, int id) {
  if (!in_range(balancer, id)) return 1;
  return state_of(balancer, id)->down ? 1 : 0;
}

const sockaddr_in6 *loadbalancer_getaddr(loadbalancer *balancer, int id) {
  if (!in_range(balancer, id)) return nullptr;
  return &server_of(balancer, id)->addr;
}

void loadbalancer_connect_started(loadbalancer *balancer, int id) {
  if (!in_range(balancer, id)) return;
  loadbalancer_backend *b = state_of(balancer, id);
  b->active_conn += 1;
  b->last_connect = get_current_time();
}

void loadbalancer_connect_done(loadbalancer *balancer, int id, int failed) {
  if (!in_range(balancer, id)) return;
  loadbalancer_backend *s = state_of(balancer, id);
  s->active_conn -= 1;
  BR_ASSERT(s->active_conn >= 0);
  if (!failed) {
    s->down = 0;
  } else if (!s->down) {
    s->down = 1;
    send_test_connection(balancer, id);
  }
}

int loadbalancer_get_another_id(loadbalancer *balancer, int current_id, const char *host, int hostlen) {
  BR_ASSERT(current_id >= 1 && current_id <= balancer->num_webservers);
  loadbalancer_backend *current = state_of(balancer, current_id);
  const uint8_t was_down = current->down;
  current->down = 1;
  const int id = loadbalancer_get_id(balancer, host, hostlen);
  current->down = was_down;
  return id;
}

void loadbalancer_check_webservers(loadbalancer *balancer) {
  for (int id = 1; id <= balancer->num_webservers; id++)
    if (state_of(balancer, id)->down) send_test_connection(balancer, id);
}
