#include "net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <type_traits>

#include "base/assert.h"
#include "base/buffer.h"
#include "base/queue.h"
#include "base/relaxed.h"
#include "http/currenttime.h"
#include "net/dns.h"

namespace {

constexpr int TABLE_SLACK = 10;         // table entries beyond max_total_fd
constexpr int READY_BATCHES = 3;        // ready-queue batches per pass
constexpr int READY_BATCH_SIZE = 2048;  // descriptors per batch
// Paused listeners get their interest back when more than this many seconds
// passed: descriptors freed outside the engine are noticed that way, and an
// idle loop wakes for it only while accepting is paused.
constexpr int ACCEPT_RETRY_INTERVAL = 3;
constexpr int MS_PER_SECOND = 1000;
// Added to a sleep that ends at a second boundary: waking a little late
// costs nothing, waking before the second turns over costs a second, empty
// pass.
constexpr int CLOCK_TICK_SLACK_MS = 5;
constexpr int ACCEPT_BUDGET = 80;  // units per listening report, two per accepted client
constexpr int CLOSE_DRAIN = 1024;  // unread bytes discarded before close

constexpr int WRITE_TIMEOUT_BASE = 10;      // seconds
constexpr int WRITE_TIMEOUT_PER_KIB = 12;   // seconds per KiB, (12 x size) / 1024 in whole seconds

inline void *fd_item(int fd) { return reinterpret_cast<void *>(static_cast<intptr_t>(fd)); }

// Errors that only mean "not now": the operation waits for readiness.
inline bool ignore_errno(int e) {
  return e == EINTR || e == EAGAIN || e == EWOULDBLOCK || e == EALREADY || e == EINPROGRESS;
}

// The single place where epoll interest changes. Level-triggered only: an
// operation that cannot finish is simply reported again on the next wait, so
// no readiness can be lost between attempts. Interest is changed lazily: a
// finished operation leaves it as it was, and the next operation that must
// wait sets what it needs; a report for a descriptor with nothing pending
// switches it off (see `dispatch`).
void set_interest(sockets *s, int fd, uint32_t events) {
  sockdesc *d = &s->descs[fd];
  if (d->in_set && d->interest == events) return;
  epoll_event ev{};
  ev.events = events ? (events | EPOLLERR | EPOLLHUP) : 0;
  ev.data.fd = fd;
  int n = epoll_ctl(s->epoll_fd, d->in_set ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
  BR_ASSERT(n == 0);
  d->in_set = 1;
  d->interest = events;
}

void leave_set(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (!d->in_set) return;
  epoll_event ev{};
  int n = epoll_ctl(s->epoll_fd, EPOLL_CTL_DEL, fd, &ev);
  BR_ASSERT(n == 0);
  d->in_set = 0;
  d->interest = 0;
}

// Entries are cleared before every callback so that the callback may start
// the next operation on the descriptor or close it. In place: a cleared copy
// built aside and stored back cost more than the rest of the completion.
void clear_event(sockets *s, int fd) {
  static_assert(std::is_trivially_copyable_v<sockdesc>, "an entry is plain bytes");
  memset(static_cast<void *>(&s->descs[fd]), 0, offsetof(sockdesc, input_ready));
}

inline void queue_ready(sockets *s, int fd) { queue_add_fast(&s->ready_queue, fd_item(fd)); }

// ---- the idle list: reclaimable clients, oldest first, linked through the table ----

void idle_push(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  d->idle = 1;
  d->idle_prev = s->idle_tail;
  d->idle_next = 0;
  if (s->idle_tail)
    s->descs[s->idle_tail].idle_next = fd;
  else
    s->idle_head = fd;
  s->idle_tail = fd;
}

void idle_unlink(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (!d->idle) return;
  if (d->idle_prev)
    s->descs[d->idle_prev].idle_next = d->idle_next;
  else
    s->idle_head = d->idle_next;
  if (d->idle_next)
    s->descs[d->idle_next].idle_prev = d->idle_prev;
  else
    s->idle_tail = d->idle_prev;
  d->idle = 0;
  d->idle_prev = d->idle_next = 0;
}

// Ends a read that waits for input with SOCKETS_ERECLAIMED. It completes
// like any other, from the ready queue, so its callback (which closes the
// client) never runs inside the caller.
void cut_read(sockets *s, int fd) {
  idle_unlink(s, fd);
  sockdesc *d = &s->descs[fd];
  // A pending read is on the ready queue already; a waiting one is not.
  bool queued = d->status == SOCKETS_STATUS_PENDING;
  d->error = SOCKETS_ERECLAIMED;
  d->status = SOCKETS_STATUS_DONE;
  if (!queued) queue_ready(s, fd);
}

// Cuts the oldest idle read short so that its slot can go to a new client.
// False when no client is idle.
bool reclaim_idle(sockets *s) {
  int fd = s->idle_head;
  if (fd == 0) return false;
  cut_read(s, fd);
  s->reclaimed_idle += 1;
  return true;
}

// Makes a new descriptor non-blocking and takes it into the table with input
// interest.
void set_nonblock(sockets *s, int fd) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  s->descs[fd].opened = 1;
  set_interest(s, fd, EPOLLIN);
  if (fd > s->max_fd) s->max_fd = fd;
}

void socket_added(sockets *s, int fd) {
  relaxed_add(s->num_clients, 1);  // read by a metrics scrape on another loop
  s->descs[fd].is_client = 1;
}

// Heads and bodies go out as separate writes; without this the second one
// waits for the peer's delayed acknowledgement.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---- attempts: each drains as far as the socket allows, then queues the fd ----

// Bytes a write sends in all.
inline int write_total(const sockdesc *d) {
  return d->prefix ? d->prefix->size + d->buffer->size - d->skip : d->buffer->size;
}

// The read's buffer; a read that waited for input without one takes it now
// from its pool, and the callback owns it.
buffer *read_buffer(sockdesc *d) {
  if (d->buffer == nullptr) {
    BR_ASSERT(d->take_from != nullptr);
    d->buffer = buffer_alloc(d->take_from);
    d->take_from = nullptr;
  }
  return d->buffer;
}

// ---- TLS: the same attempts through the session ----

// A prefix and its buffer up to this many bytes go out as one record.
constexpr int TLS_JOIN_MAX = 16384;

// A step of a handshake that has not finished, over this pass's budget:
// the attempt waits for the next pass instead.
bool tls_defer(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (SSL_is_init_finished(d->tls)) return false;
  const int budget = s->settings.tls_handshake_steps;
  if (budget <= 0 || s->tls_steps < budget) {
    s->tls_steps++;
    return false;
  }
  d->status = SOCKETS_STATUS_PENDING;
  d->ready = 0;
  s->tls_deferred[s->num_tls_deferred++] = fd;
  return true;
}

// What the session's last call asked for: 0 done (bytes moved), EPOLLIN or
// EPOLLOUT to wait for, or -1 with d->error or d->closed set.
int tls_outcome(sockdesc *d, int n) {
  const int e = SSL_get_error(d->tls, n);
  const int saved = errno;
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_NONE:
      return 0;
    case SSL_ERROR_WANT_READ:
      return EPOLLIN;
    case SSL_ERROR_WANT_WRITE:
      return EPOLLOUT;
    case SSL_ERROR_ZERO_RETURN:
      d->closed = 1;
      return -1;
    case SSL_ERROR_SYSCALL:
      // An end without the close alert is an end all the same.
      if (n == 0 || saved == 0)
        d->closed = 1;
      else
        d->error = saved;
      return -1;
    default:
      d->error = ECONNRESET;  // the peer broke the protocol
      return -1;
  }
}

