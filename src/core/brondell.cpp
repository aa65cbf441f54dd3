// Start-up, the main loop and the orderly stop. Everything a connection does
// happens in callbacks run from sockets_checkevents inside the loop below.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "balancer/healthcheck.h"
#include "balancer/loadbalancer.h"
#include "cache/cache.h"
#include "conf/conf.h"
#include "core/clientlimit.h"
#include "core/conn.h"
#include "core/gzipstage.h"
#include "core/loop.h"
#include "gzip/gzipencoder.h"
#include "http/currenttime.h"
#include "http/http.h"
#include "log/log.h"
#include "tls/tls.h"

std::atomic<bool> drain_brondell{false};
std::atomic<bool> stop_brondell{false};

namespace {

constexpr const char *VERSION = BRONDELL_VERSION;
constexpr int LISTEN_BACKLOG = 4096;
constexpr int MS_PER_SECOND = 1000;
constexpr int FULL_TABLE_REPORT = 10;  // seconds between two full-table log lines

// The loops of one configuration and the services they use. Start-up makes
// the first; each reload makes the next from the new configuration, sharing
// every service whose settings did not change, and retires the one before,
// whose loops drain and end. Every loop runs on a thread of its own; the main
// thread watches over them (see supervise).
constexpr int MAX_GENERATIONS = 4;  // at most this many may be alive at once, draining ones included

// A service that generations share while its settings stay the same: made
// from `made_from`, whose strings and arrays it may point into (so that
// configuration stays while the service does), given back when its last
// user goes.
template <class T>
struct shared_service {
  T value;
  const config *made_from;
  int users;
};

struct attack_logs {
  errorlog writer;    // messages and debug lines
  accesslog entries;  // attack entries
};

// One listening address and the sockets the generation's loops accept on.
// The first `adopted` belong to the loops' engines, which close them.
struct listener_set {
  sockaddr_28 addr;
  bool metrics;
  bool tls;  // a tls_listen
  int fds[CONFIG_MAX_WORKERS];
  int count;
  int adopted;
};

struct generation {
  config *cfg;  // its own copy (see config_in_use)
  int n;
  loop *loops[CONFIG_MAX_WORKERS];
  pthread_t threads[CONFIG_MAX_WORKERS];
  int threads_started;
  std::atomic<int> ended{0};  // loops whose thread has ended
  bool retired;               // a later generation took over
  listener_set listeners[CONFIG_MAX_LISTEN + 1];
  int num_listeners;
  gzip_client gzip_clients[CONFIG_MAX_WORKERS];
  healthcheck health;
  bool health_on;
  shared_service<attack_logs> *logs;
  shared_service<accesslog> *requestlog;
  shared_service<cache> *store;  // the reply cache
  shared_service<gzipmodule> *gzip;
  shared_service<dns_resolver> *resolver;
  shared_service<loadbalancer> *balancer;
  shared_service<clientlimit> *limit;  // client_maxconn's table
  // The TLS contexts, made anew by every generation so that a reload takes
  // changed certificates; null without tls_listen.
  tls_server *tls;
};

generation *generations[MAX_GENERATIONS];  // the live ones, the newest last
int num_generations = 0;
// Every live loop, for the signal handlers, which run on the main thread:
// slots change only there, with signals blocked.
std::atomic<loop *> live_loops[MAX_GENERATIONS * CONFIG_MAX_WORKERS];
// An eventfd the main thread sleeps on: a loop's end, a signal, a reload.
int supervisor_fd = -1;
std::atomic<bool> reload_brondell{false};
std::atomic<bool> debug_toggled{false};
const char *config_path = nullptr;
// The descriptors the process keeps for itself, as start-up found them:
// every later generation's client budget is sized from the same figure.
int budget_own_fds = 0;

void brondell_reload(int signal);

// On standard output: asked for with -h, or after a command line that is none
// of the forms below (status 1).
[[noreturn]] void usage(int status) {
  std::printf("brondell: Version %s\n", VERSION);
  std::printf("Usage: brondell <path/to/brondell.conf>\n");
  std::printf("       brondell -t <path/to/brondell.conf>   check the configuration, start nothing\n");
  std::printf("       brondell --version | -h | --help\n");
  std::printf("       This program should not be directly invoked by the\n");
  std::printf("       end user.  Instead, use the script brondell.sh to\n");
  std::printf("       start and stop the brondell server.\n");
  std::exit(status);
}

constexpr const char *CHECK_OPTION = "-t";

// Whether the ids the server runs with after the privilege drop get `want`
// (a mix of R_OK, W_OK and X_OK) on the file st describes. Only root changes
// ids, and then to Config.uid and its one group; anyone else keeps their own,
// supplementary groups included, which the kernel checks for us.
bool server_may(const char *path, const struct stat &st, int want) {
  if (geteuid() != 0) return faccessat(AT_FDCWD, path, want, AT_EACCESS) == 0;
  if (Config.uid == 0) return true;
  const mode_t owner =
      (want & R_OK ? S_IRUSR : 0) | (want & W_OK ? S_IWUSR : 0) | (want & X_OK ? S_IXUSR : 0);
  // The owner bits alone decide for the owner, the group bits for the group.
  const mode_t bits = st.st_uid == Config.uid ? owner : st.st_gid == Config.gid ? owner >> 3 : owner >> 6;
  return (st.st_mode & bits) == bits;
}

uid_t server_uid() { return geteuid() == 0 ? Config.uid : geteuid(); }

void drop_privileges();

// A log the server opens, and rotates by renaming, after the privilege drop;
// `opener` begins the message start-up prints when the open fails.
struct server_log {
  const char *name;
  const char *path;
  const char *opener;
};

// The log's directory must let the server's user reach it and create files
// in it, and a log already there must be writable. 0 or -1 after the message.
int check_log_directory(const server_log &log) {
  const std::string path = log.path;
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const unsigned long uid = server_uid();
  struct stat st;
  // Every directory on the way must be searchable.
  for (size_t end = dir[0] == '/' ? 1 : 0; end != std::string::npos;) {
    end = dir.find('/', end + 1);
    const std::string part = end == std::string::npos ? dir : dir.substr(0, end);
    if (stat(part.c_str(), &st) != 0) {
      std::fprintf(stderr, "Config ERROR: %s directory %s cannot be used, %s\n", log.name, dir.c_str(),
                   std::strerror(errno));
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "Config ERROR: %s directory %s is not a directory\n", log.name, part.c_str());
      return -1;
    }
    const bool last = end == std::string::npos;
    if (!server_may(part.c_str(), st, last ? W_OK | X_OK : X_OK)) {
      std::fprintf(stderr, "Config ERROR: %s directory %s is not %s by user %lu\n", log.name, part.c_str(),
                   last ? "writable" : "searchable", uid);
      return -1;
    }
  }
  if (stat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || !server_may(path.c_str(), st, W_OK))) {
    std::fprintf(stderr, "Config ERROR: %s file %s is not writable by user %lu\n", log.name, path.c_str(),
                 uid);
    return -1;
  }
  return 0;
}

