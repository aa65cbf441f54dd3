#pragma once
// The socket engine: one table entry per descriptor, one level-triggered
// epoll set, and the asynchronous read, write and connect operations whose
// completion callbacks all run inside sockets_checkevents on the event-loop
// thread.
//
// Callback contract, which every connection callback relies on:
//   1. A callback never runs inside its start call; at the earliest it runs in
//      the next ready-queue batch of sockets_checkevents.
//   2. Every started operation gets exactly one callback (success, failure or
//      time-out with error 110).
//   3. The descriptor's entry is cleared before the callback runs, so the
//      callback may start any next operation on it or close it.
//   4. At most one operation is pending per descriptor.
// Start calls return nothing; misuse is a fatal assertion and every run-time
// failure arrives as an errno-style value in the callback.
//
// The pass sleeps until something is due: I/O, the nearest deadline, or work
// that another thread handed back (sockets_wake). Nothing here is shared
// between engines, so one engine per thread may run side by side.

#include <netinet/in.h>
#include <sys/epoll.h>

#include <cstdint>

#include "base/queue.h"
#include "net/dns.h"

struct buffer;
struct bufferpool;
typedef struct ssl_st SSL;

// A socket address: 28 bytes holding an IPv4 or IPv6 address, family first,
// port in network byte order.
using sockaddr_28 = struct sockaddr_in6;
static_assert(sizeof(sockaddr_28) == 28);

// Read completion: `b` and `data` as given to the start call; `closed` is 1
// when the peer closed its side. Bytes may arrive together with closed or an
// error.
using sockets_read_fn = void (*)(int fd, void *data, struct buffer *b, int error, int closed);
using sockets_write_fn = void (*)(int fd, void *data, struct buffer *b, int error);
using sockets_connect_fn = void (*)(int fd, void *data, int error);
// Called for every accepted client with its new descriptor (already
// registered and counted as a client) and the peer's address.
using sockets_accept_fn = void (*)(int clientfd, sockaddr_28 clientaddr, void *data);
// Takes work that other threads finished and queued for the loop; runs on
// the loop thread in the pass after a wake and must not block.
using sockets_collect_fn = void (*)(void *data);

// sockdesc.eventtype
constexpr uint8_t SOCKETS_EVENT_NONE = 0;
constexpr uint8_t SOCKETS_EVENT_READ = 1;
constexpr uint8_t SOCKETS_EVENT_WRITE = 2;
constexpr uint8_t SOCKETS_EVENT_CONNECT = 3;
constexpr uint8_t SOCKETS_EVENT_LISTEN = 4;

// sockdesc.status
constexpr uint8_t SOCKETS_STATUS_IDLE = 0;
constexpr uint8_t SOCKETS_STATUS_DONE = 1;     // completed, callback due
constexpr uint8_t SOCKETS_STATUS_PENDING = 2;  // on the ready queue, must be looked at again
constexpr uint8_t SOCKETS_STATUS_WAITING = 3;  // off the queue until epoll or the sweep

// Error values that are not plain errno from a system call.
constexpr int SOCKETS_ETIMEDOUT = 110;  // the deadline passed
constexpr int SOCKETS_EPIPE = 32;       // a send accepted 0 bytes
constexpr int SOCKETS_EINVAL = 22;      // SO_ERROR of a connecting socket unreadable
// An idle read cut short because a new client needed its slot; the callback
// closes the connection as it does after any read error.
constexpr int SOCKETS_ERECLAIMED = 103;  // ECONNABORTED

constexpr int SOCKETS_READ_TIMEOUT = 40;  // seconds, sockets_read
constexpr int SOCKETS_MAX_LISTEN = 16;
constexpr int SOCKETS_MAX_COLLECTORS = 4;  // resolver, compression, and room to spare

// Descriptors that start-up opens after the engine exists, kept out of the
// client budget: the three log descriptors (the attack log's two writers and
// the access log, each a file, the duplicated standard output or a syslog
// socket), and one that comes and goes (the interface list, the null device
// for the standard streams). The pid file stays open for the whole run,
// locked, but is opened before the engine exists and so is counted among its
// own descriptors.
constexpr int SOCKETS_RESERVE_FDS = 4;
// A resolver thread's lookup may hold a name-server socket and a file.
constexpr int SOCKETS_DNS_FDS_PER_THREAD = 2;

