#pragma once
// The one server object: every resource the connection code shares. Built
// once by brondell_start and never torn down; the process exit releases it.

#include <csignal>

#include "base/buffer.h"
#include "net/sockets.h"

struct conn;
struct accesslog;
struct errorlog;
struct loadbalancer;

struct server {
  conn *conns;  // Config.max_total_fd records, indexed by client descriptor
  struct sockets sockets;
  bufferpool requestpool;   // 1024: request heads and their rewritten copies
  bufferpool filterpool;    // 1024: decoded copies for the attack filters
  bufferpool replypool;     // 512: reply heads
  bufferpool smallurlpool;  // 64: cache keys up to 63 bytes
  bufferpool urlpool;       // 128: longer cache keys
  bufferpool bodypool;      // 4096: error replies, large heads, compression, request bodies
  // 16384: the two pieces of a relayed reply body (and the head that goes
  // out with its first bytes). Larger than the other body buffers so that a
  // typical reply moves in one read and one write instead of four of each.
  bufferpool relaypool;
  // The reply cache and the compression module join here when they are
  // built; until then cache_memory and enable_compression govern nothing.
  struct accesslog *accesslog;        // null without an attacklog path
  struct errorlog *errorlog;          // null without an attacklog path
  struct loadbalancer *loadbalancer;  // null without backends
};

// Block budgets of the six buffer pools, in the order of the members above.
// h is half the descriptor budget, c the cache's worth of 9216-byte items;
// each count is taken from the already-rounded h and c.
struct server_pool_counts {
  int request, filter, reply, smallurl, url, body;
};

constexpr server_pool_counts server_pool_sizing(int max_total_fd, int cache_memory) {
  const int h = max_total_fd / 2;
  const int c = cache_memory / 9216;
  return {2 * h / 3, 2 * h / 3, 2 * (h + c) / 3, (h + c) / 4, 2 * (h + c) / 3, (2 * h + 4 * c) / 3};
}

extern server *brondell;

// Set by the SIGTERM/SIGINT handler; the main loop ends after the pass that
// sees it.
extern volatile sig_atomic_t stop_brondell;

int brondell_start(int argc, char **argv);
void brondell_stop(int signal);
void change_enable_debug(int signal);