// The exit status of child, or -1 when it cannot be had (killed by a signal,
// or reaped already because SIGCHLD is ignored).
int wait_status(pid_t child) {
  int status = 0;
  pid_t rc;
  do rc = waitpid(child, &status, 0);
  while (rc < 0 && errno == EINTR);
  return rc == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr mode_t PROBE_FILE_MODE = 0600;  // the probe's own file lives for a moment only

// Opens path for appending as the log writer will, creating it if need be;
// a file the probe created is removed again. 0, or the open's errno.
int probe_log_open(const char *path) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, PROBE_FILE_MODE);
  if (fd >= 0) {
    close(fd);
    unlink(path);
    return 0;
  }
  if (errno != EEXIST) return errno;
  fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// Whether the server can open its logs: the permission walk, then a real open
// in a child that has dropped to the server's user as start-up will, since
// only the kernel knows every reason an open fails (read-only or special file
// systems, access control lists). Both print start-up's own messages; 0 or -1.
int check_logs() {
  // stdout and syslog are no files: the writers' own open is their check.
  auto file_of = [](const char *path) {
    return path && log_sink_of(path) == log_sink::file ? path : nullptr;
  };
  const server_log logs[] = {{"attacklog", file_of(Config.attacklog), "brondell"},
                             {"accesslog", file_of(Config.requestlog), "Brondell"}};
  if (logs[0].path == nullptr && logs[1].path == nullptr) return 0;
  for (const server_log &log : logs)
    if (log.path != nullptr && check_log_directory(log) != 0) return -1;
  std::fflush(nullptr);  // the child must not write our buffered output again
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "ERROR: cannot check the log files, %s\n", std::strerror(errno));
    return -1;
  }
  if (child == 0) {
    drop_privileges();
    for (const server_log &log : logs) {
      if (log.path == nullptr) continue;
      const int err = probe_log_open(log.path);
      if (err == 0) continue;
      std::fprintf(stderr, "%s ERROR: Cannot open %s file %s, %s\n", log.opener, log.name, log.path,
                   std::strerror(err));
      _exit(1);
    }
    _exit(0);
  }
  return wait_status(child) == 0 ? 0 : -1;
}

// Reads the configuration as start-up does and starts nothing.
[[noreturn]] void check_config(const char *path) {
  set_current_time();
  if (config_init(path) != 0 || check_logs() != 0) std::exit(1);
  std::printf("configuration %s is ok\n", path);
  std::exit(0);
}

// The pid file's descriptor stays open for the whole run: its lock tells a
// second start that this instance runs. -1 when the file could not be opened
// (a pid file that cannot be written is no reason not to serve).
int pidfile_fd = -1;
pid_t pidfile_writer = 0;  // the process that wrote its pid there

constexpr size_t PID_TEXT_ROOM = 32;

// Another instance holds the lock: its pid is reported and nothing is changed.
[[noreturn]] void report_locked_pidfile() {
  char text[PID_TEXT_ROOM] = {};
  [[maybe_unused]] ssize_t n = pread(pidfile_fd, text, sizeof text - 1, 0);
  const int pid = std::atoi(text);
  if (pid > 0)
    std::fprintf(stderr, "ERROR: brondell is already running (pid %d), pid file %s is locked\n", pid,
                 Config.pidfile);
  else
    std::fprintf(stderr, "ERROR: brondell is already running, pid file %s is locked\n", Config.pidfile);
  std::exit(1);
}

// Opens and locks the pid file before anything is forked or bound; exits with
// 1 when a running instance holds it. The lock passes to a daemon's child
// with the descriptor. The file is written only once the pid is known.
void lock_pidfile() {
  pidfile_fd = open(Config.pidfile, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (pidfile_fd < 0) return;
  if (flock(pidfile_fd, LOCK_EX | LOCK_NB) == 0) return;
  if (errno == EWOULDBLOCK) report_locked_pidfile();
  close(pidfile_fd);  // a file system without locks: serve as before
  pidfile_fd = -1;
}

// The process that wrote the pid file removes it however it ends, a failed
// start-up included; a daemon's parent leaves it to the child.
void remove_pidfile() {
  if (getpid() == pidfile_writer) unlink(Config.pidfile);
}

void write_pidfile() {
  if (pidfile_fd < 0) return;
  char text[PID_TEXT_ROOM];
  const int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(pidfile_fd, 0) != 0 || pwrite(pidfile_fd, text, static_cast<size_t>(len), 0) != len) return;
  pidfile_writer = getpid();
  std::atexit(remove_pidfile);
  [[maybe_unused]] int rc = fchown(pidfile_fd, Config.uid, Config.gid);
}

// A daemon's parent stays until its child has started up, and exits with the
// child's status: 0 once the child serves, else the status it exited with.
// The child writes one byte to the pipe when it serves; a child that fails
// exits without, and the parent reads its status from waitpid.
int daemon_ready_fd = -1;  // the child's end of the pipe

constexpr int DAEMON_START_FAILED = 1;  // the child vanished without a status

void daemonize() {
  int ready[2];
  // Without a pipe the parent cannot wait and ends at once, as it used to.
  const bool wait = pipe2(ready, O_CLOEXEC) == 0;
  const pid_t pid = fork();
  if (pid < 0) {
    // A failed fork leaves the single process to carry on by itself.
    if (wait) {
      close(ready[0]);
      close(ready[1]);
    }
    return;
  }
  if (pid == 0) {
    if (wait) {
      close(ready[0]);
      daemon_ready_fd = ready[1];
    }
    return;
  }
  if (!wait) _exit(0);
  close(ready[1]);
  char byte = 0;
  ssize_t n;
  do n = read(ready[0], &byte, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) _exit(0);
  const int status = wait_status(pid);
  _exit(status >= 0 ? status : DAEMON_START_FAILED);
}