// What the engine takes from the configuration, kept in sockets.settings.
struct sockets_settings {
  int max_total_fd;  // highest descriptor number the tables provide for
  int num_listen;    // the listeners, for the budget of a lone engine (see sockets_share_budget)
  int num_backends;  // one health-check connection each, for the client budget
  // Direct mode: requests name their hosts, which the engine's resolver
  // looks up; its threads' descriptors come off the client budget.
  bool with_resolver;
  dns_settings dns;     // the engine's own resolver, when it is given none to share
  int connect_timeout;  // seconds, the deadline of every sockets_connect
  // Bytes per second a client must take of what is written to it; 0: the
  // fixed allowance of sockets_write. With a floor, a write to a client is
  // judged every client_write_window seconds: it goes on while the client
  // took at least the floor's worth in the window that ended.
  int client_min_rate;
  int client_write_window;  // seconds, at least 1 while client_min_rate is set
  // TLS handshake steps (each a read or write of a descriptor whose
  // handshake has not finished) one pass takes at most; the rest wait for
  // the next pass, so a burst of new TLS clients cannot starve the others.
  // 0: no limit.
  int tls_handshake_steps;
};

// One per descriptor number; all zero means the descriptor is not ours.
// The fields from `input_ready` on outlive an operation; those before it
// are cleared when one ends.
struct sockdesc {
  uint8_t eventtype;  // SOCKETS_EVENT_*
  uint8_t status;     // SOCKETS_STATUS_*
  uint8_t ready;      // epoll reported readiness while not waiting
  uint8_t closed;     // read only: the peer closed its side
  uint8_t once;       // read only: completes after one attempt, with or without bytes
  struct buffer *buffer;  // of the pending read or write; borrowed, the caller keeps its reference
  // Write only: sent before buffer's bytes (borrowed too), and the bytes at
  // the start of buffer that are not sent (see sockets_write_after).
  struct buffer *prefix;
  int skip;
  // Read only: the pool the read's buffer comes from once input is reported
  // (sockets_read_new); until then `buffer` is null, and after it the
  // buffer is the callback's.
  struct bufferpool *take_from;
  sockaddr_28 addr;       // target of the pending connect
  sockets_read_fn read_callback;
  sockets_connect_fn connect_callback;
  sockets_write_fn write_callback;
  sockets_accept_fn accept_callback;
  void *data;         // the caller's argument; non-null while an operation is pending
  int timeout;        // absolute deadline in seconds, 0 = none
  int error;          // errno-style result, 0 = success
  int written;        // bytes of buffer already sent by the pending write
  // A client write under settings.client_min_rate: `written` when its
  // current window began.
  int window_written;
  // Links of the idle list (sockets.idle_head), by descriptor number, 0 =
  // none; valid while `idle` is 1, which only a pending idle read sets.
  int idle_prev;
  int idle_next;
  uint8_t idle;
  // epoll reported input that no read has tried to take yet. Kept across
  // operations (unlike `ready`), so that a read started after, say, a write
  // completed attempts at once instead of waiting for the same report again.
  uint8_t input_ready;
  // The last read stopped because its buffer was full: more input may be
  // waiting that the last wait already reported and no read has taken.
  uint8_t input_left;
  uint8_t opened;     // 1 while the descriptor belongs to the engine
  uint8_t is_client;  // accepted from a listening socket
  // TLS (sockets_start_tls): every read and write of the descriptor goes
  // through the session, which the descriptor owns unless it is a duplicate
  // (sockets_dup) of the one that does. tls_wants: the pending operation
  // waits for the other readiness (a read for output, a write for input),
  // as the session asked.
  SSL *tls;
  uint8_t tls_owner;
  uint32_t tls_wants;
  // What the epoll set holds for the descriptor. Kept across operations and
  // changed only when an operation must wait for something else, or when a
  // report arrives that nothing asked for: most operations then cost no
  // epoll_ctl at all.
  uint8_t in_set;
  uint32_t interest;  // EPOLLIN, EPOLLOUT or 0
  // 1 + position of this descriptor's entry in sockets.deadlines, 0 = none.
  // Kept across operations like the interest: the entry may name an earlier
  // deadline than the pending one and is corrected when it comes to the top.
  int deadline_slot;
};

