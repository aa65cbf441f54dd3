// Start-up, the main loop and the orderly stop. Everything a connection does
// happens in callbacks run from sockets_checkevents inside the loop below.

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "balancer/loadbalancer.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/server.h"
#include "http/currenttime.h"
#include "log/log.h"

server *brondell;
volatile sig_atomic_t stop_brondell;

namespace {

constexpr const char *VERSION = "3.2.5";
constexpr int LISTEN_BACKLOG = 4096;
constexpr int EVENT_WAIT_MS = 10;
constexpr int REQUEST_BUFFER = 1024;
constexpr int FILTER_BUFFER = 1024;
constexpr int REPLY_BUFFER = 512;
constexpr int SMALLURL_BUFFER = 64;
constexpr int URL_BUFFER = 128;
constexpr int BODY_BUFFER = 4096;
constexpr int RELAY_BUFFER = 16384;

// The server object and its optional members live until the process ends.
server server_storage;
errorlog errorlog_storage;
accesslog accesslog_storage;
loadbalancer loadbalancer_storage;

[[noreturn]] void usage() {
  std::printf("brondell: Version %s\n", VERSION);
  std::printf("Usage: brondell <path/to/brondell.conf>\n");
  std::printf("       This program should not be directly invoked by the\n");
  std::printf("       end user.  Instead, use the script brondell.sh to\n");
  std::printf("       start and stop the brondell server.\n");
  std::exit(1);
}

// A pid file that cannot be written is no reason not to serve.
void write_pidfile() {
  const int fd = open(Config.pidfile, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  char text[32];
  const int len = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
  [[maybe_unused]] ssize_t n = write(fd, text, static_cast<size_t>(len));
  close(fd);
  [[maybe_unused]] int rc = chown(Config.pidfile, Config.uid, Config.gid);
}

void install_signals() {
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGCHLD, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTERM, brondell_stop);
  std::signal(SIGINT, brondell_stop);
  std::signal(SIGUSR1, change_enable_debug);
}

void init_bufferpools(server *s) {
  const server_pool_counts n = server_pool_sizing(Config.max_total_fd, Config.cache_memory);
  bufferpool_init(&s->requestpool, REQUEST_BUFFER, n.request);
  bufferpool_init(&s->filterpool, FILTER_BUFFER, n.filter);
  bufferpool_init(&s->replypool, REPLY_BUFFER, n.reply);
  bufferpool_init(&s->smallurlpool, SMALLURL_BUFFER, n.smallurl);
  bufferpool_init(&s->urlpool, URL_BUFFER, n.url);
  bufferpool_init(&s->bodypool, BODY_BUFFER, n.body);
  // Two relay pieces per connection that is relaying, as many as request heads.
  bufferpool_init(&s->relaypool, RELAY_BUFFER, n.request);
}

// -1 after printing the reason when a listening socket cannot be had.
int open_listeners(server *s) {
  for (int i = 0; i < Config.num_listen; i++) {
    const sockaddr_28 *addr = &Config.listen[i];
    const int family = addr->sin6_family;
    const int fd = sockets_new(&s->sockets, family);
    if (fd < 0) {
      std::fprintf(stderr, "ERROR: Unable to create listening socket, %s\n", std::strerror(errno));
      return -1;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const socklen_t len = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // A socket that binds but cannot listen would accept nobody: report it
    // the same way.
    if (bind(fd, reinterpret_cast<const sockaddr *>(addr), len) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
      std::fprintf(stderr, "ERROR: Cannot bind to %s, %s\n", sockets_to_string(addr), std::strerror(errno));
      return -1;
    }
    sockets_listen(&s->sockets, fd, conn_accept_cb, s);
  }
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

void main_loop(server *s, int start) {
  int now = start;
  int last_check = start;
  while (!stop_brondell) {
    sockets_checkevents(&s->sockets, EVENT_WAIT_MS);
    // Finished compression jobs continue on this thread, between two waits.
    if (Config.enable_compression) conn_check_finished_gzip();
    if (Config.num_webservers > 1 && now - last_check > LOADBALANCER_CHECK_INTERVAL) {
      loadbalancer_check_webservers(s->loadbalancer);
      last_check = now;
    }
    set_current_time();
    now = get_current_time();
  }
}

[[noreturn]] void shutdown_and_exit(server *s) {
  if (s->accesslog != nullptr) accesslog_close(s->accesslog);
  if (s->errorlog != nullptr) errorlog_close(s->errorlog);
  unlink(Config.pidfile);
  std::exit(0);
}

}  // namespace

void brondell_stop(int) { stop_brondell = 1; }

void change_enable_debug(int) { Config.enable_debug = Config.enable_debug == 0 ? 1 : 0; }

int brondell_start(int argc, char **argv) {
  if (argc < 2 || argv[1][0] == '-') usage();
  set_current_time();
  if (config_init(argv[1]) != 0) std::exit(1);
  filter_init();
  // The status page's access test compares with this; resolving it per
  // request would block the event loop on the system resolver. The
  // interface addresses read with it keep direct mode off our own listeners.
  conn_init_own_address();

  if (Config.daemon) {
    const pid_t pid = fork();
    if (pid > 0) std::exit(0);
    // A failed fork leaves the single process to carry on by itself.
  }
  write_pidfile();
  install_signals();

  brondell = &server_storage;
  server *s = brondell;
  // The reply cache (cache_memory > 0) and the compression module
  // (enable_compression) are created here once they are built.
  sockets_init(&s->sockets);
  // The engine hands over client descriptors up to and including
  // max_total_fd, so the table has one record more.
  s->conns = static_cast<conn *>(std::calloc(static_cast<size_t>(Config.max_total_fd) + 1, sizeof(conn)));
  if (s->conns == nullptr) {
    std::fprintf(stderr, "ERROR: cannot allocate %d connection records\n", Config.max_total_fd);
    std::exit(1);
  }
  init_bufferpools(s);
  if (open_listeners(s) != 0) return -1;

  drop_privileges();
  if (Config.attacklog != nullptr) {
    s->errorlog = &errorlog_storage;
    errorlog_init(s->errorlog, Config.attacklog);
    s->accesslog = &accesslog_storage;
    accesslog_init(s->accesslog, Config.attacklog);
  }
  if (Config.num_webservers > 0) {
    s->loadbalancer = &loadbalancer_storage;
    loadbalancer_init(s->loadbalancer, &s->sockets, s->errorlog, Config.webservers, Config.num_webservers);
  }
  const int start = get_current_time();
  detach_stdio();

  main_loop(s, start);
  shutdown_and_exit(s);
}
