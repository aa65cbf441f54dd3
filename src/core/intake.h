#pragma once
// Client intake: accepting a client, reading and parsing its request head,
// running the head's checks, and waiting for the next request on a
// kept-alive connection.

#include "core/conn.h"

// Slow clients. A request head must be complete within `timeout head`
// seconds, counted from its first byte. Once more than two thirds of the
// client slots are taken, a quarter of it applies (at least a second), so
// that slow or idle clients give way.
constexpr int INTAKE_HEAD_BUSY_SHARE = 4;

void intake_accept_cb(int clientfd, sockaddr_28 clientaddr, void *lp);
// The same for a TLS listener: the client's session starts before anything
// is read.
void intake_tls_accept_cb(int clientfd, sockaddr_28 clientaddr, void *lp);
// Takes the record of a new client and starts reading its head; a metrics
// client's head is answered by the metrics listener, never forwarded.
void intake_start_client(loop *lp, int clientfd, sockaddr_28 clientaddr, bool metrics);
void intake_read_request_cb(int fd, void *c, buffer *b, int error, int closed);
// The exchange is over and the client connection persists: the next
// request starts in a fresh exchange.
void intake_keepalive_read(client_conn *c);
// The reply-cache key of a parsed request: host, ":port" unless 80, URL.
buffer *intake_make_cache_key(loop *lp, const http_request *r);