// One entry of the deadline heap; at most one per descriptor.
struct sockets_deadline {
  int deadline;  // absolute seconds; due when the clock is later
  int fd;
};

struct sockets_collector {
  sockets_collect_fn collect;
  void *data;
};

// The client budget. Descriptors are numbered 0 to max_total_fd, and the
// process's file limit allows no more (the configuration probe set it so):
//
//   max_clients = (max_total_fd + 1 - own_fds - SOCKETS_RESERVE_FDS
//                  - [with_resolver: DNS_NUM_THREADS x SOCKETS_DNS_FDS_PER_THREAD]
//                  - num_listen - num_backends) / 2 / loops, at least 1
//
// max_total_fd, with_resolver, num_listen and num_backends: the engine's
// settings; own_fds: what is open in that range once sockets_init opened its
// own (the standard streams, anything inherited, the epoll set, the wake
// descriptor, the spare); num_backends: one health-check connection per
// backend; / 2:
// every client may hold one backend connection; loops: the engines of one
// process share the descriptors equally (own_fds and num_listen then count
// every engine's).
struct sockets {
  sockets_settings settings;
  struct sockdesc *descs;  // max_total_fd + 10 entries, indexed by descriptor
  int num_clients;         // accepted client sockets open now
  int max_clients;         // most client sockets open at once, see above
  int own_fds;             // open when the engine started, its own included
  int epoll_fd;
  struct epoll_event *events;  // max_total_fd + 10 records for one wait
  int max_fd;                  // highest registered descriptor (lowered on close)
  int num_listen;
  struct queue ready_queue;            // descriptor numbers (as pointer-sized integers) to look at again
  int now;                             // wall clock of this pass; base of read deadlines
  struct dns *dns;                     // resolver; only with_resolver
  struct dns_request **dns_answers;    // DNS_MAX_RESULTS slots, with the resolver
  int listen_fds[SOCKETS_MAX_LISTEN];  // the registered listening descriptors
  // Accepting is paused: the listeners' interest is off because the process
  // ran out of descriptors and even the spare could not refuse the client.
  bool accept_paused;
  int last_accept_retry;  // when paused listeners were last given their interest back
  // Min-heap on deadline of the waiting operations, max_total_fd + 10 slots.
  struct sockets_deadline *deadlines;
  int num_deadlines;
  // Hand-back from other threads: an eventfd in the epoll set, and a flag
  // (accessed atomically) that is set while a wake is pending, so that a
  // burst of hand-backs costs one write.
  int wake_fd;
  int wake_pending;
  struct sockets_collector collectors[SOCKETS_MAX_COLLECTORS];
  int num_collectors;
  // Clients whose idle read may be cut short, oldest first: a new client
  // arriving at a full table takes the head's slot.
  int idle_head;
  int idle_tail;
  // Open on the null device, and given up for a moment when accept finds no
  // free descriptor, so that the waiting client can be taken and closed
  // rather than left hanging in the backlog; -1 while it could not be had.
  int spare_fd;
  // What a full table cost, for the main loop to report: idle clients closed
  // to make room, and clients closed at once for want of a slot or of a
  // descriptor.
  uint64_t reclaimed_idle;
  uint64_t refused_full;
  // Writes started since the last flush, by where they go, each its first
  // attempt still to make (see sockets_write). max_total_fd + 10 slots each.
  int *backend_writes;
  int num_backend_writes;
  int *client_writes;
  int num_client_writes;
  // TLS handshake steps taken in this pass, and the descriptors whose step
  // waits for the next one (max_total_fd + 10 slots).
  int tls_steps;
  int *tls_deferred;
  int num_tls_deferred;
};

