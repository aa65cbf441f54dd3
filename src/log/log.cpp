#include "log/log.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/assert.h"
#include "http/currenttime.h"
#include "http/http.h"

namespace {

constexpr std::array<const char *, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<const char *, 7> daysofweek = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr int SECONDS_PER_HOUR = 3600;
constexpr int ADDR_TEXT_ROOM = 64;
constexpr int ESCAPE_WIDTH = 4;  // "\xHH"
constexpr int LOG_FILE_MODE = 0644;
constexpr int CLOSE_WAIT_SECONDS = 1;
constexpr int DEBUG_OUT_ROOM = 16384;

// The hour cache: the first second of the local hour last converted (so it
// is right in zones whose offset is not a whole number of hours) and its
// broken-down local time. One per thread, so that every thread that formats
// entries keeps its own without a lock.
thread_local int lasthour = 0;
thread_local bool lasthour_set = false;
thread_local struct tm lastdate;
struct tm cached_localtime(int now);

// ip_to_string's area, one per thread for the same reason.
thread_local char addrtext[ADDR_TEXT_ROOM];

constexpr char hexdigits[] = "0123456789abcdef";

constexpr bool needs_escape(unsigned char c) { return c < 0x20 || c == 0x7f; }

int escaped_length(const char *s, int len) {
  int n = len;
  for (int i = 0; i < len; i++)
    if (needs_escape(static_cast<unsigned char>(s[i]))) n += ESCAPE_WIDTH - 1;
  return n;
}

// Client-derived text is written with control bytes as \xHH so that it can
// never start a line of its own in the log.
char *put_escaped(char *out, const char *s, int len) {
  for (int i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (needs_escape(c)) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hexdigits[c >> 4];
      *out++ = hexdigits[c & 15];
    } else {
      *out++ = static_cast<char>(c);
    }
  }
  return out;
}

char *put_text(char *out, const char *s, int len) {
  memcpy(out, s, len);
  return out + len;
}

// ---- JSON entries ----

constexpr int JSON_ESCAPE_WIDTH = 6;  // "\u00HH"

// Length of the well-formed UTF-8 sequence starting at s (shortest form, no
// surrogates, nothing beyond U+10FFFF), or 0 when s starts none.
int utf8_sequence(const unsigned char *s, int len) {
  unsigned char c = s[0];
  unsigned char lo = 0x80;  // bounds of the second byte
  unsigned char hi = 0xbf;
  int n;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (len < n || s[1] < lo || s[1] > hi) return 0;
  for (int k = 2; k < n; k++)
    if (s[k] < 0x80 || s[k] > 0xbf) return 0;
  return n;
}

// The bytes as the inside of a JSON string, so that every line is valid
// JSON whatever the client sent: quote and backslash escaped, control bytes
// and every byte outside well-formed UTF-8 as \u00HH of its value (never
// dropped, so nothing the client sent disappears from the record). With a
// null out only counts. Returns the length written.
int put_json(char *out, const char *s, int len) {
  const auto *u = reinterpret_cast<const unsigned char *>(s);
  int n = 0;
  for (int i = 0; i < len;) {
    unsigned char c = u[i];
    if (c == '"' || c == '\\') {
      if (out) {
        out[n] = '\\';
        out[n + 1] = static_cast<char>(c);
      }
      n += 2;
      i++;
      continue;
    }
    int seq = c < 0x80 ? (needs_escape(c) ? 0 : 1) : utf8_sequence(u + i, len - i);
    if (seq > 0) {
      if (out) memcpy(out + n, s + i, seq);
      n += seq;
      i += seq;
      continue;
    }
    if (out) {
      memcpy(out + n, "\\u00", 4);
      out[n + 4] = hexdigits[c >> 4];
      out[n + 5] = hexdigits[c & 15];
    }
    n += JSON_ESCAPE_WIDTH;
    i++;
  }
  return n;
}

// The members of a JSON entry in their order; each name is preceded by the
// end of the member before it.
constexpr std::array<std::string_view, 9> json_members = {
    "{\"time\":\"", "\",\"request_id\":\"", "\",\"client\":\"", "\",\"method\":\"", "\",\"host\":\"",
    "\",\"url\":\"",   "\",\"check\":\"",      "\",\"data\":\"",   "\",\"action\":\"",
};
// The values of "action"; the room counts the longer one.
constexpr std::string_view ACTION_BLOCKED = "blocked";
constexpr std::string_view ACTION_DETECTED = "detected";
constexpr std::string_view JSON_END = "\"}\n";

