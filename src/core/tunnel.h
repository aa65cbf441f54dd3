#pragma once
// An upgraded connection: once the backend answered 101 to a client that
// asked to switch protocols, the client's bytes go to the backend and the
// backend's to the client as they come, outside the keep-alive and
// pipelining rules, until both sides have closed, either fails, or
// `timeout tunnel` passes without a byte either way.
//
// Each way is a flow: one read from its source, then the write of what it
// read to its sink, then the next read. A waiting read holds no buffer, so
// an idle tunnel costs no memory beyond its records. The engine allows one
// operation per descriptor, and both flows use both sockets (one reads where
// the other writes), so each socket gets a duplicate descriptor for the
// writes. A source that closes has its end passed on to the sink once its
// last bytes are written (a half close); the tunnel ends when both flows
// have ended. To end it early, both sockets are shut down, which ends every
// pending operation; the last completion closes the four descriptors.
//
// With enable_sec_websocket, the client's WebSocket text messages are
// examined before they go on; a refused one ends the tunnel with a close
// frame to the client (1008), the backend getting nothing more.

#include <cstdint>

#include "filter/filter.h"
#include "filter/websocket.h"

struct client_conn;

struct tunnel_flow {
  int out_fd;  // the duplicate descriptor of the sink's socket
  bool busy;   // its read or write is pending
  bool eof;    // the source closed or failed; what it sent last may still be going out
  bool ended;  // and all of it went out: the sink was told of the end
};

struct tunnel_state {
  tunnel_flow up;    // client to backend
  tunnel_flow down;  // backend to client
  bool open;         // counted in brondell_tunnels_open
  bool closing;      // both sockets were shut down: waiting for the operations to end
  // Close code of a refused WebSocket message, sent to the client once the
  // down flow is idle; 0 when none.
  uint16_t refusal;
  int last_active;   // engine second of the last byte either way
  int64_t bytes_up;  // to the backend
  int64_t bytes_down;
  // The client's messages are examined (enable_sec_websocket), with the
  // exceptions of the request's path.
  bool inspect;
  filter_exempt exempt;
  filter_websocket ws;
};

// The backend answered 101 to a request that asked for the switch: writes
// our head, then carries bytes both ways. Answers 503 itself when no
// descriptor can be had for the duplicates.
void tunnel_start(client_conn *c);
// Whether the request's switch of protocols may go through (see
// enable_upgrade_any); clears request.upgrade when not, and arranges the
// WebSocket examination when it is on.
void tunnel_admit(client_conn *c);