// Builds the engine from `settings` (copied) and sizes the client budget
// from the descriptors open at that moment: call it before start-up opens
// the listeners, the logs and the balancer. Fatal if the table, the epoll set
// or the spare descriptor cannot be had.
void sockets_init(struct sockets *s, const sockets_settings &settings);
// The same for one of `loops` engines of one process: they share `resolver`
// (with_resolver; made by the caller with dns_resolver_init, or null for a
// resolver of its own from settings.dns) and split the client budget. With
// more than one, call sockets_share_budget on each once all of them exist.
void sockets_init_shared(struct sockets *s, const sockets_settings &settings, struct dns_resolver *resolver,
                         int loops);
// Sizes this engine's share of the client budget (see struct sockets): the
// process has `own_fds` descriptors open besides its `listen_fds` listeners
// (every engine's, of all `loops`), and each engine gets an equal part of
// the rest.
void sockets_share_budget(struct sockets *s, int own_fds, int listen_fds, int loops);
// Descriptors numbered 0 to the engine's max_total_fd that are open now.
int sockets_count_open_fds(const struct sockets *s);

// A non-blocking TCP socket of `family`, registered with input interest; -1
// with errno set when no socket can be had (EMFILE also when its number would
// lie beyond the table).
int sockets_new(struct sockets *s, int family);

// A second descriptor of fd's socket (dup), in the table without interest
// and not counted as a client: a read pending on one and a write on the
// other carry bytes both ways at once, which one descriptor's single
// operation cannot. Its writes get the fixed allowance of sockets_write.
// Closed with sockets_close like any other; shutdown() on either ends the
// operations pending on both. -1 with errno set when no descriptor can be
// had (EMFILE also when its number would lie beyond the table).
int sockets_dup(struct sockets *s, int fd);

// Takes an open descriptor of the process into the table, as sockets_new
// does a socket of its own: for a listening socket another engine serves
// too (a reload hands the new loops duplicates of the old loops'). False,
// and the descriptor untouched, when its number lies beyond the table.
bool sockets_adopt(struct sockets *s, int fd);

// From now on the descriptor's bytes are a TLS session's: reads return the
// decrypted bytes and writes send them encrypted, and the handshake
// happens inside the first reads and
// writes, within their deadlines: the session serves as the accepting
// side. Closing sends the close alert and frees the session, which the
// engine now owns.
void sockets_start_tls(struct sockets *s, int fd, SSL *ssl);
// Whether the descriptor carries TLS.
bool sockets_is_tls(const struct sockets *s, int fd);

// Registers a bound, listening descriptor: every client accepted on it is
// handed to `accept` with `data`.
void sockets_listen(struct sockets *s, int fd, sockets_accept_fn accept, void *data);

// One pass of the event loop. Runs the collectors after a wake and the
// callbacks that are due, then sleeps until I/O is ready, the nearest
// deadline passes, a hand-back arrives or `max_wait_ms` went by (-1: no
// limit), whichever is first; it does not sleep while work is queued.
void sockets_checkevents(struct sockets *s, int max_wait_ms);

// Thread-safe: any thread calls it after it queued finished work for the
// loop. The next pass runs every collector. Cheap while a wake is pending.
// Async-signal-safe too: a handler that sets a flag for the loop calls it,
// or a loop waiting without limit would not look at the flag.
void sockets_wake(struct sockets *s);

// Loop thread, before the work it collects can be handed back. At most
// SOCKETS_MAX_COLLECTORS. A collector that leaves work behind (a bounded
// batch) calls sockets_wake itself to be run again in the next pass.
void sockets_on_wake(struct sockets *s, sockets_collect_fn collect, void *data);

// Closes a descriptor that has no pending operation, discarding up to 1024
// bytes of unread input first.
void sockets_close(struct sockets *s, int fd);

// "a.b.c.d:port" or "<ipv6>:port" in a per-thread text overwritten by every
// call on that thread.
const char *sockets_to_string(const sockaddr_28 *addr);

// Appends what is available to b, up to its free room (there must be some;
// a read never grows b), with a deadline of 40 seconds. `timeout` of
// sockets_read_timeout counts from the engine's `now`.
void sockets_read(struct sockets *s, int fd, struct buffer *b, sockets_read_fn callback, void *data);
void sockets_read_timeout(struct sockets *s, int fd, struct buffer *b, int timeout, sockets_read_fn callback,
                          void *data);
