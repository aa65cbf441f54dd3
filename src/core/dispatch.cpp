// Request dispatch: the one decision that sends a finished request on its
// way: the block redirect (413 for a body over the limit), close, status
// page, or a backend (the kept connection, the session's backend, the
// balancer's choice, or in direct mode the host the request names).

#include "core/dispatch.h"

#include <cstring>

#include "balancer/loadbalancer.h"
#include "base/relaxed.h"
#include "cache/cache.h"
#include "conf/conf.h"
#include "core/cachedreply.h"
#include "core/conn.h"
#include "core/errorreply.h"
#include "core/upstream.h"

namespace {

void choose_backend(client_conn *c) {
  exchange *ex = &c->ex;
  const http_request *r = &ex->request;
  loadbalancer *lb = c->lp->loadbalancer;
  int id = r->session_id;
  if (!Config.enable_sessions || !loadbalancer_is_valid(lb, id, r->host, r->host_len) ||
      loadbalancer_is_server_down(lb, id))
    id = loadbalancer_get_id(lb, r->host, r->host_len);
  ex->upstream.webserver_id = id;
  std::memcpy(&ex->upstream.target, loadbalancer_getaddr(lb, id), sizeof ex->upstream.target);
  loadbalancer_connect_started(lb, id);
  ex->upstream.lb_started = true;
}

void dispatch_direct(client_conn *c) {
  exchange *ex = &c->ex;
  const http_request *r = &ex->request;
  if (parse_ip(r->host, r->host_len, &ex->upstream.target, r->port) != 0) {
    upstream_lookup_and_connect(c);
    return;
  }
  upstream_connect_direct(c);
}

}  // namespace

bool dispatch_is_status_page(const http_request *r) {
  return std::string_view(r->url, static_cast<size_t>(r->url_len)) == HTTP_STATUS_PAGE_PATH;
}

void dispatch_request(client_conn *c, conn_status status) {
  exchange *ex = &c->ex;
  if (conn_debug_on(c)) {
    const buffer *key = ex->request.cache_key;
    conn_debug(c, "Read http request from client: status=%s, url=%.*s", conn_status_string(status),
               key ? key->size : 0, key ? key->buf : "");
    if (ex->request.buffer) conn_debug_bytes(c, ex->request.buffer->buf, ex->request.buffer->size);
  }

  // A metrics client is answered here whatever it asked; one that closed
  // or failed before its head was complete just goes.
  if (c->metrics) {
    if (status == conn_status::success || status == conn_status::bad_request)
      metrics_serve(c, status == conn_status::success);
    else
      conn_close(c);
    return;
  }
  if (status == conn_status::bad_request) {
    conn_debug(c, "Writing error reply to client");
    // A form body over the limit is told so; every other refusal gets the
    // block redirect.
    if (ex->refused_check == filter_check::body_limit)
      errorreply_too_large(c);
    else
      errorreply_block(c);
    return;
  }
  if (status != conn_status::success) {
    conn_debug(c, "Closing connection");
    conn_close(c);
    return;
  }

  const http_request *r = &ex->request;
  if (dispatch_is_status_page(r) && is_own_host(&c->lp->own, &c->addr)) {
    errorreply_status_page(c);
    return;
  }
  // A cached reply needs no backend: it is served even while every backend
  // is down.
  if (r->cacheable && c->lp->cache) {
    cacheditem *item = cache_get(c->lp->cache, r->cache_key, r->accept_gzip);
    if (c->lp->metrics_on)
      relaxed_add<uint64_t>(item ? c->lp->metrics.cache_hits : c->lp->metrics.cache_misses, 1);
    if (item) {
      cachedreply_serve(c, item);
      return;
    }
  }

  if (Config.num_webservers > 0) {
    choose_backend(c);
    upstream_connect(c);
    return;
  }
  dispatch_direct(c);
}