// The daemon's parent may go: the child serves.
void report_started() {
  if (daemon_ready_fd < 0) return;
  const char byte = 0;
  [[maybe_unused]] ssize_t n = write(daemon_ready_fd, &byte, 1);
  close(daemon_ready_fd);
  daemon_ready_fd = -1;
}

void install_signals() {
  std::signal(SIGHUP, brondell_reload);
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, brondell_drain);
  std::signal(SIGINT, brondell_stop);
  std::signal(SIGUSR1, change_enable_debug);
}

void wake_loop(void *engine) { sockets_wake(static_cast<sockets *>(engine)); }


socklen_t addr_len(const sockaddr_28 *addr) {
  return addr->sin6_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// With several loops every loop listens on a socket of its own bound with
// SO_REUSEPORT, and the kernel spreads new connections between them. Such a
// bind also succeeds where another process listens the same way, so a plain
// bind is tried first: an address in use is reported as with one loop.
bool address_free(const sockaddr_28 *addr) {
  const int fd = socket(addr->sin6_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // the real socket will tell
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(addr), addr_len(addr)) == 0;
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Results are ignored: a failed drop leaves the ids as they were. Root's
// supplementary groups are shed first, or the unprivileged process would
// keep them.
void drop_privileges() {
  if (getuid() == 0 && Config.uid != 0) {
    const gid_t gid = Config.gid;
    [[maybe_unused]] int rc = setgroups(1, &gid);
  }
  [[maybe_unused]] int rc = setgid(Config.gid);
  rc = setuid(Config.uid);
}

void detach_stdio() {
  const int fd = open("/dev/null", O_RDWR);
  if (fd < 0) return;
  dup2(fd, 0);
  dup2(fd, 1);
  dup2(fd, 2);
  if (fd > 2) close(fd);
}

// The engine sleeps until its nearest deadline or a hand-back from another
// thread; the only other timer of the loop is the balancer's periodic check
// (with health checks, their rounds on loop 0 instead), so the wait never
// runs past it.
// What a full client table cost since the last report: written at most
// once every FULL_TABLE_REPORT seconds, so a flood cannot flood the log.
struct full_table_report {
  uint64_t reclaimed;
  uint64_t refused;
  int last;
};

void report_full_table(loop *lp, full_table_report *r, int now) {
  const sockets *s = &lp->sockets;
  if (now - r->last < FULL_TABLE_REPORT) return;
  if (s->reclaimed_idle == r->reclaimed && s->refused_full == r->refused) return;
  errorlog_printf(lp->errorlog, nullptr,
                  "Client table full: %llu idle connections closed, %llu clients refused",
                  static_cast<unsigned long long>(s->reclaimed_idle - r->reclaimed),
                  static_cast<unsigned long long>(s->refused_full - r->refused));
  r->reclaimed = s->reclaimed_idle;
  r->refused = s->refused_full;
  r->last = now;
}

// Client connections of a loop's generation, for the drain's log lines: a
// relaxed look at counts the other loops keep.
int open_clients(const loop *lp) {
  int n = 0;
  for (int i = 0; i < lp->num_peers; i++)
    n += std::atomic_ref<int>(lp->peers[i]->sockets.num_clients).load(std::memory_order_relaxed);
  return n;
}

// A generation's drain begins when its first loop sees the request; every
// other loop begins its own in the same way, and the line is written once.
void begin_drain(loop *lp) {
  loop_drain_begin(lp, Config.timeout_drain);
  if (lp != lp->peers[0]) return;
  if (lp->retire.load(std::memory_order_relaxed) && !drain_brondell.load(std::memory_order_relaxed))
    errorlog_printf(lp->errorlog, nullptr, "Reload: the old configuration's loops finish %d connections within %d s",
                    open_clients(lp), Config.timeout_drain);
  else
    errorlog_printf(lp->errorlog, nullptr, "Stopping: no new connections, %d open, waiting at most %d s",
                    open_clients(lp), Config.timeout_drain);
}

// Milliseconds a retiring loop gives what it cut to close the usual way.
constexpr int RETIRE_CUT_MS = 2000;
constexpr int RETIRE_CUT_STEP_MS = 20;

// Whichever loop finds the balancer's round due runs it for all. A loop
// that drains ends once its last client has gone or its deadline passed,
// and sleeps no longer than that. A loop that a reload retires and whose
// drain ran out first cuts what is left, so that it ends with nothing open
// and can be given back; a process that stops needs no such care.
void main_loop(loop *lp) {
  const bool probing = Config.num_webservers > 1 && Config.healthcheck_path == nullptr;
  full_table_report full{0, 0, 0};
  int64_t cut_until = 0;
  while (!stop_brondell.load(std::memory_order_relaxed)) {
    if (!lp->draining &&
        (drain_brondell.load(std::memory_order_relaxed) || lp->retire.load(std::memory_order_relaxed)))
      begin_drain(lp);
    int drain_left = lp->draining ? loop_drain_left_ms(lp) : -1;
    if (drain_left == 0) {
      const bool retiring = lp->retire.load(std::memory_order_relaxed) && !drain_brondell.load(std::memory_order_relaxed);
      if (!retiring || loop_settled(lp)) break;
      if (cut_until == 0) {
        loop_cut_all(lp);
        cut_until = conn_clock_ms() + RETIRE_CUT_MS;
      } else if (conn_clock_ms() > cut_until) {
        break;
      }
      drain_left = RETIRE_CUT_STEP_MS;
    }
    // The nearest of the drain's deadline, the balancer's round and the
    // pool's look; -1 for none.
    int wait = drain_left;
    auto sooner = [&wait](int ms) {
      if (ms >= 0 && (wait < 0 || ms < wait)) wait = ms;
    };
    if (probing && !lp->draining) {
      const int last = lp->loadbalancer->last_check.load(std::memory_order_relaxed);
      const int due = last + LOADBALANCER_CHECK_INTERVAL + 1 - get_current_time();
      sooner(due > 0 ? due * MS_PER_SECOND : 0);
    }
    if (lp->health && !lp->draining) sooner(healthcheck_run(lp->health, get_current_time()));
    sooner(backendpool_due_ms(lp));
    sockets_checkevents(&lp->sockets, wait);
    backendpool_run(lp);
    set_current_time();
    const int now = get_current_time();
    if (probing && !lp->draining) loadbalancer_check_webservers(lp->loadbalancer, &lp->sockets, now);
    report_full_table(lp, &full, now);
    // Buffers that other threads let go of (cached bodies) rejoin the free lists.
    loop_collect_pools(lp);
  }
}

void wake_supervisor() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(supervisor_fd, &one, sizeof one);
}

// Every live loop, and the main thread, must see a flag at once.
void wake_everyone() {
  for (std::atomic<loop *> &slot : live_loops)
    if (loop *lp = slot.load(std::memory_order_acquire)) sockets_wake(&lp->sockets);
  wake_supervisor();
}

}  // namespace