void tls_read(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (tls_defer(s, fd)) return;
  buffer *b = read_buffer(d);
  int added = 0;
  int wait = 0;
  d->input_ready = 0;
  d->error = 0;
  d->closed = 0;
  while (b->size < b->capacity) {
    const int n = SSL_read(d->tls, b->buf + b->size, b->capacity - b->size);
    if (n > 0) {
      b->size += n;
      added += n;
      continue;
    }
    wait = tls_outcome(d, n);
    break;
  }
  // Bytes the session holds already (decrypted, or read ahead and not yet
  // decrypted): no report will announce them.
  const bool held = SSL_has_pending(d->tls) == 1;
  d->input_left = b->size >= b->capacity || held;
  if (held) d->input_ready = 1;
  if (added == 0 && wait > 0 && !d->once) {
    d->status = SOCKETS_STATUS_PENDING;
    d->tls_wants = static_cast<uint32_t>(wait);
    set_interest(s, fd, static_cast<uint32_t>(wait));
  } else {
    d->status = SOCKETS_STATUS_DONE;
    idle_unlink(s, fd);
  }
  if (b->size < b->capacity) b->buf[b->size] = 0;
  queue_ready(s, fd);
}

void tls_write(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (tls_defer(s, fd)) return;
  d->error = 0;
  d->status = SOCKETS_STATUS_DONE;
  const buffer *b = d->buffer;
  const int head = d->prefix ? d->prefix->size : 0;
  const int total = write_total(d);
  // A head and a small body in one record, not two: the session copies
  // both into its record anyway, and one more copy of a few KiB costs less
  // than a second record and its send.
  thread_local char joined[TLS_JOIN_MAX];
  while (d->written < total) {
    // The prefix, then the buffer's bytes: each part encrypted where it lies.
    const char *from;
    int len;
    if (d->written < head && total <= TLS_JOIN_MAX) {
      const int rest = head - d->written;
      const int skip = d->prefix ? d->skip : 0;
      std::memcpy(joined, d->prefix->buf + d->written, static_cast<size_t>(rest));
      std::memcpy(joined + rest, b->buf + skip, static_cast<size_t>(b->size - skip));
      from = joined;
      len = total - d->written;
    } else if (d->written < head) {
      from = d->prefix->buf + d->written;
      len = head - d->written;
    } else {
      const int at = (d->prefix ? d->skip : 0) + d->written - head;
      from = b->buf + at;
      len = b->size - at;
    }
    const int n = SSL_write(d->tls, from, len);
    if (n > 0) {
      d->written += n;
      continue;
    }
    const int wait = tls_outcome(d, n);
    if (wait > 0) {
      d->status = SOCKETS_STATUS_PENDING;
      d->tls_wants = static_cast<uint32_t>(wait);
      set_interest(s, fd, static_cast<uint32_t>(wait));
    } else if (d->error == 0) {
      d->error = SOCKETS_EPIPE;  // closed under the write
    }
    break;
  }
  queue_ready(s, fd);
}

void do_read(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (d->tls) {
    tls_read(s, fd);
    return;
  }
  buffer *b = read_buffer(d);
  int amount = b->capacity - b->size;
  BR_ASSERT(amount > 0);

  int added = 0;
  ssize_t n = 0;
  errno = 0;
  d->input_ready = 0;
  for (;;) {
    n = recv(fd, b->buf + b->size, amount, 0);
    if (n <= 0) break;
    b->size += static_cast<int>(n);
    added += static_cast<int>(n);
    // Less than asked for: the socket is drained for now, and another recv
    // would only fail; level-triggered interest reports what comes later.
    if (b->size >= b->capacity || n < amount) break;
    amount -= static_cast<int>(n);
  }
  d->input_left = b->size >= b->capacity;
  d->error = n < 0 ? errno : 0;
  d->closed = n == 0 ? 1 : 0;
  if (ignore_errno(d->error)) d->error = 0;

  if (added == 0 && d->error == 0 && !d->closed && !d->once) {
    d->status = SOCKETS_STATUS_PENDING;
    set_interest(s, fd, EPOLLIN);
  } else {
    // Bytes or an end arrived: the client is busy again, not reclaimable.
    d->status = SOCKETS_STATUS_DONE;
    idle_unlink(s, fd);
  }
  if (b->size < b->capacity) b->buf[b->size] = 0;
  queue_ready(s, fd);
}

