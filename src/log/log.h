#pragma once
// The attack log: one file, two writers with a descriptor each.
//
// accesslog records blocked requests. attacklog_printf formats an entry on the
// calling loop's thread into a pooled buffer and queues it; log_thread writes
// the queue to the file, so a slow disk only stalls the loops once
// LOG_MAX_PENDING entries are waiting. Every loop may call it at once: an
// entry is one buffer and one write, so entries never interleave, and the
// log thread alone rotates, between two entries.
//
// errorlog records debug lines, written at once on the calling thread under
// the writer's lock, which also covers its rotation.
//
// The attack entries have one of two layouts (log_settings.format): three
// lines for people, or one JSON object per line for programs, with the
// members time, request_id (the id the request carries to the backend; ""
// when none is given), client, method, host, url, check and data. Debug lines are
// always text.
//
// Every byte of request-derived text below 0x20 (and 0x7F) is written as \xHH
// (in JSON as \u00HH, as is every byte outside well-formed UTF-8), so a
// client cannot forge log lines; in debug dumps of message heads the
// values of Authorization, Proxy-Authorization, Cookie and Set-Cookie are
// masked. A null writer makes every call a no-op.
//
// A log's path names a file, or one of two words (see log_sink): stdout and
// syslog, for containers and journald.

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "base/buffer.h"
#include "base/queue.h"

struct http_request;

// The debug switch: whether the debug lines are written at all. Off at
// start; flipped at run time by a signal handler and read by every thread,
// so it is a lock-free atomic, safe to touch from a handler.
extern std::atomic<bool> log_debug;
static_assert(std::atomic<bool>::is_always_lock_free);

inline bool log_debug_on() { return log_debug.load(std::memory_order_relaxed); }
// Async-signal-safe; meant for the signal handler.
void log_toggle_debug();

// Addresses are the 28-byte socket address storage (an IPv4 or IPv6 address,
// family first) passed as sockaddr_in6; null means no address.

inline constexpr int LOG_MAX_PENDING = 512;  // producer blocks at this many entries in flight
inline constexpr int LOG_QUEUE_SLOTS = LOG_MAX_PENDING + 1;
inline constexpr int LOG_ENTRY_BLOCK = 512;  // block size of the entry pool
inline constexpr int LOG_POOL_KEEP = 341;    // entry blocks kept for reuse
inline constexpr int LOG_ENTRY_MAX = 4096;   // an entry reserving more is dropped
inline constexpr int LOG_ENTRY_ROOM = 136;   // date, "http://", address part, newline, NUL
inline constexpr int LOG_MESSAGE_MAX = 255;  // errorlog_printf cuts longer messages
inline constexpr int LOG_DATE_ROOM = 64;     // room printDate needs
inline constexpr int LOG_DEBUG_ROOM = 56;    // errorlog_print's rotation allowance beyond the data

// Layout of the attack log's entries.
enum class log_format : uint8_t {
  text,  // three lines per refusal, for people
  json,  // one JSON object per line, for programs
};

// Where a writer's lines go, chosen by its path at open. Each sink is one
// descriptor, as a file is; only a file is rotated.
//   stdout  the standard output the process was started with. The
//           descriptor is duplicated at open, so the lines still reach it
//           after start-up points the standard streams at the null device,
//           and after `daemon yes` forks (the child inherits it).
//   syslog  one datagram per entry on the local syslog socket (LOG_SYSLOG_PATH,
//           or the socket LOG_SYSLOG_ENV names), in the form
//           "<PRI>Mmm dd hh:mm:ss brondell[PID]: " and the entry without its
//           final newline; facility daemon, priority that of the writer
//           (LOG_PRIORITY_*). A three-line attack entry is one message with
//           its line breaks. A send the socket refuses (the syslog daemon
//           restarted) reconnects once and sends again.
// A file named like one of the words is given as ./stdout.
enum class log_sink : uint8_t { file, out, syslog };
log_sink log_sink_of(const char *path);
inline constexpr const char *LOG_SYSLOG_PATH = "/dev/log";
inline constexpr const char *LOG_SYSLOG_ENV = "BRONDELL_SYSLOG_SOCKET";
// Syslog priorities (facility daemon included) of the writers' lines.
inline constexpr int LOG_PRIORITY_ACCESS = 3 * 8 + 6;  // daemon.info: access lines
inline constexpr int LOG_PRIORITY_ATTACK = 3 * 8 + 4;  // daemon.warning: attack entries
inline constexpr int LOG_PRIORITY_ERROR = 3 * 8 + 3;   // daemon.err: errorlog_printf lines
inline constexpr int LOG_PRIORITY_DEBUG = 3 * 8 + 7;   // daemon.debug: errorlog_print dumps

// What a writer takes from the configuration, copied into it at init.
struct log_settings {
  int rotatesize;     // bytes; a file an entry would take past this is rotated first
  log_format format;  // attack entries only
};

// Debug writer.
struct errorlog {
  int fd;            // open for appending; -1 after a failed reopen
  const char *path;  // the attacklog path, not owned
  int filesize;      // bytes this writer has counted in the current file
  log_sink sink;
  log_settings settings;
  // Held while an entry is checked for rotation and written: one entry, one
  // file, whole, whichever loop writes it.
  pthread_mutex_t lock;
};

