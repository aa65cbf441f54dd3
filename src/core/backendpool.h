#pragma once
// The loop's backend connections. An exchange borrows one for its request
// and the reply (or opens one), and gives it back once the reply has been
// read whole and the connection may persist: it then waits idle for the
// next exchange of any client, never bound to the client it served. Per
// backend (the balancer's id; direct mode keeps one list for every address)
// at most backend_keepalive connections wait, the newest taken first and the
// oldest closed beyond that (a burst beyond it is trimmed within a second,
// when the pool next looks at its connections); one that its backend closed
// or sent unsolicited bytes on is closed when the pool looks at it next.
//
// The pool also counts the connections open to each backend, so that
// backend_maxconn holds: an exchange that finds its backend at the limit
// waits in the backend's queue, first come first served, until a connection
// comes free or `timeout queue` passes (then it is answered 503). With
// several loops each holds its share of the limit.

#include <cstdint>

#include "conf/conf.h"
#include "net/sockets.h"

struct loop;
struct client_conn;

struct backend_conn {
  int fd;            // 0: none
  sockaddr_28 addr;  // where fd is connected
  int id;            // the balancer's id of that backend, 0 in direct mode
};

// An idle connection, linked newest to oldest within its backend's list by
// slot number (-1: none).
struct backendpool_slot {
  backend_conn conn;
  int since;  // engine second at which it came back
  int newer;
  int older;
};

// One backend's share of the loop.
struct backendpool_list {
  int newest, oldest;  // idle slots, -1 when none
  int idle;            // connections waiting in the list
  int open;            // connections of this loop open to the backend, idle ones included
  // Exchanges waiting for a connection: a queue of client descriptors
  // linked through upstream_state (0: none), and those given their turn
  // that have not taken it yet.
  int queue_head, queue_tail;
  int queued;
  int ready;
};

struct backend_pool {
  backendpool_list lists[CONFIG_MAX_WEBSERVERS + 1];  // by balancer id; 0: direct mode
  backendpool_slot *slots;                            // `capacity` of them
  int capacity;
  int free_slot;  // head of the slots given back, linked through `older`; -1 when none
  int untouched;  // slots from here on were never used
  int keepalive;  // most idle connections per list
  int maxconn;    // most open connections per list, this loop's share; 0: no limit
  int open_total;
  int idle_total;
  // Exchanges given their turn, in the order they got it; they go on after
  // the batch of completions that freed their connection.
  int ready_head, ready_tail;
  int last_sweep;  // engine second of the last look at the queues and the idle connections
};

// Sizes the pool for one of `loops` loops whose engine lets `max_clients`
// clients in: it never holds more idle connections than that, so that the
// descriptors of busy and idle backend connections stay within the budget
// of one per client.
void backendpool_init(backend_pool *p, int loops, int max_clients);
// For tests and leak checks: the idle connections are closed; every other
// must have been.
void backendpool_release(loop *lp);
// From now on no connection waits idle: those waiting are closed, and one
// that comes back closes unless an exchange waits for its backend. For a
// loop that stops serving.
void backendpool_keep_none(loop *lp);

// An idle connection to `target` (backend `id`, 0 for direct mode) that
// still looks usable, moved into *out; false when there is none. Connections
// found closed or holding unread bytes on the way are closed. With
// `trust_quiet` the engine's view of the socket suffices; otherwise (a
// request that cannot be repeated on a fresh connection) the socket itself
// is asked too.
bool backendpool_take(loop *lp, int id, const sockaddr_28 *target, bool trust_quiet, backend_conn *out);
// Whether an exchange may open a connection to backend `id` now: the
// backend is below its limit, and nobody queues before it unless the
// exchange's turn came (`has_turn`).
bool backendpool_may_open(const loop *lp, int id, bool has_turn);
// Before a new connection is opened: at the descriptor budget of backend
// connections, the oldest idle one (of any backend) is closed to make room.
void backendpool_make_room(loop *lp);
// A connection to backend `id` was opened into *conn.
void backendpool_opened(loop *lp, const backend_conn *conn);
// The connection can carry another request: it waits idle, or is handed to
// the first exchange waiting for its backend. *conn is cleared.
void backendpool_put(loop *lp, backend_conn *conn);
// The connection is closed and *conn cleared; a connection of its backend
// is free for the first exchange waiting. Nothing when there is none.
void backendpool_close(loop *lp, backend_conn *conn);

// The exchange waits for a connection to its backend (upstream.webserver_id).
void backendpool_wait(loop *lp, client_conn *c);
// The exchange leaves the queue (its connection closes while it waits).
void backendpool_leave(loop *lp, client_conn *c);
// After each pass of the engine: the exchanges whose turn came go on,
// those that waited past `timeout queue` get 503, and once a second the
// idle connections are looked at.
void backendpool_run(loop *lp);
// Milliseconds until backendpool_run has something to do without any I/O,
// -1 when nothing: the loop sleeps no longer than that.
int backendpool_due_ms(const loop *lp);