// One send of what is left of a write: of b alone, or of its prefix and b's
// bytes from `skip` on as two parts.
ssize_t send_rest(int fd, const sockdesc *d) {
  const buffer *b = d->buffer;
  // MSG_NOSIGNAL: a reset peer must come back as EPIPE/ECONNRESET, never as
  // a signal, whatever the process's SIGPIPE disposition.
  if (d->prefix == nullptr) return send(fd, b->buf + d->written, b->size - d->written, MSG_NOSIGNAL);
  const int head = d->prefix->size;
  iovec parts[2];
  int n = 0;
  if (d->written < head) parts[n++] = iovec{d->prefix->buf + d->written, static_cast<size_t>(head - d->written)};
  const int from = d->skip + (d->written > head ? d->written - head : 0);
  if (from < b->size) parts[n++] = iovec{b->buf + from, static_cast<size_t>(b->size - from)};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = static_cast<size_t>(n);
  return sendmsg(fd, &msg, MSG_NOSIGNAL);
}

void do_write(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (d->tls) {
    tls_write(s, fd);
    return;
  }
  d->error = 0;
  d->status = SOCKETS_STATUS_DONE;
  const int total = write_total(d);
  while (d->written < total) {
    ssize_t n = send_rest(fd, d);
    if (n > 0) {
      d->written += static_cast<int>(n);
      continue;
    }
    if (n == 0) {
      d->error = SOCKETS_EPIPE;
    } else if (ignore_errno(errno)) {
      d->status = SOCKETS_STATUS_PENDING;
      set_interest(s, fd, EPOLLOUT);
    } else {
      d->error = errno;
    }
    break;
  }
  queue_ready(s, fd);
}

void connect_first_attempt(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  socklen_t len = d->addr.sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const sockaddr *sa = reinterpret_cast<const sockaddr *>(&d->addr);
  errno = 0;
  int r = connect(fd, sa, len);
  if (r < 0 && errno == EINTR) {
    errno = 0;
    r = connect(fd, sa, len);
  }
  int e = r == 0 ? 0 : errno;
  if (e == EISCONN) e = 0;
  if (ignore_errno(e)) {
    d->error = 0;
    d->status = SOCKETS_STATUS_PENDING;
    set_interest(s, fd, EPOLLOUT);
  } else {
    d->error = e;
    d->status = SOCKETS_STATUS_DONE;
  }
  queue_ready(s, fd);
}

void do_connect(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  int pending = 0;
  socklen_t len = sizeof pending;
  int r;
  errno = 0;
  do {
    r = getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &len);
  } while (r < 0 && errno == EINTR);

  if (r < 0) {
    d->error = SOCKETS_EINVAL;
    d->status = SOCKETS_STATUS_DONE;
  } else if (ignore_errno(pending)) {
    d->error = 0;
    d->status = SOCKETS_STATUS_PENDING;
    set_interest(s, fd, EPOLLOUT);
  } else {
    d->error = pending;
    d->status = SOCKETS_STATUS_DONE;
  }
  queue_ready(s, fd);
}

// The first attempts of the writes started since the last flush, backends'
// first: the backend can start on a request while the replies go out.
void flush_writes(sockets *s) {
  for (int i = 0; i < s->num_backend_writes; i++) do_write(s, s->backend_writes[i]);
  s->num_backend_writes = 0;
  for (int i = 0; i < s->num_client_writes; i++) do_write(s, s->client_writes[i]);
  s->num_client_writes = 0;
}

void attempt(sockets *s, int fd) {
  switch (s->descs[fd].eventtype) {
    case SOCKETS_EVENT_READ:
      do_read(s, fd);
      break;
    case SOCKETS_EVENT_WRITE:
      do_write(s, fd);
      break;
    case SOCKETS_EVENT_CONNECT:
      do_connect(s, fd);
      break;
    default:
      break;
  }
}

// ---- completions: take what the callback needs, clear, then call ----

void do_read_callback(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  BR_ASSERT(d->status == SOCKETS_STATUS_DONE);
  sockets_read_fn cb = d->read_callback;
  void *data = d->data;
  buffer *b = d->buffer;
  int error = d->error, closed = d->closed;
  idle_unlink(s, fd);  // a read that timed out
  clear_event(s, fd);
  cb(fd, data, b, error, closed);
}

void do_write_callback(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  BR_ASSERT(d->status == SOCKETS_STATUS_DONE);
  sockets_write_fn cb = d->write_callback;
  void *data = d->data;
  buffer *b = d->buffer;
  int error = d->error;
  clear_event(s, fd);
  cb(fd, data, b, error);
}

void do_connect_callback(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  BR_ASSERT(d->status == SOCKETS_STATUS_DONE);
  sockets_connect_fn cb = d->connect_callback;
  void *data = d->data;
  int error = d->error;
  clear_event(s, fd);
  cb(fd, data, error);
}

void complete(sockets *s, int fd) {
  switch (s->descs[fd].eventtype) {
    case SOCKETS_EVENT_READ:
      do_read_callback(s, fd);
      break;
    case SOCKETS_EVENT_WRITE:
      do_write_callback(s, fd);
      break;
    case SOCKETS_EVENT_CONNECT:
      do_connect_callback(s, fd);
      break;
    default:
      break;
  }
}

inline bool has_operation(const sockdesc *d) {
  return d->eventtype == SOCKETS_EVENT_READ || d->eventtype == SOCKETS_EVENT_WRITE ||
         d->eventtype == SOCKETS_EVENT_CONNECT;
}

inline bool expired(const sockdesc *d, int clock) { return d->timeout > 0 && clock > d->timeout; }

// A client write under the rate floor whose window ended: it gets the next
// window when the client took the floor's worth in this one.
bool renew_window(sockets *s, sockdesc *d, int clock) {
  const int64_t rate = s->settings.client_min_rate;
  const int window = s->settings.client_write_window;
  if (d->eventtype != SOCKETS_EVENT_WRITE || !d->is_client || rate <= 0) return false;
  if (int64_t{d->written} - d->window_written < rate * window) return false;
  d->window_written = d->written;
  d->timeout = clock + window;
  return true;
}

void time_out(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  d->error = SOCKETS_ETIMEDOUT;
  d->status = SOCKETS_STATUS_DONE;
  complete(s, fd);
}

// ---- deadlines: a min-heap with at most one entry per descriptor ----
//
// Only waiting operations need an entry (pending ones are judged when they
// come off the ready queue). An entry is not removed when its operation ends:
// the next operation that waits keeps it if it is not later than its own
// deadline, so a busy descriptor costs no heap work per operation. Entries
// are checked against the descriptor when they reach the top, where a stale
// one is dropped and an early one moved to the real deadline.

