#pragma once
// Reply relay: turns the upstream outcome into a relay, an error reply or a
// failover, and moves the body from the backend to the compress stage or
// the reply writer.

#include "core/conn.h"

// Whether a reply head we wrote promises the client that the connection
// persists ("Connection: Keep-Alive" or "Proxy-Connection: Keep-Alive").
bool relay_head_keeps_alive(const buffer *head);
// The upstream exchange has ended with `status`: a relay, the head as it
// came (bad_reply), a failover, an error page, or close.
void relay_upstream_done(client_conn *c, conn_status status);
// For the compress stage, which sits between the relay and the writer: it
// has taken the last piece and wants the next from the backend, or the relay
// ends.
void relay_read_next(client_conn *c);
void relay_finish(client_conn *c, conn_status status);