void brondell_stop(int) {
  stop_brondell.store(true, std::memory_order_relaxed);
  wake_everyone();
}

// The first SIGTERM asks every loop to drain; another one stops at once.
void brondell_drain(int signal) {
  if (drain_brondell.exchange(true, std::memory_order_relaxed)) {
    brondell_stop(signal);
    return;
  }
  wake_everyone();
}

// The switch turns at once; the main thread says so in the attack log, so
// that whoever sent the signal can tell when it took effect.
void change_enable_debug(int) {
  log_toggle_debug();
  debug_toggled.store(true, std::memory_order_relaxed);
  wake_supervisor();
}

namespace {

void brondell_reload(int) {
  reload_brondell.store(true, std::memory_order_relaxed);
  wake_supervisor();
}

// ---- generations ----

struct loop_thread_arg {
  generation *g;
  int index;
};
loop_thread_arg thread_args[MAX_GENERATIONS * CONFIG_MAX_WORKERS];

void *loop_thread(void *arg) {
  const loop_thread_arg *a = static_cast<const loop_thread_arg *>(arg);
  generation *g = a->g;
  loop *lp = g->loops[a->index];
  Config = *g->cfg;
  http_init({Config.cache_expires, Config.num_webservers == 0, Config.hostname, Config.enable_sessions != 0});
  loop_adopt_pools(lp);
  if (lp->health) bufferpool_adopt(&lp->health->pool);
  main_loop(lp);
  g->ended.fetch_add(1, std::memory_order_release);
  wake_supervisor();
  return nullptr;
}

// Signals go to the main thread, whose handlers wake the loops.
bool start_loop_thread(generation *g, int index, loop_thread_arg *arg) {
  *arg = loop_thread_arg{g, index};
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const bool ok = pthread_create(&g->threads[index], nullptr, loop_thread, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

bool same_text(const char *a, const char *b) {
  return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

bool same_backends(const config &a, const config &b) {
  if (a.num_webservers != b.num_webservers || !same_text(a.healthcheck_path, b.healthcheck_path) ||
      a.healthcheck_rise != b.healthcheck_rise || a.healthcheck_fall != b.healthcheck_fall)
    return false;
  for (int i = 0; i < a.num_webservers; i++) {
    const webserver &x = a.webservers[i], &y = b.webservers[i];
    if (std::memcmp(&x.addr, &y.addr, sizeof x.addr) != 0 || x.num_hostnames != y.num_hostnames) return false;
    for (int h = 0; h < x.num_hostnames; h++)
      if (!same_text(x.hostnames[h], y.hostnames[h])) return false;
  }
  return true;
}

// The previous generation's service when `same` says its settings are this
// configuration's, else a new one made by `make` (false: it could not be).
template <class T, class Same, class Make>
shared_service<T> *share_or_make(shared_service<T> *old, const config &cfg, Same same, Make make) {
  if (old && same(*old->made_from, cfg)) {
    old->users++;
    return old;
  }
  auto *s = new shared_service<T>{};
  s->made_from = &cfg;
  s->users = 1;
  if (!make(&s->value)) {
    delete s;
    return nullptr;
  }
  return s;
}

// -1 after printing the reason when a listening socket cannot be had.
int bind_listener(const sockaddr_28 *addr, bool reuseport, bool check_free) {
  if (reuseport && check_free && !address_free(addr)) {
    std::fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), std::strerror(errno));
    return -1;
  }
  const int fd = socket(addr->sin6_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", std::strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  // A socket that binds but cannot listen would accept nobody: report it
  // the same way.
  if (bind(fd, reinterpret_cast<const sockaddr *>(addr), addr_len(addr)) != 0 || listen(fd, LISTEN_BACKLOG) != 0) {
    std::fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The process's own listening sockets, by address: every generation's loops
// accept on duplicates of them, so a loop that closes its own (a drain)
// never closes the socket, and a reload finds them whatever the old loops
// are doing. `current` marks those the newest generation listens on.
struct bound_address {
  listener_set set;
  bool current;
};
bound_address bound[CONFIG_MAX_LISTEN + 1];
int num_bound = 0;

bound_address *find_bound(const sockaddr_28 *addr, bool metrics) {
  for (int i = 0; i < num_bound; i++) {
    const listener_set &l = bound[i].set;
    if (l.metrics == metrics && std::memcmp(&l.addr, addr, sizeof *addr) == 0) return &bound[i];
  }
  return nullptr;
}

// Sockets of addresses the newest generation does not listen on are closed:
// after a reload, those it dropped (the old loops still hold duplicates
// until they drain); after a failed one, those it bound for nothing.
void close_unbound() {
  int kept = 0;
  for (int i = 0; i < num_bound; i++) {
    if (bound[i].current) {
      bound[kept++] = bound[i];
      continue;
    }
    for (int k = 0; k < bound[i].set.count; k++) close(bound[i].set.fds[k]);
  }
  num_bound = kept;
}

// The generation's sockets of one address, for its `count` loops:
// duplicates of the process's, which are bound here first when the address
// is new. With SO_REUSEPORT each loop gets a socket of its own; a loop left
// without one (more loops than when the address was bound) shares another's.
bool listeners_for(listener_set *out, const sockaddr_28 *addr, bool metrics, int count, bool shared, bool tls) {
  *out = listener_set{};
  out->addr = *addr;
  out->metrics = metrics;
  out->tls = tls;
  bound_address *b = find_bound(addr, metrics);
  if (!b) {
    if (num_bound == static_cast<int>(sizeof bound / sizeof bound[0])) return false;
    b = &bound[num_bound++];
    *b = bound_address{};
    b->set.addr = *addr;
    b->set.metrics = metrics;
    for (; b->set.count < count; b->set.count++) {
      const int fd = bind_listener(addr, shared && !metrics, b->set.count == 0);
      if (fd < 0) return false;
      b->set.fds[b->set.count] = fd;
    }
  }
  for (; out->count < count; out->count++) {
    const int fd = fcntl(b->set.fds[out->count % b->set.count], F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      std::fprintf(stderr, "ERROR: Unable to share listening socket %s, %s\n", sockets_to_string(addr),
                   std::strerror(errno));
      return false;
    }
    out->fds[out->count] = fd;
  }
  return true;
}

// The sockets no engine took (a generation that failed to build).
void close_listeners(generation *g) {
  for (int i = 0; i < g->num_listeners; i++)
    for (int k = g->listeners[i].adopted; k < g->listeners[i].count; k++) close(g->listeners[i].fds[k]);
  g->num_listeners = 0;
}

// The generation's listening sockets; each address it names becomes current.
bool open_listeners(generation *g) {
  const config &cfg = *g->cfg;
  const bool shared = g->n > 1;
  for (int i = 0; i < cfg.num_listen; i++)
    if (!listeners_for(&g->listeners[g->num_listeners++], &cfg.listen[i], false, g->n, shared, cfg.listen_tls[i] != 0))
      return false;
  if (cfg.metrics_on &&
      !listeners_for(&g->listeners[g->num_listeners++], &cfg.metrics_listen, true, 1, false, false))
    return false;
  return true;
}

// After a generation was built (or failed to be): the addresses the newest
// one listens on stay bound, the rest go.
void settle_bound(const generation *newest_gen) {
  for (int i = 0; i < num_bound; i++) {
    bound[i].current = false;
    for (int k = 0; k < newest_gen->num_listeners; k++) {
      const listener_set &l = newest_gen->listeners[k];
      if (l.metrics == bound[i].set.metrics && std::memcmp(&l.addr, &bound[i].set.addr, sizeof l.addr) == 0)
        bound[i].current = true;
    }
  }
  close_unbound();
}

// Hands each loop its sockets; the engine's table takes them in.
bool register_listeners(generation *g) {
  for (int i = 0; i < g->num_listeners; i++) {
    listener_set &l = g->listeners[i];
    for (int k = 0; k < l.count; k++) {
      loop *lp = g->loops[l.metrics ? 0 : k];
      if (!sockets_adopt(&lp->sockets, l.fds[k])) {
        std::fprintf(stderr, "ERROR: Unable to create listening socket, descriptor %d beyond the table\n", l.fds[k]);
        return false;
      }
      l.adopted = k + 1;
      if (l.metrics)
        sockets_listen(&lp->sockets, l.fds[k], metrics_accept_cb, lp);
      else if (l.tls)
        loop_listen_tls(lp, l.fds[k]);
      else
        loop_listen(lp, l.fds[k]);
    }
  }
  for (int i = 0; i < g->n; i++) g->loops[i]->metrics_on = g->cfg->metrics_on != 0;
  return true;
}

void release_service_refs(generation *g);

// Builds the loops and services of a configuration (Config on this thread
// is *g->cfg). The first generation binds its listeners before privileges
// are dropped; a later one shares the old generation's services and
// sockets where its settings agree. False after printing the reason;
// nothing of g runs yet, and release_unstarted gives it back.
bool build_loops(generation *g, const generation *old) {
  const config &cfg = *g->cfg;
  g->n = cfg.workers;
  const bool shared = g->n > 1;
  g->resolver = nullptr;
  if (shared && cfg.num_webservers == 0) {
    g->resolver = share_or_make<dns_resolver>(
        old ? old->resolver : nullptr, cfg,
        [](const config &a, const config &b) {
          return a.enable_dns_caching == b.enable_dns_caching && a.dns_expires == b.dns_expires;
        },
        [](dns_resolver *r) {
          dns_resolver_init(r, loop_engine_settings().dns);
          return true;
        });
  }
  for (int i = 0; i < g->n; i++) {
    loop *lp = new loop{};
    g->loops[i] = lp;
    if (!loop_init_shared(lp, g->resolver ? &g->resolver->value : nullptr, g->n)) {
      std::fprintf(stderr, "ERROR: cannot allocate %d connection records\n", cfg.max_total_fd);
      return false;
    }
    lp->peers = g->loops;
    lp->num_peers = g->n;
  }
  if (cfg.cache_memory > 0) {
    g->store = share_or_make<cache>(
        old ? old->store : nullptr, cfg,
        [](const config &a, const config &b) {
          return a.cache_memory == b.cache_memory && a.max_cacheditem_size == b.max_cacheditem_size;
        },
        [&cfg](cache *c) {
          cache_init(c, cfg.cache_memory, cfg.max_cacheditem_size, LOOP_RELAY_BUFFER);
          return true;
        });
    for (int i = 0; i < g->n; i++) g->loops[i]->cache = &g->store->value;
  }
  if (cfg.enable_compression) {
    // One set of workers; finished jobs go back to, and wake, the loop that
    // queued them.
    g->gzip = share_or_make<gzipmodule>(
        old ? old->gzip : nullptr, cfg,
        [](const config &a, const config &b) { return a.num_processors == b.num_processors; },
        [&cfg](gzipmodule *m) {
          gzip_init(m, cfg.num_processors);
          return true;
        });
    for (int i = 0; i < g->n; i++) {
      loop *lp = g->loops[i];
      gzip_client_init(&g->gzip_clients[i], &g->gzip->value, wake_loop, &lp->sockets);
      lp->gzip = &g->gzip->value;
      lp->gzipc = &g->gzip_clients[i];
      sockets_on_wake(&lp->sockets, gzip_stage_collect, lp);
    }
  }
  // Every client connection of the process takes a descriptor, so the
  // descriptor budget bounds the addresses the table must hold.
  if (cfg.client_maxconn > 0) {
    g->limit = share_or_make<clientlimit>(
        old ? old->limit : nullptr, cfg,
        [](const config &a, const config &b) { return a.client_maxconn == b.client_maxconn; },
        [&cfg](clientlimit *t) { return clientlimit_init(t, cfg.max_total_fd, cfg.client_maxconn); });
    if (!g->limit) {
      std::fprintf(stderr, "ERROR: cannot allocate the client_maxconn table\n");
      return false;
    }
    for (int i = 0; i < g->n; i++) g->loops[i]->clientlimit = &g->limit->value;
  }
  bool tls = false;
  for (int i = 0; i < cfg.num_listen; i++) tls = tls || cfg.listen_tls[i];
  if (tls) {
    g->tls = new tls_server{};
    char why[LOG_MESSAGE_MAX];
    if (!tls_server_init(g->tls, cfg, why, sizeof why)) {
      std::fprintf(stderr, "ERROR: %s\n", why);
      delete g->tls;
      g->tls = nullptr;
      return false;
    }
    for (int i = 0; i < g->n; i++) g->loops[i]->tls = g->tls;
  }
  if (!open_listeners(g) || !register_listeners(g)) return false;
  const int listeners = (shared ? g->n * cfg.num_listen : cfg.num_listen) + (cfg.metrics_on ? 1 : 0);
  if (!old) budget_own_fds = sockets_count_open_fds(&g->loops[0]->sockets) - listeners;
  if (shared || old)
    for (int i = 0; i < g->n; i++) sockets_share_budget(&g->loops[i]->sockets, budget_own_fds, listeners, g->n);
  return true;
}

bool same_logs(const config &a, const config &b) {
  return same_text(a.attacklog, b.attacklog) && a.attacklog_format == b.attacklog_format &&
         a.rotatesize == b.rotatesize;
}

// The logs and the balancer, opened after the privilege drop (the first
// generation) or under the privileges the process has (a reload).
bool build_services(generation *g, const generation *old) {
  const config &cfg = *g->cfg;
  const log_settings logging{cfg.rotatesize, cfg.attacklog_format};
  g->logs = nullptr;
  if (cfg.attacklog != nullptr)
    g->logs = share_or_make<attack_logs>(old ? old->logs : nullptr, cfg, same_logs,
                                         [&cfg, &logging](attack_logs *l) {
                                           errorlog_init(&l->writer, cfg.attacklog, logging);
                                           accesslog_init(&l->entries, cfg.attacklog, logging);
                                           return true;
                                         });
  if (cfg.requestlog != nullptr)
    g->requestlog = share_or_make<accesslog>(
        old ? old->requestlog : nullptr, cfg,
        [](const config &a, const config &b) {
          return same_text(a.requestlog, b.requestlog) && a.rotatesize == b.rotatesize &&
                 a.attacklog_format == b.attacklog_format;
        },
        [&cfg, &logging](accesslog *l) {
          requestlog_init(l, cfg.requestlog, logging);
          return true;
        });
  errorlog *writer = g->logs ? &g->logs->value.writer : nullptr;
  if (cfg.num_webservers > 0) {
    const bool health = cfg.healthcheck_path != nullptr;
    g->balancer = share_or_make<loadbalancer>(old ? old->balancer : nullptr, cfg, same_backends,
                                              [&cfg, writer, health](loadbalancer *lb) {
                                                loadbalancer_init(lb, writer, cfg.webservers, cfg.num_webservers,
                                                                  {health, cfg.healthcheck_rise, cfg.healthcheck_fall});
                                                return true;
                                              });
    // Each generation checks from its first loop; a shared balancer keeps
    // what the old checks found.
    if (health) {
      healthcheck_init(&g->health, {cfg.healthcheck_path, cfg.healthcheck_interval, cfg.healthcheck_timeout},
                       &g->balancer->value, &g->loops[0]->sockets);
      g->health_on = true;
      g->loops[0]->health = &g->health;
    }
  }
  for (int i = 0; i < g->n; i++) {
    loop *lp = g->loops[i];
    lp->errorlog = writer;
    lp->accesslog = g->logs ? &g->logs->value.entries : nullptr;
    lp->requestlog = g->requestlog ? &g->requestlog->value : nullptr;
    lp->loadbalancer = g->balancer ? &g->balancer->value : nullptr;
  }
  return true;
}

// Signals are blocked while the slots change: their handlers read them.
void publish_loops(generation *g, bool add) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (int i = 0; i < g->n; i++) {
    for (std::atomic<loop *> &slot : live_loops) {
      if (add ? slot.load() == nullptr : slot.load() == g->loops[i]) {
        slot.store(add ? g->loops[i] : nullptr, std::memory_order_release);
        break;
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool start_generation(generation *g) {
  publish_loops(g, true);
  static int next_arg = 0;
  for (; g->threads_started < g->n; g->threads_started++) {
    loop_thread_arg *arg = &thread_args[next_arg++ % (MAX_GENERATIONS * CONFIG_MAX_WORKERS)];
    if (!start_loop_thread(g, g->threads_started, arg)) return false;
  }
  return true;
}

// A service's last user gives it back. Compression workers and a resolver
// run threads that never end: such a service stays when a reload replaces it.
template <class T, class Release>
void drop_service(shared_service<T> *&s, Release release) {
  if (s && --s->users == 0) {
    if (release(&s->value)) delete s;
  }
  s = nullptr;
}

void release_tls(generation *g) {
  if (!g->tls) return;
  tls_server_release(g->tls);
  delete g->tls;
  g->tls = nullptr;
}

void release_service_refs(generation *g) {
  release_tls(g);
  drop_service(g->logs, [](attack_logs *l) {
    accesslog_close(&l->entries);
    errorlog_close(&l->writer);
    return true;
  });
  drop_service(g->requestlog, [](accesslog *l) {
    accesslog_close(l);
    return true;
  });
  drop_service(g->store, [](cache *c) {
    cache_release(c);
    return true;
  });
  drop_service(g->limit, [](clientlimit *t) {
    clientlimit_release_table(t);
    return true;
  });
  drop_service(g->balancer, [](loadbalancer *) { return true; });
  drop_service(g->gzip, [](gzipmodule *) { return false; });
  drop_service(g->resolver, [](dns_resolver *) { return false; });
}

// Loops whose engine was given back but whose pools may still lend buffers
// to others (the shared cache stores relay pieces as they are): each goes
// once every buffer has come home.
loop *retired_loops[MAX_GENERATIONS * CONFIG_MAX_WORKERS * 4];
int num_retired = 0;

void collect_retired() {
  int kept = 0;
  for (int i = 0; i < num_retired; i++) {
    loop *lp = retired_loops[i];
    if (loop_release_pools(lp))
      delete lp;
    else
      retired_loops[kept++] = lp;
  }
  num_retired = kept;
}

bool probes_idle(const generation *g) {
  if (!g->health_on) return true;
  for (int i = 0; i < g->health.balancer->num_webservers; i++)
    if (g->health.probes[i].fd >= 0) return false;
  return true;
}

// Whether a live generation's service was made from cfg: it may point into
// it (a log's path, the balancer's backend list).
bool config_in_use(const config *cfg) {
  for (int k = 0; k < num_generations; k++) {
    const generation *g = generations[k];
    const void *made[] = {g->logs ? g->logs->made_from : nullptr,
                          g->requestlog ? g->requestlog->made_from : nullptr,
                          g->store ? g->store->made_from : nullptr,
                          g->gzip ? g->gzip->made_from : nullptr,
                          g->resolver ? g->resolver->made_from : nullptr,
                          g->balancer ? g->balancer->made_from : nullptr,
                          g->limit ? g->limit->made_from : nullptr};
    for (const void *m : made)
      if (m == cfg) return true;
  }
  return false;
}

// Configurations whose generation has gone but from which a service that
// lives on was made; each goes with the last such service.
config *kept_configs[MAX_GENERATIONS * 8];
int num_kept_configs = 0;

void free_config(config *cfg) {
  config_release(cfg);
  delete cfg;
}

void sweep_kept_configs() {
  int kept = 0;
  for (int i = 0; i < num_kept_configs; i++) {
    if (config_in_use(kept_configs[i]))
      kept_configs[kept++] = kept_configs[i];
    else
      free_config(kept_configs[i]);
  }
  num_kept_configs = kept;
}

// The configuration of a generation that is given back goes too, unless a
// service that lives on was made from it.
void drop_config(generation *g) {
  if (config_in_use(g->cfg) &&
      num_kept_configs < static_cast<int>(sizeof kept_configs / sizeof kept_configs[0]))
    kept_configs[num_kept_configs++] = g->cfg;
  else if (!config_in_use(g->cfg))
    free_config(g->cfg);
  g->cfg = nullptr;
  sweep_kept_configs();
}

// A generation whose loops have all ended: its threads are joined, its
// counters kept, and what it alone held given back. A loop that ended with
// something still open (its drain was cut and the cut did not finish in
// time) is left as it is, and so is every loop of a direct-mode
// generation, whose resolver may still wake its engine.
void release_generation(generation *g) {
  for (int i = 0; i < g->threads_started; i++) pthread_join(g->threads[i], nullptr);
  publish_loops(g, false);
  for (int i = 0; i < g->n; i++) metrics_retire(g->loops[i]);
  const bool quiet = probes_idle(g);
  bool clean = quiet && g->loops[0]->sockets.dns == nullptr;
  for (int i = 0; i < g->n; i++) clean = clean && loop_settled(g->loops[i]);
  if (g->health_on && quiet) healthcheck_release(&g->health);
  release_service_refs(g);
  if (clean) {
    drop_config(g);
    for (int i = 0; i < g->n; i++) {
      loop_release_engine(g->loops[i]);
      if (num_retired < static_cast<int>(sizeof retired_loops / sizeof retired_loops[0]))
        retired_loops[num_retired++] = g->loops[i];
    }
    collect_retired();
    delete g;
  }
}

// The main thread's copy of the configuration is the newest generation's;
// what a reload reads goes there, and back to the old one if it fails.
// Start-up's and the check's messages go to standard error, which is the
// null device once the server runs: while the new file is read they go to
// a memory file instead, and from there to the attack log.
struct captured_stderr {
  int saved = -1;
  int file = -1;
};

captured_stderr capture_stderr() {
  captured_stderr c;
  std::fflush(stderr);
  c.file = memfd_create("brondell-reload", MFD_CLOEXEC);
  if (c.file < 0) return c;
  c.saved = fcntl(2, F_DUPFD_CLOEXEC, 0);
  dup2(c.file, 2);
  return c;
}

// Each line of what was captured, to the attack log's writer.
void release_stderr(captured_stderr &c, errorlog *log) {
  if (c.file < 0) return;
  std::fflush(stderr);
  if (c.saved >= 0) {
    dup2(c.saved, 2);
    close(c.saved);
  }
  constexpr int ROOM = 4096;
  char text[ROOM];
  const ssize_t n = pread(c.file, text, sizeof text - 1, 0);
  close(c.file);
  if (n <= 0 || log == nullptr) return;
  text[n] = 0;
  for (char *line = text; *line;) {
    char *end = std::strchr(line, '\n');
    if (end) *end = 0;
    if (*line) errorlog_printf(log, nullptr, "Reload: %s", line);
    if (!end) break;
    line = end + 1;
  }
}

generation *newest() { return num_generations ? generations[num_generations - 1] : nullptr; }

// A generation that never ran: its loops and services go back.
void release_unstarted(generation *g) {
  for (int i = 0; i < g->n; i++) {
    if (!g->loops[i]) continue;
    if (g->loops[i]->sockets.descs) {
      loop_release_engine(g->loops[i]);
      if (loop_release_pools(g->loops[i])) delete g->loops[i];
    } else {
      delete g->loops[i];
    }
  }
  if (g->health_on) healthcheck_release(&g->health);
  release_service_refs(g);
  close_listeners(g);
  drop_config(g);
  delete g;
}

// SIGHUP: the file is read and checked as -t does. If it passes, a new
// generation takes over the listening sockets and the old one drains; if
// not, nothing changes and the attack log says why.
void reload() {
  generation *old = newest();
  errorlog *log = old->loops[0]->errorlog;
  if (num_generations == MAX_GENERATIONS) {
    if (log) errorlog_printf(log, nullptr, "Reload refused: %d configurations are still draining", num_generations - 1);
    return;
  }
  const config before = Config;
  // Reading starts from a blank record: what the running loops point to
  // (strings, patterns) must not be freed under them. The file limit the
  // table was sized for stays too.
  Config = config{};
  rlimit files{};
  const bool have_limit = getrlimit(RLIMIT_NOFILE, &files) == 0;
  captured_stderr err = capture_stderr();
  set_current_time();
  // The log check's child must be waited for, which an ignored SIGCHLD
  // would not allow.
  std::signal(SIGCHLD, SIG_DFL);
  bool ok = config_init(config_path) == 0 && check_logs() == 0;
  std::signal(SIGCHLD, SIG_IGN);
  if (have_limit) setrlimit(RLIMIT_NOFILE, &files);
  // What the running process was started with stays: its identity, its pid
  // file, whether it runs in the background, its descriptor table.
  Config.uid = before.uid;
  Config.gid = before.gid;
  std::free(Config.pidfile);
  Config.pidfile = before.pidfile ? strdup(before.pidfile) : nullptr;
  Config.daemon = before.daemon;
  Config.max_total_fd = before.max_total_fd;
  generation *g = nullptr;
  if (ok) {
    filter_init();
    g = new generation{};
    g->cfg = new config(Config);
    ok = build_loops(g, old) && build_services(g, old);
  }
  release_stderr(err, log);
  if (!ok) {
    // What the failed reading allocated goes, in the record or in g's copy.
    if (g)
      release_unstarted(g);
    else
      config_release(&Config);
    settle_bound(old);
    Config = before;
    if (log) errorlog_printf(log, nullptr, "Reload failed: %s is not taken, the running configuration goes on", config_path);
    return;
  }
  settle_bound(g);
  generations[num_generations++] = g;
  if (!start_generation(g)) {
    if (log) errorlog_printf(log, nullptr, "Reload: cannot start every event loop, stopping");
    brondell_stop(0);
    return;
  }
  old->retired = true;
  for (int i = 0; i < old->n; i++) {
    old->loops[i]->retire.store(true, std::memory_order_relaxed);
    sockets_wake(&old->loops[i]->sockets);
  }
  if (g->loops[0]->errorlog)
    errorlog_printf(g->loops[0]->errorlog, nullptr, "Reloaded %s: %d event loops", config_path, g->n);
}

// After the last loop ended: a drain cut short by its deadline or by a
// second signal says what it cut.
[[noreturn]] void shutdown_and_exit() {
  generation *g = newest();
  errorlog *log = g ? g->loops[0]->errorlog : nullptr;
  if (drain_brondell.load(std::memory_order_relaxed) && log) {
    int cut = 0;
    for (int k = 0; k < num_generations; k++)
      for (int i = 0; i < generations[k]->n; i++) cut += generations[k]->loops[i]->sockets.num_clients;
    if (cut > 0)
      errorlog_printf(log, nullptr, "Stopped: drain cut %d connections still open", cut);
    else
      errorlog_printf(log, nullptr, "Stopped: drain complete");
  }
  if (g) {
    if (g->logs) {
      accesslog_close(&g->logs->value.entries);
      errorlog_close(&g->logs->value.writer);
    }
    if (g->requestlog) accesslog_close(&g->requestlog->value);
  }
  unlink(Config.pidfile);
  std::exit(0);
}

// The main thread's part once the loops run: it sleeps until a signal or a
// loop's end, makes the generation a reload asks for, gives back the ones
// whose loops have all ended, and ends the process when none is left. A
// stop ends every loop of every generation.
void supervise() {
  constexpr int RETIRED_LOOK_MS = 1000;
  for (;;) {
    pollfd p{supervisor_fd, POLLIN, 0};
    const int rc = poll(&p, 1, num_retired > 0 ? RETIRED_LOOK_MS : -1);
    if (rc > 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(supervisor_fd, &count, sizeof count);
    }
    if (debug_toggled.exchange(false, std::memory_order_relaxed) && num_generations > 0) {
      if (errorlog *log = newest()->loops[0]->errorlog)
        errorlog_printf(log, nullptr, "Debug lines %s", log_debug_on() ? "on" : "off");
    }
    // A stop refuses new connections at once: the process's own sockets go
    // with the loops' duplicates.
    if (drain_brondell.load() || stop_brondell.load()) {
      for (int i = 0; i < num_bound; i++) bound[i].current = false;
      close_unbound();
    } else if (reload_brondell.exchange(false, std::memory_order_relaxed)) {
      reload();
    }
    bool newest_ended = false;
    for (int k = 0; k < num_generations;) {
      generation *g = generations[k];
      if (g->ended.load(std::memory_order_acquire) < g->threads_started) {
        k++;
        continue;
      }
      // The newest ends only when the process stops; it is given back with it.
      if (!g->retired) {
        newest_ended = true;
        k++;
        continue;
      }
      release_generation(g);
      for (int j = k; j + 1 < num_generations; j++) generations[j] = generations[j + 1];
      num_generations--;
    }
    if (newest_ended && num_generations == 1) return;
    collect_retired();
  }
}

}  // namespace

int brondell_start(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], CHECK_OPTION) == 0) check_config(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("brondell %s\n", VERSION);
    std::exit(0);
  }
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) usage(0);
  if (argc < 2 || argv[1][0] == '-') usage(1);
  set_current_time();
  config_path = argv[1];
  if (config_init(argv[1]) != 0 || check_logs() != 0) std::exit(1);
  // Before the engines exist: they count its descriptor among their own.
  lock_pidfile();
  filter_init();
  http_init({Config.cache_expires, Config.num_webservers == 0, Config.hostname, Config.enable_sessions != 0});

  if (Config.daemon) daemonize();
  write_pidfile();
  supervisor_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (supervisor_fd < 0) {
    std::fprintf(stderr, "ERROR: cannot make the main thread's wake descriptor, %s\n", std::strerror(errno));
    std::exit(1);
  }
  install_signals();

  // The host's own addresses are read here once per loop: the status page's
  // access test and direct mode's refusal of our own listeners compare with
  // them.
  generation *g = new generation{};
  g->cfg = new config(Config);
  generations[num_generations++] = g;
  if (!build_loops(g, nullptr)) return -1;
  settle_bound(g);
  drop_privileges();
  build_services(g, nullptr);
  detach_stdio();
  report_started();
  if (!start_generation(g)) {
    errorlog_printf(g->loops[0]->errorlog, nullptr, "Cannot start event loop %d of %d, stopping",
                    g->threads_started + 1, g->n);
    brondell_stop(0);
  }
  supervise();
  stop_brondell.store(true, std::memory_order_relaxed);
  wake_everyone();
  for (int k = 0; k < num_generations; k++)
    for (int i = 0; i < generations[k]->threads_started; i++) pthread_join(generations[k]->threads[i], nullptr);
  shutdown_and_exit();
}