void deadline_place(sockets *s, int i, sockets_deadline e) {
  s->deadlines[i] = e;
  s->descs[e.fd].deadline_slot = i + 1;
}

void deadline_sift_up(sockets *s, int i) {
  sockets_deadline e = s->deadlines[i];
  while (i > 0) {
    int parent = (i - 1) / 2;
    if (s->deadlines[parent].deadline <= e.deadline) break;
    deadline_place(s, i, s->deadlines[parent]);
    i = parent;
  }
  deadline_place(s, i, e);
}

void deadline_sift_down(sockets *s, int i) {
  sockets_deadline e = s->deadlines[i];
  for (;;) {
    int child = 2 * i + 1;
    if (child >= s->num_deadlines) break;
    if (child + 1 < s->num_deadlines && s->deadlines[child + 1].deadline < s->deadlines[child].deadline)
      child++;
    if (s->deadlines[child].deadline >= e.deadline) break;
    deadline_place(s, i, s->deadlines[child]);
    i = child;
  }
  deadline_place(s, i, e);
}

void deadline_set(sockets *s, int i, int deadline) {
  int old = s->deadlines[i].deadline;
  s->deadlines[i].deadline = deadline;
  if (deadline < old)
    deadline_sift_up(s, i);
  else
    deadline_sift_down(s, i);
}

void deadline_remove(sockets *s, int i) {
  s->descs[s->deadlines[i].fd].deadline_slot = 0;
  s->num_deadlines -= 1;
  if (i == s->num_deadlines) return;
  deadline_place(s, i, s->deadlines[s->num_deadlines]);
  deadline_sift_up(s, i);
  deadline_sift_down(s, s->descs[s->deadlines[i].fd].deadline_slot - 1);
}

// The operation of fd is about to wait: make sure an entry no later than its
// deadline is in the heap.
void deadline_arm(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (d->timeout <= 0) return;
  if (d->deadline_slot == 0) {
    int i = s->num_deadlines++;
    deadline_place(s, i, sockets_deadline{d->timeout, fd});
    deadline_sift_up(s, i);
  } else if (d->timeout < s->deadlines[d->deadline_slot - 1].deadline) {
    deadline_set(s, d->deadline_slot - 1, d->timeout);
  }
}

// The nearest deadline of a pending operation, 0 when there is none. Settles
// the top first: each entry is corrected at most once per operation that
// moved its deadline.
int next_deadline(sockets *s) {
  while (s->num_deadlines > 0) {
    const sockets_deadline &top = s->deadlines[0];
    const sockdesc *d = &s->descs[top.fd];
    if (!has_operation(d) || d->timeout <= 0)
      deadline_remove(s, 0);
    else if (d->timeout != top.deadline)
      deadline_set(s, 0, d->timeout);
    else
      return top.deadline;
  }
  return 0;
}

// Times out the waiting operations whose deadline passed, nearest first;
// their callbacks run here. Queued ones are left to the ready queue, which
// times them out itself when it takes them.
void expire_deadlines(sockets *s, int clock) {
  for (int next = next_deadline(s); next != 0 && clock > next; next = next_deadline(s)) {
    int fd = s->deadlines[0].fd;
    deadline_remove(s, 0);
    if (s->descs[fd].status != SOCKETS_STATUS_WAITING) continue;
    if (renew_window(s, &s->descs[fd], clock))
      deadline_arm(s, fd);
    else
      time_out(s, fd);
  }
}

// A descriptor taken off the ready queue.
void handle_ready(sockets *s, int fd, int clock) {
  sockdesc *d = &s->descs[fd];
  if (!has_operation(d)) return;
  if (d->status == SOCKETS_STATUS_DONE) {
    complete(s, fd);
  } else if (d->status == SOCKETS_STATUS_PENDING) {
    if (expired(d, clock) && !renew_window(s, d, clock)) {
      time_out(s, fd);
    } else if (d->ready) {
      d->ready = 0;
      attempt(s, fd);
    } else {
      d->status = SOCKETS_STATUS_WAITING;
      deadline_arm(s, fd);
    }
  }
}

// A listener that cannot be served stays readable, and level-triggered epoll
// would report it on every wait: the loop would spin at full speed. That
// happens only when the process has no descriptor left and the spare could
// not be used either; the listeners' interest then goes off until a
// descriptor is closed (or a few seconds passed, for descriptors freed
// outside the engine).
void pause_accepting(sockets *s) {
  if (s->accept_paused) return;
  s->accept_paused = true;
  s->last_accept_retry = s->now;
  for (int i = 0; i < s->num_listen; i++) set_interest(s, s->listen_fds[i], 0);
}

void resume_accepting(sockets *s) {
  if (!s->accept_paused) return;
  s->accept_paused = false;
  for (int i = 0; i < s->num_listen; i++) set_interest(s, s->listen_fds[i], EPOLLIN);
}