// Attack writer. Entries are owned by `entries` from attacklog_printf until
// the log thread releases them.
struct accesslog {
  int fd;            // open for appending; 0 or less after a failed reopen
  const char *path;  // the attacklog path, not owned
  int filesize;      // bytes this writer has counted in the current file; log thread only
  log_sink sink;
  int priority;  // LOG_PRIORITY_ATTACK or LOG_PRIORITY_ACCESS, for the syslog sink
  log_settings settings;
  // Formatted entries, oldest first; a size-0 entry is the close marker.
  // Added to under `lock`, so that nothing lands behind the marker.
  queue entries;
  bufferpool bufpool;         // storage of the entries; guarded by `lock`
  std::atomic<bool> closing;  // set by accesslog_close under `lock`; nothing is queued afterwards
  int pending;                // entries taken from bufpool and not yet given back; guarded by `lock`
  pthread_mutex_t lock;
  // Signalled on every release: one slot freed, one waiting producer (of
  // any loop) may take it.
  pthread_cond_t notfull;
  pthread_cond_t drained;  // broadcast when pending falls to 0, for accesslog_close
};

// Opens `path` (append, create 0644); on failure prints
// "brondell ERROR: Cannot open attacklog file %s, %s\n" and exits with status 1.
void errorlog_init(errorlog *log, const char *path, const log_settings &settings);
// Formats at most LOG_MESSAGE_MAX characters and hands them to errorlog_print.
void errorlog_printf(errorlog *log, const sockaddr_in6 *addr, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// One debug entry: date prefix, "{AttackIP}:<addr>\n" when addr is given, the
// `len` bytes at data (escaped, secrets masked), a newline.
void errorlog_print(errorlog *log, const sockaddr_in6 *addr, const char *data, int len);
void errorlog_close(errorlog *log);

// accesslog_open plus the detached log thread. On an open failure prints
// "Brondell ERROR: Cannot open attacklog file %s, %s\n" and exits with status 1.
void accesslog_init(accesslog *log, const char *path, const log_settings &settings);
// Everything accesslog_init does except starting the thread (tests drive
// accesslog_write_next themselves).
void accesslog_open(accesslog *log, const char *path, const log_settings &settings);
// Queues one attack entry for the request in the writer's layout: method,
// host, url and attack text are taken from it; clientaddr may be null. In
// JSON, check is the kind text without its closing colon and action says
// whether the request was refused ("blocked") or only logged ("detected",
// filter_mode detect); the text layout is the same for both. request_id
// goes into the JSON entry only: the text entry keeps its three lines.
enum class log_action : uint8_t { blocked, detected };
void attacklog_printf(accesslog *log, const http_request *request, const sockaddr_in6 *clientaddr,
                      const char *kind, log_action action = log_action::blocked, std::string_view request_id = {});
// Writes the entries queued before it, closes the file and ends the thread;
// waits for that at most one second.
void accesslog_close(accesslog *log);

// ---- The access log ----
// A second instance of the attack writer, on the access log's path, carries
// one line per request in the combined log format plus the backend and the
// duration in milliseconds and the request id:
//   CLIENT - - [21/Dec/2026:03:30:05 +0100] "GET /p HTTP/1.1" 200 512 "REF" "UA" 10.0.0.1:80 12 5f0c3a9e1d2b4c67
// Absent texts are written as "-". Control bytes are \xHH as in the attack
// log, and a double quote inside a quoted field is \x22, so every line
// splits on its quotes.

// The longest piece of each client text that is written; the rest is cut,
// so that a line is never dropped for its size.
inline constexpr int REQUESTLOG_URL_MAX = 4096;
inline constexpr int REQUESTLOG_HEADER_MAX = 1024;  // Referer, User-Agent
inline constexpr int REQUESTLOG_ID_MAX = 64;

struct requestlog_entry {
  const sockaddr_in6 *client;  // may be null
  std::string_view method;
  std::string_view url;
  bool http11;
  int status;
  int64_t bytes;  // body bytes sent to the client; 0 is written as "-"
  std::string_view referer;
  std::string_view user_agent;
  std::string_view backend;  // "address:port"; empty for our own replies and cache hits
  int64_t ms;
  int now;  // the second the line is dated with
  std::string_view request_id;  // at most REQUESTLOG_ID_MAX bytes are written
};

// A writer of its own on the access log's path: accesslog_init and
// accesslog_open with "Brondell ERROR: Cannot open accesslog file %s, %s\n"
// on an open failure (status 1). accesslog_close ends it.
// The line layout is fixed: only settings.rotatesize applies.
void requestlog_init(accesslog *log, const char *path, const log_settings &settings);
void requestlog_open(accesslog *log, const char *path, const log_settings &settings);
// Writes the line (with its newline and a NUL) to out, which has at least
// requestlog_room(e) bytes; returns its length without the NUL.
int requestlog_format(char *out, const requestlog_entry &e);
int requestlog_room(const requestlog_entry &e);
// Queues the line on the writer; a null writer does nothing.
void requestlog_printf(accesslog *log, const requestlog_entry &e);

// The log thread: accesslog_write_next until it says stop.
void *log_thread(void *arg);
// One step of the log thread: takes the oldest entry (waiting for one),
// rotates when due, writes it, releases it. Returns false at the close marker,
// after closing the file.
bool accesslog_write_next(accesslog *log);

// Date prefix of the cached clock ("Sun Dec 20 21:05:09 2026 - "); returns its length.
int printDate(char *buf);
// The same for a given time.
int printDate_at(char *buf, int now);
// ISO 8601 local time with the local offset ("2026-12-21T03:30:05+01:00"),
// from the same hour cache; returns its length.
int printIsoDate_at(char *buf, int now);
// Address text in an area of the calling thread, valid until its next call;
// "" for null.
const char *ip_to_string(const sockaddr_in6 *addr);
// Size of the file, 0 when it cannot be learned.
int getfilesize(const char *path);
// path.1 -> path.2, path -> path.1.
void rotate_log(const char *path);
// Writes all bytes, repeating interrupted calls; returns the bytes written.
int write_buffer(int fd, const char *data, int len);
