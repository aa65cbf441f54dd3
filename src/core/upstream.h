#pragma once
// Upstream exchange: connecting to the backend (or borrowing an idle
// connection from the loop's pool, or waiting in the backend's queue for
// one), writing the request head, "100-continue", and reading the
// reply head. Every outcome goes to relay_upstream_done with one status.

#include "core/conn.h"

// Error codes stored in exchange::error by the connection code itself.
constexpr int UPSTREAM_ERR_REFUSED = 111;   // target is our own loopback or listener
constexpr int UPSTREAM_ERR_NO_SOCKET = 24;  // no descriptor for the backend
constexpr int UPSTREAM_ERR_DNS = 1;         // the name did not resolve

// Direct mode: the request's host name is resolved, then connected to.
void upstream_lookup_and_connect(client_conn *c);
// Direct mode: connects to exchange::upstream.target unless it is a loopback
// address or one of our own listeners.
void upstream_connect_direct(client_conn *c);
void upstream_connect(client_conn *c);
// The exchange's turn in its backend's queue came: with the connection it
// was handed, or free to open one.
void upstream_queue_turn(client_conn *c);
// No connection came free within `timeout queue`: 503.
void upstream_queue_timed_out(client_conn *c);
// The reply has been read whole, or the exchange ends: the backend
// connection goes back to the pool when it can carry another request (the
// request went out whole, the reply was delimited and read to its end, and
// nothing more came), and is closed otherwise; the balancer learns that the
// exchange with that backend is over. Nothing may be in flight on it.
void upstream_release(client_conn *c);
// Writes one piece of the request body to the backend; the next step
// follows from its completion.
void upstream_write_request_piece(client_conn *c, buffer *b);
// A read into b that takes at most `limit` bytes (the rest of a body whose
// length is known), so bytes of the next message stay in the socket. The
// callback undoes the bound with upstream_read_unbound before anything else.
void upstream_read_bounded(client_conn *c, int fd, buffer *b, int64_t limit, int timeout,
                           sockets_read_fn callback);
// The same bound on one attempt that completes with whatever it found.
void upstream_read_bounded_once(client_conn *c, int fd, buffer *b, int64_t limit, sockets_read_fn callback);
void upstream_read_unbound(client_conn *c, buffer *b);
void upstream_read_reply_head(client_conn *c);
