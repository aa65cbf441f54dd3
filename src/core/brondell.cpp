// Start-up, the main loop and the orderly stop. Everything a connection does
// happens in callbacks run from sockets_checkevents inside the loop below.

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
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

std::atomic<bool> drain_brondell{false};
std::atomic<bool> stop_brondell{false};

namespace {

constexpr const char *VERSION = BRONDELL_VERSION;
constexpr int LISTEN_BACKLOG = 4096;
constexpr int MS_PER_SECOND = 1000;
constexpr int FULL_TABLE_REPORT = 10;  // seconds between two full-table log lines

// The loops and the services they share live until the process ends.
// Loop 0 runs on the main thread, every other on a thread of its own.
loop loop_storage[CONFIG_MAX_WORKERS];
loop *loops[CONFIG_MAX_WORKERS];
std::atomic<int> num_loops{0};  // loops whose engine exists, for the signal handlers
gzip_client gzip_clients[CONFIG_MAX_WORKERS];
dns_resolver resolver_storage;  // direct mode's, shared by every loop
errorlog errorlog_storage;
gzipmodule gzip_storage;
cache cache_storage;
accesslog accesslog_storage;
accesslog requestlog_storage;  // the access log's writer
loadbalancer loadbalancer_storage;
healthcheck healthcheck_storage;  // runs on loop 0 alone, for the process
clientlimit clientlimit_storage;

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
  std::signal(SIGHUP, SIG_IGN);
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

// -1 after printing the reason when a listening socket cannot be had. The
// metrics listener, when configured, comes last (index num_listen) and only
// on the first loop, which answers scrapes for all.
int open_listeners(loop *lp, bool first, bool shared) {
  const int count = Config.num_listen + (Config.metrics_on && first ? 1 : 0);
  for (int i = 0; i < count; i++) {
    const bool metrics = i == Config.num_listen;
    const sockaddr_28 *addr = metrics ? &Config.metrics_listen : &Config.listen[i];
    const bool reuseport = shared && !metrics;
    if (reuseport && first && !address_free(addr)) {
      std::fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), std::strerror(errno));
      return -1;
    }
    const int fd = sockets_new(&lp->sockets, addr->sin6_family);
    if (fd < 0) {
      std::fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", std::strerror(errno));
      return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (reuseport) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    // A socket that binds but cannot listen would accept nobody: report it
    // the same way.
    if (bind(fd, reinterpret_cast<const sockaddr *>(addr), addr_len(addr)) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
      std::fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), std::strerror(errno));
      return -1;
    }
    if (metrics)
      sockets_listen(&lp->sockets, fd, metrics_accept_cb, lp);
    else
      loop_listen(lp, fd);
  }
  lp->metrics_on = Config.metrics_on != 0;
  return 0;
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

// Client connections of every loop, for the drain's log lines: a relaxed
// look at counts other loops keep.
int open_clients() {
  int n = 0;
  for (int i = 0; i < num_loops.load(std::memory_order_acquire); i++)
    n += std::atomic_ref<int>(loops[i]->sockets.num_clients).load(std::memory_order_relaxed);
  return n;
}

// The process's drain begins when loop 0 sees the request; every other loop
// begins its own in the same way, and the line is written once.
void begin_drain(loop *lp) {
  loop_drain_begin(lp, Config.timeout_drain);
  if (lp == loops[0])
    errorlog_printf(lp->errorlog, nullptr, "Stopping: no new connections, %d open, waiting at most %d s", open_clients(),
                    Config.timeout_drain);
}