constexpr int json_fixed_length() {
  int n = static_cast<int>(JSON_END.size());
  for (std::string_view m : json_members) n += static_cast<int>(m.size());
  return n;
}
// Everything but the client's text: names, date, address, terminator.
constexpr int LOG_JSON_ROOM =
    json_fixed_length() + LOG_DATE_ROOM + ADDR_TEXT_ROOM + static_cast<int>(ACTION_DETECTED.size()) + 1;

int open_log(const char *path) {
  return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, LOG_FILE_MODE);
}

static_assert(LOG_PRIORITY_ACCESS == (LOG_DAEMON | LOG_INFO));
static_assert(LOG_PRIORITY_ATTACK == (LOG_DAEMON | LOG_WARNING));
static_assert(LOG_PRIORITY_ERROR == (LOG_DAEMON | LOG_ERR));
static_assert(LOG_PRIORITY_DEBUG == (LOG_DAEMON | LOG_DEBUG));

constexpr std::string_view SINK_STDOUT = "stdout";
constexpr std::string_view SINK_SYSLOG = "syslog";
constexpr int SYSLOG_HEADER_ROOM = 64;  // "<PRI>Mmm dd hh:mm:ss brondell[PID]: "

// Connects (again) the datagram socket to the syslog socket; -1 with errno
// when it cannot. Read at every connect, so a test can name its own socket.
int syslog_connect(int fd) {
  const char *env = getenv(LOG_SYSLOG_ENV);
  const char *path = env && *env ? env : LOG_SYSLOG_PATH;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  return connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
}

// The writer's descriptor for its sink; -1 with errno when it cannot be had.
int open_sink(const char *path, log_sink sink) {
  if (sink == log_sink::out) return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (sink == log_sink::file) return open_log(path);
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || syslog_connect(fd) == 0) return fd;
  const int saved = errno;
  close(fd);
  errno = saved;
  return -1;
}

