// Request dispatch: the one decision that sends a finished request on its
// way: error reply, close, status page, cached reply, or a backend (a kept
// connection, the session's backend, the balancer's choice, or in direct
// mode the host the request names).

#include <cstring>

#include "balancer/loadbalancer.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/server.h"
#include "log/log.h"

namespace {

constexpr char STATUS_PAGE_URL[] = "/cache_status";
constexpr int STATUS_PAGE_URL_LEN = sizeof STATUS_PAGE_URL - 1;

bool is_status_page(const http_request *r) {
  return r->url_len == STATUS_PAGE_URL_LEN && std::memcmp(r->url, STATUS_PAGE_URL, STATUS_PAGE_URL_LEN) == 0;
}

// Answers from the reply cache; false when the reply is not cached.
bool conn_serve_cached(conn *c) {
  if (!c->request.cacheable || Config.cache_memory <= 0) return false;
  // The reply cache plugs in here (cache_get, cacheditem_httpreply, the
  // range end, the head written with conn_write_cached_reply_cb); until it
  // exists nothing is ever cached.
  return false;
}

void conn_choose_backend(conn *c) {
  http_request *r = &c->request;
  loadbalancer *lb = brondell->loadbalancer;
  int id = r->session_id;
  if (!Config.enable_sessions || !loadbalancer_is_valid(lb, id, r->host, r->host_len) ||
      loadbalancer_is_server_down(lb, id))
    id = loadbalancer_get_id(lb, r->host, r->host_len);
  c->webserver_id = id;
  std::memcpy(&c->serveraddr, loadbalancer_getaddr(lb, id), sizeof c->serveraddr);
  loadbalancer_connect_started(lb, id);
  c->lb_started = true;
}

void conn_dispatch_direct(conn *c) {
  http_request *r = &c->request;
  if (parse_ip(r->host, r->host_len, &c->serveraddr, r->port) != 0) {
    if (Config.enable_debug) {
      conn_debug(c, "Looking up IP address for hostname ");
      conn_debug_bytes(c, r->host, r->host_len);
    }
    sockets_dnslookup(&brondell->sockets, r->host, r->host_len, conn_dnslookup_cb, c);
    return;
  }
  if (is_loopback_target(&c->serveraddr) || is_own_listener(&c->serveraddr)) {
    c->error = CONN_ERR_REFUSED;
    conn_read_server_reply_done(c, CONN_CONNECT_FAILED);
    return;
  }
  conn_connect_to_server(c);
}

}  // namespace

void conn_read_request_done(conn *c, int status) {
  if (Config.enable_debug) {
    const buffer *key = c->request.cache_key;
    conn_debug(c, "Read http request from client: status=%s, url=%.*s", conn_status_string(status),
               key ? key->size : 0, key ? key->buf : "");
    if (c->request.buffer) conn_debug_bytes(c, c->request.buffer->buf, c->request.buffer->size);
  }

  if (status == CONN_BAD_REQUEST) {
    conn_debug(c, "Writing error reply to client");
    c->reply.status = 400;
    conn_write_error_reply(c, 400);
    return;
  }
  if (status != CONN_SUCCESS) {
    conn_debug(c, "Closing connection");
    conn_close(c);
    return;
  }

  http_request *r = &c->request;
  if (is_status_page(r) && conn_is_own_host(&c->clientaddr)) {
    conn_write_cacheurls(c);
    return;
  }
  if (conn_serve_cached(c)) return;

  if (Config.num_webservers > 0) {
    if (c->serverfd) {
      c->serveraddr = c->persistaddr;
    } else {
      conn_choose_backend(c);
    }
    conn_connect_to_server(c);
    return;
  }
  conn_dispatch_direct(c);
}