// Whichever loop finds the balancer's round due runs it for all. A loop
// that drains ends once its last client has gone or its deadline passed,
// and sleeps no longer than that.
void main_loop(loop *lp) {
  const bool health = Config.num_webservers > 0 && Config.healthcheck_path != nullptr;
  const bool probing = Config.num_webservers > 1 && !health;
  full_table_report full{0, 0, 0};
  while (!stop_brondell.load(std::memory_order_relaxed)) {
    if (!lp->draining && drain_brondell.load(std::memory_order_relaxed)) begin_drain(lp);
    const int drain_left = lp->draining ? loop_drain_left_ms(lp) : -1;
    if (drain_left == 0) break;
    // The nearest of the drain's deadline, the balancer's round and the
    // pool's look; -1 for none.
    int wait = drain_left;
    auto sooner = [&wait](int ms) {
      if (ms >= 0 && (wait < 0 || ms < wait)) wait = ms;
    };
    if (probing) {
      const int last = lp->loadbalancer->last_check.load(std::memory_order_relaxed);
      const int due = last + LOADBALANCER_CHECK_INTERVAL + 1 - get_current_time();
      sooner(due > 0 ? due * MS_PER_SECOND : 0);
    }
    if (health && lp == loops[0]) sooner(healthcheck_run(&healthcheck_storage, get_current_time()));
    sooner(backendpool_due_ms(lp));
    sockets_checkevents(&lp->sockets, wait);
    backendpool_run(lp);
    set_current_time();
    const int now = get_current_time();
    if (probing) loadbalancer_check_webservers(lp->loadbalancer, &lp->sockets, now);
    report_full_table(lp, &full, now);
    // Buffers that other threads let go of (cached bodies) rejoin the free lists.
    loop_collect_pools(lp);
  }
}

// After the last loop ended: a drain cut short by its deadline or by a
// second signal says what it cut.
[[noreturn]] void shutdown_and_exit(loop *s) {
  if (drain_brondell.load(std::memory_order_relaxed)) {
    const int cut = open_clients();
    if (cut > 0)
      errorlog_printf(s->errorlog, nullptr, "Stopped: drain cut %d connections still open", cut);
    else
      errorlog_printf(s->errorlog, nullptr, "Stopped: drain complete");
  }
  if (s->accesslog != nullptr) accesslog_close(s->accesslog);
  if (s->errorlog != nullptr) errorlog_close(s->errorlog);
  if (s->requestlog != nullptr) accesslog_close(s->requestlog);
  unlink(Config.pidfile);
  std::exit(0);
}

}  // namespace

// Every loop may be asleep with nothing due: each must see the flag at once.
void brondell_stop(int) {
  stop_brondell.store(true, std::memory_order_relaxed);
  // Only loops whose engine exists can be woken.
  const int n = num_loops.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) sockets_wake(&loops[i]->sockets);
}

// The first SIGTERM asks every loop to drain; another one stops at once.
void brondell_drain(int signal) {
  if (drain_brondell.exchange(true, std::memory_order_relaxed)) {
    brondell_stop(signal);
    return;
  }
  const int n = num_loops.load(std::memory_order_acquire);
  for (int i = 0; i < n; i++) sockets_wake(&loops[i]->sockets);
}

void change_enable_debug(int) { log_toggle_debug(); }


namespace {

// A loop's thread: its pools become its own before it takes a buffer.
void *run_loop(void *arg) {
  loop *lp = static_cast<loop *>(arg);
  loop_adopt_pools(lp);
  main_loop(lp);
  return nullptr;
}

// Signals go to the main thread (loop 0), whose handler wakes every loop.
bool start_loop_thread(loop *lp, pthread_t *thread) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  const bool ok = pthread_create(thread, nullptr, run_loop, lp) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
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
  if (config_init(argv[1]) != 0 || check_logs() != 0) std::exit(1);
  // Before the engines exist: they count its descriptor among their own.
  lock_pidfile();
  filter_init();
  http_init({Config.cache_expires, Config.num_webservers == 0, Config.hostname, Config.enable_sessions != 0});

  if (Config.daemon) daemonize();
  write_pidfile();
  install_signals();