// One message of `len` bytes (its final newline dropped) as one datagram
// behind the syslog header; a refused send reconnects once. Returns len
// when sent, else 0.
int syslog_send(int fd, int priority, const char *data, int len) {
  char header[SYSLOG_HEADER_ROOM];
  const struct tm t = cached_localtime(get_current_time());
  const int n =
      snprintf(header, sizeof header, "<%d>%s %2d %.2d:%.2d:%.2d brondell[%d]: ", priority, months[t.tm_mon],
               t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(getpid()));
  const int body = len > 0 && data[len - 1] == '\n' ? len - 1 : len;
  iovec parts[2] = {{header, static_cast<size_t>(n)}, {const_cast<char *>(data), static_cast<size_t>(body)}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = 2;
  for (int attempt = 0; attempt < 2; attempt++) {
    ssize_t sent;
    do {
      sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent >= 0) return len;
    const bool gone = errno == ECONNREFUSED || errno == ENOTCONN || errno == ENOENT;
    if (attempt > 0 || !gone || syslog_connect(fd) != 0) break;
  }
  return 0;
}

// Writes one entry (or one piece of a long debug entry) where the writer's
// lines go; returns the bytes written.
int sink_write(int fd, log_sink sink, int priority, const char *data, int len) {
  return sink == log_sink::syslog ? syslog_send(fd, priority, data, len) : write_buffer(fd, data, len);
}

// Closes the current file, shifts the generations and starts a new file;
// -1 when the new file cannot be opened.
int rotate_and_reopen(int fd, const char *path) {
  if (fd >= 0) close(fd);
  rotate_log(path);
  return open_log(path);
}

void release_locked(accesslog *log, buffer *b) {
  buffer_unref(b);
  log->pending -= 1;
  // Several loops may wait for room: each freed slot wakes one of them.
  pthread_cond_signal(&log->notfull);
  if (log->pending == 0) pthread_cond_broadcast(&log->drained);
}

// Gives an entry buffer back to the pool and wakes a producer waiting for
// room (or accesslog_close waiting for the last entry).
void release_entry(accesslog *log, buffer *b) {
  pthread_mutex_lock(&log->lock);
  release_locked(log, b);
  pthread_mutex_unlock(&log->lock);
}

// Takes an entry buffer, waiting while LOG_MAX_PENDING are in flight.
buffer *take_entry(accesslog *log) {
  pthread_mutex_lock(&log->lock);
  while (log->pending >= LOG_MAX_PENDING) pthread_cond_wait(&log->notfull, &log->lock);
  log->pending += 1;
  buffer *b = buffer_alloc(&log->bufpool);
  pthread_mutex_unlock(&log->lock);
  return b;
}

// Queues a formatted entry. One formatted while another loop closed the
// writer is dropped: behind the close marker it would never be written.
void submit_entry(accesslog *log, buffer *b) {
  pthread_mutex_lock(&log->lock);
  if (log->closing.load(std::memory_order_relaxed))
    release_locked(log, b);
  else
    queue_add(&log->entries, b);
  pthread_mutex_unlock(&log->lock);
}

void make_room(accesslog *log, buffer *b, int room) {
  if (b->capacity >= room) return;
  // Growing gives the pool block back, and the pool is shared with the log thread.
  pthread_mutex_lock(&log->lock);
  buffer_grow(b, room);
  pthread_mutex_unlock(&log->lock);
}

// ---- Debug entries: masking of secrets in dumped heads ----

constexpr std::array<std::string_view, 4> secret_headers = {"Authorization", "Proxy-Authorization", "Cookie",
                                                            "Set-Cookie"};
constexpr char MASK_TEXT[] = "***";

bool is_secret_header(const char *name, int len) {
  for (std::string_view h : secret_headers)
    if (static_cast<int>(h.size()) == len && strncasecmp(name, h.data(), len) == 0) return true;
  return false;
}

// Collects one debug entry in a local area and writes it in as few calls as
// possible, so the attack writer's entries do not land inside it.
struct debug_out {
  int fd;
  log_sink sink;
  int priority;
  int written;
  int used;
  char area[DEBUG_OUT_ROOM];

  void flush() {
    written += sink_write(fd, sink, priority, area, used);
    used = 0;
  }
  void reserve(int n) {
    if (used + n > DEBUG_OUT_ROOM) flush();
  }
  void text(const char *s, int len) {
    while (len > 0) {
      reserve(1);
      int n = len < DEBUG_OUT_ROOM - used ? len : DEBUG_OUT_ROOM - used;
      memcpy(area + used, s, n);
      used += n;
      s += n;
      len -= n;
    }
  }
  void escaped(const char *s, int len) {
    for (int i = 0; i < len; i++) {
      reserve(ESCAPE_WIDTH);
      used = static_cast<int>(put_escaped(area + used, s + i, 1) - area);
    }
  }
};

int skip_blanks(const char *data, int from, int end) {
  while (from < end && (data[from] == ' ' || data[from] == '\t')) from++;
  return from;
}

// Writes the data with the values of secret headers replaced by MASK_TEXT.
// Only the head is looked at: masking ends at the first empty line. A folded
// continuation line of a masked header is masked too.
void put_masked(debug_out &out, const char *data, int len) {
  bool in_head = true;
  bool masking = false;
  int pos = 0;
  while (pos < len) {
    const char *lf = static_cast<const char *>(memchr(data + pos, '\n', len - pos));
    int end = lf ? static_cast<int>(lf - data) : len;  // the line is [pos, end)
    int content_end = (end > pos && data[end - 1] == '\r') ? end - 1 : end;
    int value_start = -1;
    if (in_head) {
      if (content_end == pos) {
        in_head = false;
      } else if (data[pos] == ' ' || data[pos] == '\t') {
        if (masking) value_start = skip_blanks(data, pos, content_end);
      } else {
        const char *colon = static_cast<const char *>(memchr(data + pos, ':', content_end - pos));
        int name_end = colon ? static_cast<int>(colon - data) : content_end;
        // Blanks before the colon are no part of the name to a lenient
        // reader, and the value is just as secret to it.
        int name_len = name_end - pos;
        while (name_len > 0 && (data[pos + name_len - 1] == ' ' || data[pos + name_len - 1] == '\t'))
          name_len--;
        masking = colon && is_secret_header(data + pos, name_len);
        if (masking) value_start = skip_blanks(data, name_end + 1, content_end);
      }
    }
    int next = lf ? end + 1 : len;
    if (value_start >= 0) {
      out.escaped(data + pos, value_start - pos);
      out.text(MASK_TEXT, sizeof MASK_TEXT - 1);
      out.escaped(data + content_end, next - content_end);
    } else {
      out.escaped(data + pos, next - pos);
    }
    pos = next;
  }
}

}  // namespace