inline bool out_of_descriptors(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

inline int open_spare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

enum class spare_result { refused, none_waiting, failed };

// Accept found no free descriptor: the spare is given up for the moment it
// takes to accept the waiting client and close it, so the client learns at
// once that it was refused instead of waiting in the backlog.
spare_result refuse_with_spare(sockets *s, int listenfd) {
  if (s->spare_fd < 0) return spare_result::failed;
  close(s->spare_fd);
  int fd;
  do {
    fd = accept4(listenfd, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  int e = errno;
  if (fd >= 0) close(fd);
  s->spare_fd = open_spare();
  if (fd >= 0) {
    s->refused_full += 1;
    return spare_result::refused;
  }
  return out_of_descriptors(e) ? spare_result::failed : spare_result::none_waiting;
}

// Two budget units per accepted client keep one listening report from
// flooding the pass; level-triggered epoll reports the listener again while
// its backlog is not empty, so nothing waiting is forgotten. Every waiting
// client gets an answer: a free slot, the slot of the oldest idle client, or
// a close at once when neither exists.
void do_accept(sockets *s, int listenfd) {
  sockdesc *l = &s->descs[listenfd];
  for (int i = 0; i < ACCEPT_BUDGET;) {
    sockaddr_28 addr{};
    socklen_t len = sizeof addr;
    int clientfd = accept4(listenfd, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
    i += 1;
    if (clientfd < 0) {
      if (errno == EINTR) continue;
      if (!out_of_descriptors(errno)) break;
      spare_result r = refuse_with_spare(s, listenfd);
      if (r == spare_result::failed) pause_accepting(s);
      if (r != spare_result::refused) break;
      i += 1;
      continue;
    }
    // Checked before the table is touched: an entry past its end would be
    // memory that is not ours.
    BR_ASSERT(clientfd <= s->settings.max_total_fd);
    i += 1;
    if (s->num_clients >= s->max_clients && !reclaim_idle(s)) {
      close(clientfd);
      s->refused_full += 1;
      continue;
    }
    set_nonblock(s, clientfd);
    socket_added(s, clientfd);
    set_nodelay(clientfd);
    l->accept_callback(clientfd, addr, l->data);
  }
}

// Readiness of the wake descriptor only needs draining: the pending flag,
// not the descriptor, tells the next pass to run the collectors.
void drain_wake(sockets *s) {
  uint64_t count;
  (void)read(s->wake_fd, &count, sizeof count);
}

// Runs every collector after a wake. The flag is cleared first: a hand-back
// queued after that wakes the loop again, one queued before it is seen here.
void collect_handbacks(sockets *s) {
  if (!std::atomic_ref<int>(s->wake_pending).exchange(0, std::memory_order_acq_rel)) return;
  for (int i = 0; i < s->num_collectors; i++) s->collectors[i].collect(s->collectors[i].data);
}

// The resolver's collector. The request goes back to its pool before the
// callback, which may well start the next lookup.
void collect_dns(void *data) {
  sockets *s = static_cast<sockets *>(data);
  int n = dns_getresults(s->dns, s->dns_answers, DNS_MAX_RESULTS);
  for (int i = 0; i < n; i++) {
    dns_request *r = s->dns_answers[i];
    unsigned char addr[4];
    memcpy(addr, r->addr, sizeof addr);
    dns_callback cb = r->callback;
    void *cb_data = r->data;
    int failed = r->failed;
    dns_free_request(s->dns, r);
    cb(addr, cb_data, failed);
  }
  // A full batch may have left answers behind: look again next pass.
  if (n == DNS_MAX_RESULTS) sockets_wake(s);
}

void notify_loop(void *arg) { sockets_wake(static_cast<sockets *>(arg)); }

int64_t wall_clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * MS_PER_SECOND + ts.tv_nsec / 1000000;
}

// Milliseconds until the whole-second clock shows `second`, a tick late
// rather than early.
int64_t ms_until(int second) {
  return std::max<int64_t>(0, int64_t{second} * MS_PER_SECOND - wall_clock_ms() + CLOCK_TICK_SLACK_MS);
}

// How long this pass may sleep: not at all while work is queued or a wake
// is pending, otherwise until the nearest deadline passes or the paused
// listeners are due another try, within the caller's limit.
int wait_limit(sockets *s, int max_wait_ms) {
  if (max_wait_ms == 0 || !queue_is_empty(&s->ready_queue) ||
      std::atomic_ref<int>(s->wake_pending).load(std::memory_order_relaxed))
    return 0;
  int64_t limit = max_wait_ms < 0 ? std::numeric_limits<int64_t>::max() : max_wait_ms;
  int next = next_deadline(s);
  if (next != 0) limit = std::min(limit, ms_until(next + 1));
  if (s->accept_paused) limit = std::min(limit, ms_until(s->last_accept_retry + ACCEPT_RETRY_INTERVAL + 1));
  return limit == std::numeric_limits<int64_t>::max() ? -1
                                                      : static_cast<int>(std::min<int64_t>(limit, INT32_MAX));
}

void dispatch(sockets *s, const epoll_event &ev) {
  int fd = ev.data.fd;
  if (fd == s->wake_fd) {
    drain_wake(s);
    return;
  }
  sockdesc *d = &s->descs[fd];
  if (!d->opened) return;
  if (d->eventtype == SOCKETS_EVENT_NONE) {
    // Nothing is pending: the interest an earlier operation left is switched
    // off now that it caused a report. epoll reports errors and hang-ups
    // whatever the interest, so a peer that failed while nothing was asked of
    // its descriptor would be reported on every wait and keep the loop from
    // sleeping: such a descriptor leaves the set until its next operation,
    // which then sees the failure itself.
    if (ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) d->input_ready = 1;
    if (ev.events & (EPOLLERR | EPOLLHUP))
      leave_set(s, fd);
    else
      set_interest(s, fd, 0);
    return;
  }
  bool input = ev.events & (EPOLLIN | EPOLLERR | EPOLLHUP);
  bool output = ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP);
  if (input) d->input_ready = 1;

  bool awaited = false;
  switch (d->eventtype) {
    case SOCKETS_EVENT_LISTEN:
      if (input) do_accept(s, fd);
      return;
    case SOCKETS_EVENT_READ:
      awaited = d->tls_wants == EPOLLOUT ? output : input;
      break;
    case SOCKETS_EVENT_WRITE:
      awaited = d->tls_wants == EPOLLIN ? input : output;
      break;
    case SOCKETS_EVENT_CONNECT:
      awaited = output;
      break;
    default:
      break;
  }
  if (awaited && d->status == SOCKETS_STATUS_WAITING)
    attempt(s, fd);
  else if (awaited || input)
    d->ready = 1;
}

// The checks shared by the three start calls, in their documented order.
sockdesc *start_checks(sockets *s, int fd) {
  BR_ASSERT(fd > 2 && fd <= s->settings.max_total_fd);
  sockdesc *d = &s->descs[fd];
  BR_ASSERT(d->opened == 1);
  return d;
}

inline bool in_table(const sockets *s, int fd) {
  return fd >= 0 && fd < s->settings.max_total_fd + TABLE_SLACK;
}

// Open descriptors numbered 0 to `last`: once at start-up, so a system call
// per number is cheap enough, and it needs no /proc.
int count_open_fds(int last) {
  int n = 0;
  for (int fd = 0; fd <= last; fd++)
    if (fcntl(fd, F_GETFD) != -1) n++;
  return n;
}

}  // namespace

void sockets_init(sockets *s, const sockets_settings &settings) {
  sockets_init_shared(s, settings, nullptr, 1);
}

int sockets_count_open_fds(const sockets *s) { return count_open_fds(s->settings.max_total_fd); }

void sockets_share_budget(sockets *s, int own_fds, int listen_fds, int loops) {
  const sockets_settings &set = s->settings;
  const int resolver_fds = set.with_resolver ? DNS_NUM_THREADS * SOCKETS_DNS_FDS_PER_THREAD : 0;
  const int free_fds =
      set.max_total_fd + 1 - own_fds - SOCKETS_RESERVE_FDS - resolver_fds - listen_fds - set.num_backends;
  s->own_fds = own_fds;
  s->max_clients = std::max(free_fds / 2 / loops, 1);
}

void sockets_init_shared(sockets *s, const sockets_settings &settings, dns_resolver *resolver, int loops) {
  *s = sockets{};
  s->settings = settings;
  int entries = settings.max_total_fd + TABLE_SLACK;
  s->descs = static_cast<sockdesc *>(calloc(entries, sizeof(sockdesc)));
  s->events = static_cast<epoll_event *>(calloc(entries, sizeof(epoll_event)));
  s->deadlines = static_cast<sockets_deadline *>(calloc(entries, sizeof(sockets_deadline)));
  s->backend_writes = static_cast<int *>(calloc(entries, sizeof(int)));
  s->client_writes = static_cast<int *>(calloc(entries, sizeof(int)));
  s->tls_deferred = static_cast<int *>(calloc(entries, sizeof(int)));
  BR_ASSERT_TEXT(s->descs != nullptr && s->events != nullptr && s->deadlines != nullptr &&
                     s->backend_writes != nullptr && s->client_writes != nullptr,
                 "cannot allocate the socket table");
  s->num_clients = 0;
  s->now = s->last_accept_retry = read_clock();

  s->epoll_fd = epoll_create(entries);
  BR_ASSERT_TEXT(s->epoll_fd >= 0, "cannot create the epoll set");
  // Not in the table: its entry stays zero, and dispatch knows it by number.
  s->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  BR_ASSERT_TEXT(s->wake_fd >= 0, "cannot create the wake descriptor");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s->wake_fd;
  int n = epoll_ctl(s->epoll_fd, EPOLL_CTL_ADD, s->wake_fd, &ev);
  BR_ASSERT(n == 0);

  queue_init(&s->ready_queue, settings.max_total_fd);
  s->spare_fd = open_spare();
  BR_ASSERT_TEXT(s->spare_fd >= 0, "cannot open the spare descriptor");

  // The budget formula is documented with struct sockets. Several engines
  // are sized together once all of them exist: counting the descriptors
  // costs a system call per possible descriptor.
  if (loops == 1) sockets_share_budget(s, count_open_fds(settings.max_total_fd), settings.num_listen, 1);

  if (settings.with_resolver) {
    s->dns = new struct dns();
    s->dns_answers = static_cast<dns_request **>(calloc(DNS_MAX_RESULTS, sizeof(dns_request *)));
    BR_ASSERT_TEXT(s->dns_answers != nullptr, "cannot allocate the resolver answers");
    sockets_on_wake(s, collect_dns, s);
    if (resolver)
      dns_attach(s->dns, resolver, notify_loop, s);
    else
      dns_init(s->dns, settings.dns, notify_loop, s);
  }
}

int sockets_new(sockets *s, int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // A descriptor the table cannot hold is as good as none: report it the way
  // the system reports running out.
  if (fd > s->settings.max_total_fd) {
    close(fd);
    errno = EMFILE;
    return -1;
  }
  set_nonblock(s, fd);
  return fd;
}

void sockets_start_tls(sockets *s, int fd, SSL *ssl) {
  BR_ASSERT_TEXT(in_table(s, fd) && s->descs[fd].opened == 1, "d->opened == 1");
  sockdesc *d = &s->descs[fd];
  BR_ASSERT(d->tls == nullptr && d->eventtype == SOCKETS_EVENT_NONE);
  // Writes resume with whatever part is left, from where the buffer is now;
  // an idle session gives its buffers back.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  SSL_set_fd(ssl, fd);
  // Whole records and more in one read, not a header and then its body.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_accept_state(ssl);
  d->tls = ssl;
  d->tls_owner = 1;
}

bool sockets_is_tls(const sockets *s, int fd) { return in_table(s, fd) && s->descs[fd].tls != nullptr; }

bool sockets_adopt(sockets *s, int fd) {
  if (fd < 0 || fd > s->settings.max_total_fd) return false;
  set_nonblock(s, fd);
  return true;
}

int sockets_dup(sockets *s, int fd) {
  BR_ASSERT_TEXT(in_table(s, fd) && s->descs[fd].opened == 1, "d->opened == 1");
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  if (copy > s->settings.max_total_fd) {
    close(copy);
    errno = EMFILE;
    return -1;
  }
  s->descs[copy].opened = 1;
  // A duplicate writes through the same session; the original owns it.
  s->descs[copy].tls = s->descs[fd].tls;
  set_interest(s, copy, 0);
  if (copy > s->max_fd) s->max_fd = copy;
  return copy;
}

void sockets_listen(sockets *s, int fd, sockets_accept_fn accept, void *data) {
  BR_ASSERT_TEXT(in_table(s, fd) && s->descs[fd].opened == 1, "d->opened == 1");
  sockdesc *d = &s->descs[fd];
  BR_ASSERT_TEXT(d->data == nullptr, "d->data == ((void *)0)");
  BR_ASSERT(d->eventtype == 0);
  d->eventtype = SOCKETS_EVENT_LISTEN;
  d->accept_callback = accept;
  d->data = data;
  d->timeout = 0;
  BR_ASSERT(s->num_listen < 16);
  s->listen_fds[s->num_listen] = fd;
  s->num_listen += 1;
}

void sockets_checkevents(sockets *s, int max_wait_ms) {
  s->now = read_clock();
  s->tls_steps = 0;

  // Work other threads handed back: resolver answers, finished compression.
  collect_handbacks(s);
  // Writes started by the collectors, since the last pass's wait or between
  // passes.
  flush_writes(s);

  // Finished and retried operations. Operations started by these callbacks
  // are handled by the next batch; after the third they wait for the next pass.
  for (int batch = 0; batch < READY_BATCHES && !queue_is_empty(&s->ready_queue); batch++) {
    int clock = get_current_time();
    void *items[READY_BATCH_SIZE];
    int n = queue_remove_many(&s->ready_queue, items, READY_BATCH_SIZE);
    for (int i = 0; i < n; i++)
      handle_ready(s, static_cast<int>(reinterpret_cast<intptr_t>(items[i])), clock);
    flush_writes(s);
  }

  // Handshake steps put off by the last pass's budget are due now.
  const int wait = s->num_tls_deferred > 0 ? 0 : wait_limit(s, max_wait_ms);
  int n = epoll_wait(s->epoll_fd, s->events, s->settings.max_total_fd, wait);
  // The sleep may have been long: callbacks and deadlines see the time after it.
  s->now = set_current_time();
  for (int i = 0; i < n; i++) dispatch(s, s->events[i]);
  for (int i = 0; i < s->num_tls_deferred; i++) {
    const int fd = s->tls_deferred[i];
    sockdesc *d = &s->descs[fd];
    if (d->status != SOCKETS_STATUS_PENDING) continue;
    d->ready = 1;
    queue_ready(s, fd);
  }
  s->num_tls_deferred = 0;

  expire_deadlines(s, s->now);
  if (s->accept_paused && s->now - s->last_accept_retry > ACCEPT_RETRY_INTERVAL) {
    s->last_accept_retry = s->now;
    resume_accepting(s);
  }
}

// Lock-free, so that a signal handler may wake the loop.
static_assert(std::atomic_ref<int>::is_always_lock_free);

void sockets_wake(sockets *s) {
  if (std::atomic_ref<int>(s->wake_pending).exchange(1, std::memory_order_acq_rel)) return;
  // A signal handler's caller must find errno as it was.
  int saved = errno;
  uint64_t one = 1;
  (void)write(s->wake_fd, &one, sizeof one);
  errno = saved;
}

void sockets_on_wake(sockets *s, sockets_collect_fn collect, void *data) {
  BR_ASSERT(s->num_collectors < SOCKETS_MAX_COLLECTORS);
  s->collectors[s->num_collectors] = sockets_collector{collect, data};
  s->num_collectors += 1;
}

void sockets_close(sockets *s, int fd) {
  BR_ASSERT_TEXT(in_table(s, fd) && s->descs[fd].opened == 1, "d->opened == 1");
  sockdesc *d = &s->descs[fd];
  BR_ASSERT(d->eventtype == 0);
  BR_ASSERT_TEXT(d->data == nullptr, "d->data == ((void *)0)");

  leave_set(s, fd);
  // The close alert, once, where it can go without waiting.
  if (d->tls && d->tls_owner) {
    if (SSL_is_init_finished(d->tls)) SSL_shutdown(d->tls);
    ERR_clear_error();
    SSL_free(d->tls);
  }
  shutdown(fd, SHUT_WR);
  if (d->is_client) relaxed_add(s->num_clients, -1);
  if (d->deadline_slot) deadline_remove(s, d->deadline_slot - 1);
  *d = sockdesc{};

  if (fd == s->max_fd) {
    int m = fd - 1;
    while (m > 0 && !s->descs[m].opened) m--;
    s->max_fd = m;
  }

  // Unread input would make close() answer with a reset, which can destroy a
  // reply the peer has not read yet.
  char scratch[CLOSE_DRAIN];
  (void)recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
  close(fd);
  // A descriptor is free again: the spare first, if it was lost, then the
  // listeners.
  if (s->spare_fd < 0) s->spare_fd = open_spare();
  resume_accepting(s);
}

const char *sockets_to_string(const sockaddr_28 *addr) {
  // Per thread: every engine's thread may name addresses in its messages.
  thread_local char text[64];
  if (addr->sin6_family == AF_INET6) {
    char host[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &addr->sin6_addr, host, sizeof host)) host[0] = 0;
    snprintf(text, sizeof text, "%s:%u", host, static_cast<unsigned>(ntohs(addr->sin6_port)));
  } else {
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(addr);
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&in->sin_addr);
    snprintf(text, sizeof text, "%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3],
             static_cast<unsigned>(ntohs(in->sin_port)));
  }
  return text;
}