// True when fd has nothing pending, is watched for input, no report came
// for it since its last operation, and its last read did not stop for want
// of room: as of the last wait, its peer has neither sent nor closed
// anything that no read has taken. A report that nobody asked for takes the
// input interest away, so this needs no system call.
bool sockets_quiet(const struct sockets *s, int fd);
// A read that makes one attempt and completes (in the next batch, as any
// completion) with whatever it found, possibly nothing: for topping a buffer
// up with bytes that are probably there, never waiting for them.
void sockets_read_once(struct sockets *s, int fd, struct buffer *b, sockets_read_fn callback, void *data);
// Waits, within `timeout` seconds of `now`, for the socket to be reported
// readable, then takes a buffer from `pool` and reads into it at once, like
// sockets_read_timeout. For what cannot have arrived yet (the answer to
// something just written, a client's next head): trying at once would only
// fail, and nothing holds a buffer until there is something to put in it.
// The callback owns the buffer it gets (refcount 1), or gets null when the
// wait ended (timed out, reclaimed) before input came.
void sockets_read_new(struct sockets *s, int fd, struct bufferpool *pool, int timeout, sockets_read_fn callback,
                      void *data);
// sockets_read_new for a client that waits between requests. While nothing
// has arrived, the client may be reclaimed: when a new client finds every
// slot taken, the oldest such read completes (in the next batch, as any
// completion) with SOCKETS_ERECLAIMED and no buffer.
void sockets_read_idle(struct sockets *s, int fd, struct bufferpool *pool, int timeout, sockets_read_fn callback,
                       void *data);

// Writes all of b->buf[0 .. b->size); deadline 10 + (12 x size) / 1024 s
// (to a client while settings.client_min_rate is set: client_write_window
// seconds at a time, each window renewed while the client took
// client_min_rate x client_write_window bytes in it).
// The first attempt is made when the batch of callbacks that started the
// write has ended (or before the pass sleeps), together with the other
// writes started meanwhile: first those to backends, then those to clients.
// Sends to one peer that come back to back find it still awake; spread
// between other work, each one would have to wake it again.
void sockets_write(struct sockets *s, int fd, struct buffer *b, sockets_write_fn callback, void *data);

// Writes prefix->buf[0 .. prefix->size) and then b->buf[skip .. b->size) as
// one stream, in as few sends as the socket allows; the callback gets b. For
// a head of ours in front of bytes that were read into b behind a head of
// someone else's: neither is copied. Deadline as sockets_write for all of it.
void sockets_write_after(struct sockets *s, int fd, struct buffer *prefix, struct buffer *b, int skip,
                         sockets_write_fn callback, void *data);

// Connects fd to `addr` (copied); deadline settings.connect_timeout.
void sockets_connect(struct sockets *s, int fd, const sockaddr_28 *addr, sockets_connect_fn callback,
                     void *data);

// The engine lives for the whole run; this exists for tests and leak checks.
// Closes every descriptor still in the table and the wake descriptor, and
// frees the table, the event records, the deadlines and the ready queue. The
// resolver, whose threads never end and keep waking `s`, stays: an engine
// with a resolver is never released.
void sockets_release(struct sockets *s);

// Resolves a host name on the resolver's threads; `callback` gets the 4-byte
// IPv4 address (network byte order, valid during the call), `data` and
// `failed`, from a later sockets_checkevents. Only when s->dns exists.
void sockets_dnslookup(struct sockets *s, const char *name, int len, dns_callback callback, void *data);

// Closes every listening descriptor registered with sockets_listen: from
// then on the kernel refuses new connections, and those that waited in the
// backlog unaccepted are reset. For a loop that stops serving; the clients
// it has stay.
void sockets_stop_listening(struct sockets *s);
// Ends a client's wait for the first byte of a request: a read started with
// sockets_read_new or sockets_read_idle that has taken no buffer yet, on a
// socket where no input waits, completes (in the next batch, as any
// completion) with SOCKETS_ERECLAIMED and no buffer. False, and nothing
// changes, for a descriptor in any other state.
bool sockets_cut_read(struct sockets *s, int fd);