// ---- Shared helpers ----

std::atomic<bool> log_debug{false};

// A compare-and-swap loop, so that two flips landing on two threads at once
// both count.
void log_toggle_debug() {
  bool was = log_debug.load(std::memory_order_relaxed);
  while (!log_debug.compare_exchange_weak(was, !was, std::memory_order_relaxed)) {
  }
}

int write_buffer(int fd, const char *data, int len) {
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<int>(n);
  }
  return done;
}

log_sink log_sink_of(const char *path) {
  if (path == nullptr) return log_sink::file;
  if (path == SINK_STDOUT) return log_sink::out;
  return path == SINK_SYSLOG ? log_sink::syslog : log_sink::file;
}

int getfilesize(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return 0;
  return static_cast<int>(st.st_size);
}

void rotate_log(const char *path) {
  char older[PATH_MAX + 3];
  char old[PATH_MAX + 3];
  snprintf(old, sizeof old, "%s.1", path);
  snprintf(older, sizeof older, "%s.2", path);
  struct stat st;
  if (stat(old, &st) == 0) rename(old, older);
  if (stat(path, &st) == 0) rename(path, old);
}

namespace {

// Local time of `now` from the hour cache: the one conversion per local hour
// supplies the date, the hour and the offset; minutes and seconds are the
// seconds elapsed since the hour began.
struct tm cached_localtime(int now) {
  if (!lasthour_set || now < lasthour || now >= lasthour + SECONDS_PER_HOUR) {
    time_t t = now;
    struct tm local;
    localtime_r(&t, &local);
    lasthour = now - local.tm_min * 60 - local.tm_sec;
    lasthour_set = true;
    lastdate = local;
  }
  struct tm t = lastdate;
  int elapsed = now - lasthour;
  t.tm_min = elapsed / 60;
  t.tm_sec = elapsed % 60;
  return t;
}

}  // namespace