void sockets_read(sockets *s, int fd, buffer *b, sockets_read_fn callback, void *data) {
  sockets_read_timeout(s, fd, b, SOCKETS_READ_TIMEOUT, callback, data);
}

namespace {

void start_read(sockets *s, int fd, buffer *b, int timeout, sockets_read_fn callback, void *data) {
  sockdesc *d = start_checks(s, fd);
  BR_ASSERT(d->eventtype == 0);
  BR_ASSERT_TEXT(d->data == nullptr, "d->data == ((void *)0)");
  BR_ASSERT(d->status == 0);
  BR_ASSERT_TEXT(callback != nullptr, "callback != ((void *)0)");
  BR_ASSERT_TEXT(d->buffer == nullptr, "d->buffer == ((void *)0)");
  d->eventtype = SOCKETS_EVENT_READ;
  d->read_callback = callback;
  d->data = data;
  d->buffer = b;
  d->timeout = s->now + timeout;
  d->tls_wants = 0;
}

// The read waits for the next readiness report. An operation waiting in the
// same state as one whose attempt failed: dispatch attempts it when the
// socket is reported, the deadline heap times it out.
void await_read(sockets *s, int fd) {
  sockdesc *d = &s->descs[fd];
  if (d->input_ready) {
    do_read(s, fd);
    return;
  }
  d->status = SOCKETS_STATUS_WAITING;
  set_interest(s, fd, EPOLLIN);
  deadline_arm(s, fd);
}

}  // namespace

