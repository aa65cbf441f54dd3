#pragma once
// Which addresses are the proxy's own: the status page is for local clients
// only, and direct mode never connects to loopback or to our own listeners
// on a client's behalf. The host's own addresses are read once, at start-up:
// looking them up per request would block the event loop on the resolver.

#include <netinet/in.h>

#include <vector>

#include "net/sockets.h"

struct own_addresses {
  in_addr host;                         // the host name's first IPv4 address; 0 when unknown
  std::vector<sockaddr_28> interfaces;  // every interface address of the host
};

// Resolves the host's own name and reads its interface addresses.
void own_addresses_init(own_addresses *own);

// True for 127.0.0.1 and ::1 only (the status page's notion of "local").
bool is_localhost(const sockaddr_28 *a);
// True for every address the proxy must never connect to on a client's
// behalf in direct mode: 127.0.0.0/8, 0.0.0.0, ::, ::1, IPv4-mapped loopback.
bool is_loopback_target(const sockaddr_28 *a);
// True when a connect to a would reach one of our own listening sockets: a
// `listen` address and port, or, for a listen on the any-address, one of the
// host's interface addresses with that port. Direct mode refuses such
// targets, or each hop would forward the request to itself again.
bool is_own_listener(const own_addresses *own, const sockaddr_28 *a);
// The status page's access test: loopback, a listen address, or our own.
bool is_own_host(const own_addresses *own, const sockaddr_28 *a);