int printDate_at(char *buf, int now) {
  struct tm t = cached_localtime(now);
  return snprintf(buf, LOG_DATE_ROOM, "%s %s %.2d %.2d:%.2d:%.2d %.4d - ", daysofweek[t.tm_wday],
                  months[t.tm_mon], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
}

int printIsoDate_at(char *buf, int now) {
  constexpr long SECONDS_PER_MINUTE = 60;
  struct tm t = cached_localtime(now);
  long offset = t.tm_gmtoff / SECONDS_PER_MINUTE;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return snprintf(buf, LOG_DATE_ROOM, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d%c%.2ld:%.2ld", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / SECONDS_PER_MINUTE,
                  offset % SECONDS_PER_MINUTE);
}

int printDate(char *buf) { return printDate_at(buf, get_current_time()); }

const char *ip_to_string(const sockaddr_in6 *addr) {
  addrtext[0] = 0;
  if (!addr) return addrtext;
  if (addr->sin6_family == AF_INET6) {
    inet_ntop(AF_INET6, &addr->sin6_addr, addrtext, sizeof addrtext);
  } else {
    const auto *a =
        reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(addr)->sin_addr);
    snprintf(addrtext, sizeof addrtext, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
  }
  return addrtext;
}

// ---- errorlog ----

void errorlog_init(errorlog *log, const char *path, const log_settings &settings) {
  set_current_time();
  log->fd = 0;
  log->filesize = 0;
  log->path = path;
  log->settings = settings;
  log->sink = log_sink_of(path);
  log->fd = open_sink(path, log->sink);
  if (log->fd < 0) {
    fprintf(stderr, "brondell ERROR: Cannot open attacklog file %s, %s\n", path, strerror(errno));
    exit(1);
  }
  log->filesize = log->sink == log_sink::file ? getfilesize(path) : 0;
  pthread_mutex_init(&log->lock, nullptr);
}

namespace {

// The debug entry proper; the caller holds the writer's lock.
void errorlog_print_locked(errorlog *log, const sockaddr_in6 *addr, const char *data, int len, int priority) {
  if (log->fd == -1) return;

  // An empty file is never rotated: that would only push an older generation out.
  if (log->sink == log_sink::file && log->filesize > 0 &&
      log->filesize + LOG_DEBUG_ROOM + len > log->settings.rotatesize) {
    // Other loops read fd without the lock to skip a silenced writer.
    const int fd = rotate_and_reopen(log->fd, log->path);
    std::atomic_ref<int>(log->fd).store(fd < 0 ? -1 : fd, std::memory_order_relaxed);
    log->filesize = 0;
    if (fd < 0) return;
  }
  // One per thread: too big for a comfortable stack frame, and a thread's
  // entry is done before that thread formats the next.
  thread_local debug_out out;
  out.fd = log->fd;
  out.sink = log->sink;
  out.priority = priority;
  out.written = 0;
  out.used = printDate(out.area);
  if (addr) out.used += snprintf(out.area + out.used, ADDR_TEXT_ROOM, "{AttackIP}:%s\n", ip_to_string(addr));
  put_masked(out, data, len);
  out.text("\n", 1);
  out.flush();
  log->filesize += out.written;
}

}  // namespace

namespace {

void errorlog_emit(errorlog *log, const sockaddr_in6 *addr, const char *data, int len, int priority) {
  // A writer whose reopen failed stays silent (and renames nothing) until restart.
  if (!log || !data || std::atomic_ref<int>(log->fd).load(std::memory_order_relaxed) == -1) return;
  if (len < 0) len = 0;
  pthread_mutex_lock(&log->lock);
  errorlog_print_locked(log, addr, data, len, priority);
  pthread_mutex_unlock(&log->lock);
}

}  // namespace

void errorlog_print(errorlog *log, const sockaddr_in6 *addr, const char *data, int len) {
  errorlog_emit(log, addr, data, len, LOG_PRIORITY_DEBUG);
}

void errorlog_printf(errorlog *log, const sockaddr_in6 *addr, const char *format, ...) {
  if (!log || !format || std::atomic_ref<int>(log->fd).load(std::memory_order_relaxed) == -1) return;
  char message[LOG_MESSAGE_MAX + 1];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(message, sizeof message, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (n > LOG_MESSAGE_MAX) n = LOG_MESSAGE_MAX;
  errorlog_emit(log, addr, message, n, LOG_PRIORITY_ERROR);
}

void errorlog_close(errorlog *log) {
  if (!log) return;
  pthread_mutex_lock(&log->lock);
  if (log->fd >= 0) close(log->fd);
  std::atomic_ref<int>(log->fd).store(-1, std::memory_order_relaxed);
  pthread_mutex_unlock(&log->lock);
}

// ---- accesslog ----

namespace {

// `what` names the log in the open failure's message.
void open_writer(accesslog *log, const char *path, const log_settings &settings, const char *what,
                 int priority) {
  set_current_time();
  memset(static_cast<void *>(log), 0, sizeof *log);
  log->path = path;
  log->settings = settings;
  queue_init(&log->entries, LOG_QUEUE_SLOTS);
  bufferpool_init(&log->bufpool, LOG_ENTRY_BLOCK, LOG_POOL_KEEP);
  log->sink = log_sink_of(path);
  log->priority = priority;
  log->fd = open_sink(path, log->sink);
  if (log->fd < 0) {
    fprintf(stderr, "Brondell ERROR: Cannot open %s file %s, %s\n", what, path, strerror(errno));
    exit(1);
  }
  log->filesize = log->sink == log_sink::file ? getfilesize(path) : 0;
  log->pending = 0;
  pthread_mutex_init(&log->lock, nullptr);
  pthread_cond_init(&log->notfull, nullptr);
  pthread_cond_init(&log->drained, nullptr);
}

void start_writer(accesslog *log) {
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int result = pthread_create(&thread, &attr, log_thread, log);
  pthread_attr_destroy(&attr);
  BR_ASSERT(result == 0);
}

}  // namespace

void accesslog_open(accesslog *log, const char *path, const log_settings &settings) {
  open_writer(log, path, settings, "attacklog", LOG_PRIORITY_ATTACK);
}

void accesslog_init(accesslog *log, const char *path, const log_settings &settings) {
  accesslog_open(log, path, settings);
  start_writer(log);
}

void requestlog_open(accesslog *log, const char *path, const log_settings &settings) {
  open_writer(log, path, settings, "accesslog", LOG_PRIORITY_ACCESS);
}

void requestlog_init(accesslog *log, const char *path, const log_settings &settings) {
  requestlog_open(log, path, settings);
  start_writer(log);
}

namespace {

// The texts of one attack entry; a length is 0 when its text is absent.
struct attack_parts {
  std::string_view kind;
  std::string_view method;
  std::string_view host;
  std::string_view url;
  std::string_view attack;
  const sockaddr_in6 *client;
  std::string_view request_id;
  log_action action;
};

std::string_view request_text(const char *p, int len) {
  return p && len > 0 ? std::string_view(p, static_cast<size_t>(len)) : std::string_view();
}

int sv_len(std::string_view s) { return static_cast<int>(s.size()); }

// Room the three-line entry needs: escaping can lengthen the client's text.
int text_entry_room(const attack_parts &a) {
  return sv_len(a.kind) + escaped_length(a.host.data(), sv_len(a.host)) +
         escaped_length(a.url.data(), sv_len(a.url)) + escaped_length(a.attack.data(), sv_len(a.attack)) +
         LOG_ENTRY_ROOM;
}

// Writes the three-line entry and a NUL; returns its length without the NUL.
int put_text_entry(char *start, const attack_parts &a) {
  char *p = start + printDate(start);
  p = put_text(p, a.kind.data(), sv_len(a.kind));
  p = put_text(p, "http://", 7);
  p = put_escaped(p, a.host.data(), sv_len(a.host));
  p = put_escaped(p, a.url.data(), sv_len(a.url));
  // The address part is never cut: cutting it would lose "{DenyData}:" and
  // with it the three-line shape of the entry.
  if (a.client) p += sprintf(p, "\n{AttackIP}:%s\n{DenyData}:", ip_to_string(a.client));
  p = put_escaped(p, a.attack.data(), sv_len(a.attack));
  *p++ = '\n';
  *p = 0;
  return static_cast<int>(p - start);
}

// The check as programs see it: the kind text without its closing colon.
std::string_view check_label(std::string_view kind) {
  if (!kind.empty() && kind.back() == ':') kind.remove_suffix(1);
  return kind;
}

int json_entry_room(const attack_parts &a) {
  int n = LOG_JSON_ROOM;
  for (std::string_view t : {check_label(a.kind), a.method, a.host, a.url, a.attack, a.request_id})
    n += put_json(nullptr, t.data(), sv_len(t));
  return n;
}

// Writes the one-line JSON entry and a NUL; returns its length without the NUL.
int put_json_entry(char *start, const attack_parts &a) {
  char *p = start;
  auto member = [&p](int index) { p = put_text(p, json_members[index].data(), sv_len(json_members[index])); };
  auto value = [&p](std::string_view t) { p += put_json(p, t.data(), sv_len(t)); };
  member(0);
  p += printIsoDate_at(p, get_current_time());
  member(1);
  value(a.request_id);
  member(2);
  value(ip_to_string(a.client));
  member(3);
  value(a.method);
  member(4);
  value(a.host);
  member(5);
  value(a.url);
  member(6);
  value(check_label(a.kind));
  member(7);
  value(a.attack);
  member(8);
  const std::string_view action = a.action == log_action::detected ? ACTION_DETECTED : ACTION_BLOCKED;
  p = put_text(p, action.data(), sv_len(action));
  p = put_text(p, JSON_END.data(), sv_len(JSON_END));
  *p = 0;
  return static_cast<int>(p - start);
}

}  // namespace

void attacklog_printf(accesslog *log, const http_request *request, const sockaddr_in6 *clientaddr,
                      const char *kind, log_action action, std::string_view request_id) {
  if (!log || !request || !kind || log->closing.load(std::memory_order_relaxed) ||
      std::atomic_ref<int>(log->fd).load(std::memory_order_relaxed) == -1)
    return;
  const attack_parts parts = {kind,
                              request_text(request->method, request->method_len),
                              request_text(request->host, request->host_len),
                              request_text(request->url, request->url_len),
                              request_text(request->attack, request->attack_len),
                              clientaddr,
                              request_id,
                              action};

  buffer *b = take_entry(log);

  // The bound is on the client's text as it came, the same in both layouts,
  // so the filters can cut a long text to fit before it is escaped. The id
  // is left out of it: our own text, never over REQUESTLOG_ID_MAX, and the
  // filters' cut does not know it.
  int reserve =
      sv_len(parts.kind) + sv_len(parts.host) + sv_len(parts.url) + sv_len(parts.attack) + LOG_ENTRY_ROOM;
  if (reserve > LOG_ENTRY_MAX) {
    release_entry(log, b);
    return;
  }
  const bool json = log->settings.format == log_format::json;
  int room = json ? json_entry_room(parts) : text_entry_room(parts);
  make_room(log, b, room);
  b->size = json ? put_json_entry(b->buf, parts) : put_text_entry(b->buf, parts);
  submit_entry(log, b);
}

namespace {

constexpr std::string_view ABSENT = "-";
constexpr int CLF_DATE_ROOM = 32;    // "[21/Dec/2026:03:30:05 +0100] "
constexpr int CLF_NUMBER_ROOM = 24;  // one 64-bit number and its blank
constexpr int CLF_FIXED_ROOM = 64;   // " - - ", quotes, blanks, " HTTP/1.x", newline, NUL
constexpr int CLF_BACKEND_ROOM = 64;

bool needs_clf_escape(unsigned char c) { return needs_escape(c) || c == '"'; }

std::string_view cut(std::string_view s, int max) {
  return sv_len(s) > max ? s.substr(0, static_cast<size_t>(max)) : s;
}

int clf_escaped_length(std::string_view s) {
  int n = sv_len(s);
  for (char c : s)
    if (needs_clf_escape(static_cast<unsigned char>(c))) n += ESCAPE_WIDTH - 1;
  return n;
}

// Quoted-field text: control bytes and the double quote as \xHH.
char *put_clf(char *out, std::string_view s) {
  if (s.empty()) return put_text(out, ABSENT.data(), sv_len(ABSENT));
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (needs_clf_escape(c)) {
      *out++ = '\\';
      *out++ = 'x';
      *out++ = hexdigits[c >> 4];
      *out++ = hexdigits[c & 15];
    } else {
      *out++ = ch;
    }
  }
  return out;
}

int put_clf_date(char *out, int now) {
  constexpr long SECONDS_PER_MINUTE = 60;
  struct tm t = cached_localtime(now);
  long offset = t.tm_gmtoff / SECONDS_PER_MINUTE;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return snprintf(out, CLF_DATE_ROOM, "[%.2d/%s/%.4d:%.2d:%.2d:%.2d %c%.2ld%.2ld] ", t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, sign,
                  offset / SECONDS_PER_MINUTE, offset % SECONDS_PER_MINUTE);
}

}  // namespace

int requestlog_room(const requestlog_entry &e) {
  return CLF_DATE_ROOM + ADDR_TEXT_ROOM + CLF_BACKEND_ROOM + 3 * CLF_NUMBER_ROOM + CLF_FIXED_ROOM +
         clf_escaped_length(e.method) + clf_escaped_length(cut(e.url, REQUESTLOG_URL_MAX)) +
         clf_escaped_length(cut(e.referer, REQUESTLOG_HEADER_MAX)) +
         clf_escaped_length(cut(e.user_agent, REQUESTLOG_HEADER_MAX)) +
         clf_escaped_length(cut(e.request_id, REQUESTLOG_ID_MAX)) + 1;
}

int requestlog_format(char *start, const requestlog_entry &e) {
  char *p = start;
  const char *client = ip_to_string(e.client);
  p = put_text(p, client, static_cast<int>(strlen(client)));
  p = put_text(p, " - - ", 5);
  p += put_clf_date(p, e.now);
  *p++ = '"';
  if (e.method.empty() && e.url.empty()) {
    p = put_text(p, ABSENT.data(), sv_len(ABSENT));
  } else {
    p = put_clf(p, e.method);
    *p++ = ' ';
    p = put_clf(p, cut(e.url, REQUESTLOG_URL_MAX));
    p = put_text(p, e.http11 ? " HTTP/1.1" : " HTTP/1.0", 9);
  }
  p += sprintf(p, "\" %d ", e.status);
  if (e.bytes > 0)
    p += sprintf(p, "%lld", static_cast<long long>(e.bytes));
  else
    p = put_text(p, ABSENT.data(), sv_len(ABSENT));
  p = put_text(p, " \"", 2);
  p = put_clf(p, cut(e.referer, REQUESTLOG_HEADER_MAX));
  p = put_text(p, "\" \"", 3);
  p = put_clf(p, cut(e.user_agent, REQUESTLOG_HEADER_MAX));
  p = put_text(p, "\" ", 2);
  // Our own text, but bounded all the same.
  const std::string_view backend = e.backend.empty() ? ABSENT : cut(e.backend, CLF_BACKEND_ROOM - 1);
  p = put_text(p, backend.data(), sv_len(backend));
  p += sprintf(p, " %lld ", static_cast<long long>(e.ms < 0 ? 0 : e.ms));
  p = put_clf(p, cut(e.request_id, REQUESTLOG_ID_MAX));
  *p++ = '\n';
  *p = 0;
  return static_cast<int>(p - start);
}

void requestlog_printf(accesslog *log, const requestlog_entry &e) {
  if (!log || log->closing.load(std::memory_order_relaxed) || std::atomic_ref<int>(log->fd).load(std::memory_order_relaxed) == -1) return;
  buffer *b = take_entry(log);
  make_room(log, b, requestlog_room(e));
  b->size = requestlog_format(b->buf, e);
  submit_entry(log, b);
}

bool accesslog_write_next(accesslog *log) {
  buffer *b = static_cast<buffer *>(queue_remove_wait(&log->entries));
  // Only the close marker is empty, and closing was set before it was queued.
  if (b->size == 0) {
    if (log->fd >= 0) close(log->fd);
    std::atomic_ref<int>(log->fd).store(-1, std::memory_order_relaxed);
    release_entry(log, b);
    return false;
  }
  if (log->sink == log_sink::file && log->filesize > 0 && log->filesize + b->size > log->settings.rotatesize) {
    // The event loop reads fd to stop queueing once a reopen has failed.
    int fd = rotate_and_reopen(log->fd, log->path);
    std::atomic_ref<int>(log->fd).store(fd < 0 ? -1 : fd, std::memory_order_relaxed);
    log->filesize = 0;
  }
  if (log->fd >= 0) log->filesize += sink_write(log->fd, log->sink, log->priority, b->buf, b->size);
  release_entry(log, b);
  return true;
}

void *log_thread(void *arg) {
  // SIGPIPE is not for us, and the control signals belong to the event loop,
  // whose wait they interrupt.
  sigset_t set;
  sigfillset(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto *log = static_cast<accesslog *>(arg);
  while (accesslog_write_next(log)) {
  }
  return nullptr;
}

void accesslog_close(accesslog *log) {
  if (!log) return;
  pthread_mutex_lock(&log->lock);
  if (log->closing.load(std::memory_order_relaxed)) {
    pthread_mutex_unlock(&log->lock);
    return;
  }
  log->pending += 1;
  buffer *marker = buffer_alloc(&log->bufpool);
  marker->size = 0;
  log->closing.store(true, std::memory_order_relaxed);
  queue_add(&log->entries, marker);
  pthread_mutex_unlock(&log->lock);

  // Entries queued before the marker are still written; the wait ends when
  // the thread has given back the marker, or after CLOSE_WAIT_SECONDS.
  struct timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += CLOSE_WAIT_SECONDS;
  pthread_mutex_lock(&log->lock);
  while (log->pending > 0)
    if (pthread_cond_timedwait(&log->drained, &log->lock, &deadline) == ETIMEDOUT) break;
  pthread_mutex_unlock(&log->lock);
}