void sockets_read_timeout(sockets *s, int fd, buffer *b, int timeout, sockets_read_fn callback, void *data) {
  start_read(s, fd, b, timeout, callback, data);
  do_read(s, fd);
}

bool sockets_quiet(const sockets *s, int fd) {
  const sockdesc *d = &s->descs[fd];
  return d->opened && d->eventtype == SOCKETS_EVENT_NONE && d->in_set && (d->interest & EPOLLIN) &&
         !d->input_ready && !d->input_left;
}

void sockets_read_once(sockets *s, int fd, buffer *b, sockets_read_fn callback, void *data) {
  start_read(s, fd, b, SOCKETS_READ_TIMEOUT, callback, data);
  s->descs[fd].once = 1;
  do_read(s, fd);
}

void sockets_read_new(sockets *s, int fd, bufferpool *pool, int timeout, sockets_read_fn callback, void *data) {
  start_read(s, fd, nullptr, timeout, callback, data);
  s->descs[fd].take_from = pool;
  await_read(s, fd);
}

// On the idle list before the wait: a wait that input ends at once takes it
// off again.
void sockets_read_idle(sockets *s, int fd, bufferpool *pool, int timeout, sockets_read_fn callback, void *data) {
  start_read(s, fd, nullptr, timeout, callback, data);
  s->descs[fd].take_from = pool;
  idle_push(s, fd);
  await_read(s, fd);
}

