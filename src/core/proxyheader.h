#pragma once
// The PROXY protocol header on the connections of a balancer
// (proxy_protocol_from): such a connection must begin with one, and the
// address it names is the client from then on, for the checks, the logs,
// the metrics, X-Forwarded-For and client_maxconn. A connection from any
// other source never has its first bytes read as one.
//
// client_maxconn counts a balancer's connection by the address its header
// names, once the header has been read: counted by the balancer's own
// address, all of its clients would share one limit. Until then the
// connection holds no count.

#include "core/conn.h"

enum class proxyheader_result : uint8_t {
  done,    // the header is consumed; the buffer holds the client's bytes
  more,    // read on: the header is not complete yet
  bad,     // no valid header: refused like a malformed request
  closed,  // client_maxconn refused the client the header named; the record is free
};

// Whether connections from addr must begin with a header. An IPv4 network
// covers the IPv4-mapped IPv6 form of its addresses too.
bool proxyheader_expected(const sockaddr_28 *addr);
// Reads the header at the start of the head buffer b of c, whose
// proxy_header_due is set: on done, c->addr is the client's (unless the
// header names none), the header is cut from b and proxy_header_due is
// cleared.
proxyheader_result proxyheader_take(client_conn *c, buffer *b);
