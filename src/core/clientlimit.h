#pragma once
// Connections per client address (client_maxconn), counted across every
// loop of the process: each loop accepts on a listener of its own, so one
// client's connections land on different loops and only a shared count
// sees them all.
//
// An IPv4 client counts by its address, an IPv6 client by its /64 (one
// host usually holds the whole prefix), an IPv4-mapped IPv6 address as the
// IPv4 address it maps. The table is open addressing in a fixed number of
// stripes, each with its own lock and its own slots: a lookup takes one
// lock, and only on the accept and close paths. Slots are allocated once,
// sized from the descriptor budget, so a connection allocates nothing; a
// slot whose count falls to 0 is emptied at once. The hash is keyed with a
// seed drawn at start-up, so that a client cannot choose addresses that
// collide into one stripe.
//
// A loop without the limit (client_maxconn 0) has no table, and its accept
// path does not look at one.

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "net/sockets.h"

struct loop;

inline constexpr int CLIENTLIMIT_STRIPES = 16;
inline constexpr int CLIENTLIMIT_MIN_STRIPE_SLOTS = 64;
// At most one refusal line per this many milliseconds, for the process.
inline constexpr int64_t CLIENTLIMIT_LINE_INTERVAL_MS = 1000;

// What a client is counted by: the IPv4 address, or the IPv6 /64 prefix.
struct clientlimit_key {
  uint64_t bits;   // IPv4: the address in the low 32 bits; IPv6: the first 64 bits, network order
  uint32_t family;  // AF_INET or AF_INET6
};

struct clientlimit_slot {
  clientlimit_key key;
  uint32_t count;  // 0: the slot is empty
};

struct clientlimit_stripe {
  pthread_mutex_t lock;  // guards slots
  clientlimit_slot *slots;
};

enum class clientlimit_result : uint8_t {
  admitted,    // counted; clientlimit_release gives the count back
  over_limit,  // the address holds `limit` connections already
  table_full,  // a new address and no room in its stripe: refused as well
};

struct clientlimit {
  int limit;         // connections one address may hold
  int stripe_slots;  // slots per stripe, a power of two
  uint64_t seed[2];  // the hash's key, random per process
  clientlimit_stripe stripes[CLIENTLIMIT_STRIPES];
  // The refusal line's rate limit, shared by every loop: when the last line
  // was written (monotonic ms, 0: never) and the refusals since then.
  std::atomic<int64_t> last_line_ms;
  std::atomic<uint64_t> unreported;
};

// Builds a table for `limit` connections per address on a process that may
// hold `max_clients` client connections at once (its descriptor budget),
// with a fresh random seed. False when the slots cannot be had.
bool clientlimit_init(clientlimit *t, int max_clients, int limit);
// For tests and leak checks; every count must have been released.
void clientlimit_release_table(clientlimit *t);

clientlimit_key clientlimit_key_of(const sockaddr_28 *addr);
// Counts one more connection of addr's client, unless that would exceed
// the limit or the address finds no slot. Thread-safe.
clientlimit_result clientlimit_acquire(clientlimit *t, const sockaddr_28 *addr);
// Gives back the count of one admitted connection of addr's client.
// Thread-safe.
void clientlimit_release(clientlimit *t, const sockaddr_28 *addr);
// Connections of addr's client counted now.
int clientlimit_count(clientlimit *t, const sockaddr_28 *addr);

// A refusal at `now_ms` (monotonic): the refusals to report in a line now,
// this one included, or 0 while the last line is less than
// CLIENTLIMIT_LINE_INTERVAL_MS old. Thread-safe.
uint64_t clientlimit_note_refusal(clientlimit *t, int64_t now_ms);

// The accept path of a loop with a table: counts the new client, or closes
// its descriptor at once (nothing written), counts the refusal in the
// loop's metrics and writes the rate-limited line. False when refused.
bool clientlimit_accept(loop *lp, int clientfd, const sockaddr_28 *addr);