  const int n = Config.workers;
  const bool shared = n > 1;
  dns_resolver *resolver = nullptr;
  if (shared && Config.num_webservers == 0) {
    resolver = &resolver_storage;
    dns_resolver_init(resolver, loop_engine_settings().dns);
  }
  // The host's own addresses are read here once per loop: the status page's
  // access test and direct mode's refusal of our own listeners compare with
  // them.
  for (int i = 0; i < n; i++) {
    loop *lp = &loop_storage[i];
    if (!loop_init_shared(lp, resolver, n)) {
      std::fprintf(stderr, "ERROR: cannot allocate %d connection records\n", Config.max_total_fd);
      std::exit(1);
    }
    lp->peers = loops;
    lp->num_peers = n;
    loops[i] = lp;
    num_loops.store(i + 1, std::memory_order_release);
  }
  if (Config.cache_memory > 0) {
    cache_init(&cache_storage, Config.cache_memory, Config.max_cacheditem_size, LOOP_RELAY_BUFFER);
    for (int i = 0; i < n; i++) loops[i]->cache = &cache_storage;
  }
  if (Config.enable_compression) {
    // One set of workers; finished jobs go back to, and wake, the loop that
    // queued them.
    gzip_init(&gzip_storage, Config.num_processors);
    for (int i = 0; i < n; i++) {
      loop *lp = loops[i];
      gzip_client_init(&gzip_clients[i], &gzip_storage, wake_loop, &lp->sockets);
      lp->gzip = &gzip_storage;
      lp->gzipc = &gzip_clients[i];
      sockets_on_wake(&lp->sockets, gzip_stage_collect, lp);
    }
  }
  // Every client connection of the process takes a descriptor, so the
  // descriptor budget bounds the addresses the table must hold.
  if (Config.client_maxconn > 0) {
    if (!clientlimit_init(&clientlimit_storage, Config.max_total_fd, Config.client_maxconn)) {
      std::fprintf(stderr, "ERROR: cannot allocate the client_maxconn table\n");
      std::exit(1);
    }
    for (int i = 0; i < n; i++) loops[i]->clientlimit = &clientlimit_storage;
  }
  for (int i = 0; i < n; i++)
    if (open_listeners(loops[i], i == 0, shared) != 0) return -1;
  if (shared) {
    const int listeners = n * Config.num_listen + (Config.metrics_on ? 1 : 0);
    const int own = sockets_count_open_fds(&loops[0]->sockets) - listeners;
    for (int i = 0; i < n; i++) sockets_share_budget(&loops[i]->sockets, own, listeners, n);
  }

  drop_privileges();
  loop *s = loops[0];
  const log_settings logging{Config.rotatesize, Config.attacklog_format};
  if (Config.attacklog != nullptr) {
    s->errorlog = &errorlog_storage;
    errorlog_init(s->errorlog, Config.attacklog, logging);
    s->accesslog = &accesslog_storage;
    accesslog_init(s->accesslog, Config.attacklog, logging);
  }
  if (Config.requestlog != nullptr) {
    requestlog_init(&requestlog_storage, Config.requestlog, logging);
    s->requestlog = &requestlog_storage;
  }
  if (Config.num_webservers > 0) {
    s->loadbalancer = &loadbalancer_storage;
    const bool health = Config.healthcheck_path != nullptr;
    loadbalancer_init(s->loadbalancer, s->errorlog, Config.webservers, Config.num_webservers,
                      {health, Config.healthcheck_rise, Config.healthcheck_fall});
    if (health)
      healthcheck_init(&healthcheck_storage,
                       {Config.healthcheck_path, Config.healthcheck_interval, Config.healthcheck_timeout},
                       s->loadbalancer, &s->sockets);
  }
  for (int i = 1; i < n; i++) {
    loops[i]->errorlog = s->errorlog;
    loops[i]->accesslog = s->accesslog;
    loops[i]->requestlog = s->requestlog;
    loops[i]->loadbalancer = s->loadbalancer;
  }
  detach_stdio();
  report_started();

  pthread_t threads[CONFIG_MAX_WORKERS];
  int started = 1;
  for (; started < n; started++) {
    if (!start_loop_thread(loops[started], &threads[started])) {
      errorlog_printf(s->errorlog, nullptr, "Cannot start event loop %d of %d, stopping", started + 1, n);
      brondell_stop(0);
      break;
    }
  }
  if (!stop_brondell.load(std::memory_order_relaxed)) main_loop(s);
  for (int i = 1; i < started; i++) pthread_join(threads[i], nullptr);
  shutdown_and_exit(s);
}