namespace {

void start_write(sockets *s, int fd, buffer *prefix, buffer *b, int skip, sockets_write_fn callback, void *data) {
  sockdesc *d = start_checks(s, fd);
  BR_ASSERT_TEXT(d->data == nullptr, "d->data == ((void *)0)");
  BR_ASSERT(d->eventtype == 0);
  BR_ASSERT(d->status == 0);
  BR_ASSERT(skip >= 0 && skip <= b->size);
  d->eventtype = SOCKETS_EVENT_WRITE;
  d->tls_wants = 0;
  d->written = 0;
  d->write_callback = callback;
  d->data = data;
  d->buffer = b;
  d->prefix = prefix;
  d->skip = skip;
  // 64-bit so that a buffer beyond 170 MiB cannot overflow into the past.
  d->window_written = 0;
  int64_t t = get_current_time();
  if (d->is_client && s->settings.client_min_rate > 0)
    t += s->settings.client_write_window;
  else
    t += WRITE_TIMEOUT_BASE + int64_t{WRITE_TIMEOUT_PER_KIB} * write_total(d) / 1024;
  d->timeout = static_cast<int>(std::min<int64_t>(t, INT32_MAX));
  // Judged by the ready queue only after its first attempt.
  d->status = SOCKETS_STATUS_PENDING;
  if (d->is_client)
    s->client_writes[s->num_client_writes++] = fd;
  else
    s->backend_writes[s->num_backend_writes++] = fd;
}

}  // namespace

void sockets_write(sockets *s, int fd, buffer *b, sockets_write_fn callback, void *data) {
  start_write(s, fd, nullptr, b, 0, callback, data);
}

void sockets_write_after(sockets *s, int fd, buffer *prefix, buffer *b, int skip, sockets_write_fn callback,
                         void *data) {
  BR_ASSERT(prefix != nullptr);
  start_write(s, fd, prefix, b, skip, callback, data);
}

void sockets_connect(sockets *s, int fd, const sockaddr_28 *addr, sockets_connect_fn callback, void *data) {
  sockdesc *d = start_checks(s, fd);
  BR_ASSERT_TEXT(d->data == nullptr, "d->data == ((void *)0)");
  BR_ASSERT(d->eventtype == 0);
  BR_ASSERT(d->status == 0);
  d->eventtype = SOCKETS_EVENT_CONNECT;
  d->connect_callback = callback;
  d->data = data;
  memcpy(&d->addr, addr, sizeof d->addr);
  set_nodelay(fd);
  d->timeout = get_current_time() + s->settings.connect_timeout;
  connect_first_attempt(s, fd);
}

void sockets_release(sockets *s) {
  for (int fd = 0; fd < s->settings.max_total_fd + TABLE_SLACK; fd++) {
    if (!s->descs[fd].opened) continue;
    if (s->descs[fd].tls && s->descs[fd].tls_owner) SSL_free(s->descs[fd].tls);
    close(fd);
  }
  close(s->epoll_fd);
  close(s->wake_fd);
  s->wake_fd = -1;
  if (s->spare_fd >= 0) close(s->spare_fd);
  s->spare_fd = -1;
  queue_release(&s->ready_queue);
  free(s->descs);
  free(s->events);
  free(s->deadlines);
  free(s->backend_writes);
  free(s->client_writes);
  free(s->tls_deferred);
  free(s->dns_answers);
  s->descs = nullptr;
  s->events = nullptr;
  s->deadlines = nullptr;
  s->backend_writes = nullptr;
  s->client_writes = nullptr;
  s->tls_deferred = nullptr;
  s->dns_answers = nullptr;
  s->num_deadlines = 0;
}

void sockets_dnslookup(sockets *s, const char *name, int len, dns_callback callback, void *data) {
  BR_ASSERT(s->dns != nullptr);
  dns_request *r = dns_alloc_request(s->dns);
  *r = dns_request{};
  len = std::clamp(len, 0, DNS_NAME_MAX);
  memcpy(r->name, name, len);
  r->name[len] = 0;
  r->namelen = static_cast<uint8_t>(len);
  r->callback = callback;
  r->data = data;
  dns_lookup(s->dns, r);
}

void sockets_stop_listening(sockets *s) {
  const int n = s->num_listen;
  // Emptied first: closing a descriptor gives paused listeners their
  // interest back, and these must not get it.
  s->num_listen = 0;
  s->accept_paused = false;
  for (int i = 0; i < n; i++) {
    const int fd = s->listen_fds[i];
    sockdesc *d = &s->descs[fd];
    d->eventtype = SOCKETS_EVENT_NONE;
    d->accept_callback = nullptr;
    d->data = nullptr;
    sockets_close(s, fd);
  }
}

// The socket itself is asked too: input that came after the last wait has
// not been reported yet, and a client that has begun its request is served.
bool sockets_cut_read(sockets *s, int fd) {
  if (!in_table(s, fd)) return false;
  const sockdesc *d = &s->descs[fd];
  if (!d->opened || d->eventtype != SOCKETS_EVENT_READ || d->take_from == nullptr ||
      d->status == SOCKETS_STATUS_DONE || d->input_ready)
    return false;
  char byte;
  if (recv(fd, &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT) > 0) return false;
  cut_read(s, fd);
  return true;
}
