// Process-level tests of the real binary: command line, configuration
// failures, listening, the pid file, daemon and foreground modes, signals and
// the privilege drop. Every process started here is stopped by its pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

constexpr int WAIT_MS = 20000;  // bound on any single wait for the binary

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// A port on 127.0.0.1 that nothing listens on right now.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends a request and reads the reply until the proxy closes.
std::string exchange(int port, const std::string &request) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, WAIT_MS) == 1) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return reply;
}

struct exit_result {
  bool exited;  // false: still running after the wait bound
  int status;   // exit status when exited
};

// Waits for pid (a child, or an orphan we reap as subreaper) to end, bounded.
exit_result wait_exit(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    const int ready = poll(&p, 1, WAIT_MS);
    close(pidfd);
    if (ready != 1) return {false, 0};
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {false, 0};
  return {WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The binary with its standard output and error on pipes. Reading both to
// their end tells that start-up is over: the process has exited, or it has
// pointed them at /dev/null just before entering its main loop.
struct proc {
  pid_t pid = -1;
  std::string out;
  std::string err;
  bool outputs_closed = false;

  void start(const std::vector<std::string> &args) {
    int outp[2], errp[2];
    ASSERT_EQ(pipe(outp), 0);
    ASSERT_EQ(pipe(errp), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(outp[1], 1);
      dup2(errp[1], 2);
      close(outp[0]);
      close(errp[0]);
      close(outp[1]);
      close(errp[1]);
      std::vector<char *> argv;
      std::string binary = BRONDELL_BINARY;
      argv.push_back(binary.data());
      std::vector<std::string> copy = args;
      for (auto &a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BRONDELL_BINARY, argv.data());
      _exit(127);
    }
    close(outp[1]);
    close(errp[1]);
    read_outputs(outp[0], errp[0]);
    close(outp[0]);
    close(errp[0]);
  }

  void read_outputs(int outfd, int errfd) {
    pollfd fds[2] = {{outfd, POLLIN, 0}, {errfd, POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0 && poll(fds, 2, WAIT_MS) > 0) {
      for (auto &p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        const ssize_t n = read(p.fd, buf, sizeof buf);
        if (n <= 0) {
          p.fd = -1;
          open_fds--;
          continue;
        }
        (p.fd == outfd ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
    outputs_closed = open_fds == 0;
  }
};

struct script_result {
  int status;
  std::string output;
};

class StartupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The daemon's child outlives its parent; as subreaper we can reap it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }

  void SetUp() override {
    char dir[] = "/tmp/startup_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pidfile_ = dir_ + "/brondell.pid";
  }

  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }

  std::string write_config(const std::string &text) {
    const std::string path = dir_ + "/brondell.conf";
    std::ofstream(path) << "pidfile " << pidfile_ << "\n" << text;
    return path;
  }

  // Remembers a serving process so that a failing test still stops it.
  void track(pid_t pid) { running_.push_back(pid); }
  void untrack(pid_t pid) { std::erase(running_, pid); }

  pid_t pid_in_file() { return static_cast<pid_t>(std::atoi(read_file(pidfile_).c_str())); }

  // Starts a serving instance in the foreground and checks that it listens.
  proc start_serving(const std::string &config, int port) {
    proc p;
    p.start({write_config(config)});
    track(p.pid);
    EXPECT_TRUE(p.outputs_closed);
    EXPECT_EQ(p.err, "");
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0) << "not listening on " << port;
    if (fd >= 0) close(fd);
    return p;
  }

  // The control script, run as an operator would, with this build's binary.
  script_result run_script(const std::string &action, const std::string &config) {
    const std::string out = dir_ + "/script.out";
    const std::string cmd = "BRONDELL_BIN='" + std::string(BRONDELL_BINARY) +
                            "' sh '" BRONDELL_SOURCE_DIR "/tools/brondell.sh' " + action + " '" + config +
                            "' >'" + out + "' 2>&1 </dev/null";
    const int rc = std::system(cmd.c_str());
    return script_result{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out)};
  }

  // Runs brondell -t on config and waits for it.
  proc check(const std::string &config, int expected_status) {
    proc p;
    p.start({"-t", config});
    const exit_result r = wait_exit(p.pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, expected_status);
    EXPECT_FALSE(file_exists(pidfile_));
    return p;
  }

  void stop(pid_t pid, int signal) {
    ASSERT_EQ(kill(pid, signal), 0);
    const exit_result r = wait_exit(pid);
    untrack(pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
  }

  std::string dir_;
  std::string pidfile_;
  std::vector<pid_t> running_;
};

const char USAGE[] =
    "brondell: Version 3.2.5\n"
    "Usage: brondell <path/to/brondell.conf>\n"
    "       brondell -t <path/to/brondell.conf>   check the configuration, start nothing\n"
    "       brondell --version | -h | --help\n"
    "       This program should not be directly invoked by the\n"
    "       end user.  Instead, use the script brondell.sh to\n"
    "       start and stop the brondell server.\n";

TEST_F(StartupTest, UsageExitsWithOne) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"-v"},
                                                       {"-h", "/etc/brondell.conf", "more"},
                                                       {"-"},
                                                       {"-t"},
                                                       {"-t", "/etc/brondell.conf", "more"},
                                                       {"-T", "/etc/brondell.conf"}};
  for (const auto &args : cases) {
    SCOPED_TRACE(args.empty() ? "no argument" : args[0]);
    proc p;
    p.start(args);
    const exit_result r = wait_exit(p.pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(p.out, USAGE);
    EXPECT_EQ(p.err, "");
  }
}

TEST_F(StartupTest, VersionAndHelpExitWithZero) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--version", "brondell 3.2.5\n"}, {"-h", USAGE}, {"--help", USAGE}};
  for (const auto &[option, out] : cases) {
    SCOPED_TRACE(option);
    proc p;
    p.start({option});
    const exit_result r = wait_exit(p.pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(p.out, out);
    EXPECT_EQ(p.err, "");
  }
}

TEST_F(StartupTest, BadConfigurationPrintsEveryErrorAndExitsWithOne) {
  proc p;
  p.start({write_config("daemon no\nlisten 127.0.0.1 0\nbogus yes\nenable_caching maybe\n")});
  const exit_result r = wait_exit(p.pid);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(p.err,
            "Config ERROR (line 3): invalid port 0\n"
            "Config ERROR (line 4): invalid directive bogus\n"
            "Config ERROR (line 5): enable_caching must be yes or no, not maybe\n");
  EXPECT_FALSE(file_exists(pidfile_));

  proc missing;
  missing.start({dir_ + "/absent.conf"});
  EXPECT_EQ(wait_exit(missing.pid).status, 1);
  EXPECT_EQ(missing.err, "ERROR: cannot open config file " + dir_ + "/absent.conf\n");
}

// The check reads the file as start-up does, in daemon mode too, and
// neither forks, writes a pid file nor listens.
TEST_F(StartupTest, CheckModeReportsAndStartsNothing) {
  const int port = free_port();
  const std::string listen = "listen 127.0.0.1 " + std::to_string(port) + "\n";
  const std::string good =
      write_config(listen + "attacklog " + dir_ + "/attack.log\naccesslog " + dir_ + "/access.log\n");
  proc ok = check(good, 0);
  EXPECT_EQ(ok.out, "configuration " + good + " is ok\n");
  EXPECT_EQ(ok.err, "");
  EXPECT_TRUE(ok.outputs_closed);
  EXPECT_LT(connect_to(port), 0);
  // The logs were opened to be sure they can be, and not left behind.
  EXPECT_FALSE(file_exists(dir_ + "/attack.log"));
  EXPECT_FALSE(file_exists(dir_ + "/access.log"));

  proc bad = check(
      write_config(listen + "listen 127.0.0.1 0\nbogus yes\nget_sqlfilter (\nenable_caching maybe\n"), 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("Config ERROR (line 3): invalid port 0\n"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("Config ERROR (line 4): invalid directive bogus\n"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("Config ERROR (line 5): get_sqlfilter pattern ( does not compile"),
            std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("Config ERROR (line 6): enable_caching must be yes or no, not maybe\n"),
            std::string::npos)
      << bad.err;
  EXPECT_LT(connect_to(port), 0);

  proc missing = check(dir_ + "/absent.conf", 1);
  EXPECT_EQ(missing.err, "ERROR: cannot open config file " + dir_ + "/absent.conf\n");
}

// The attack log must be creatable by the user the server runs as: root
// checks for the configured user, anyone else for themselves.
TEST_F(StartupTest, CheckModeTestsTheAttackLogDirectory) {
  const bool root = getuid() == 0;
  const struct passwd *pw = getpwnam("nobody");
  if (root && pw == nullptr) GTEST_SKIP() << "root needs a user nobody to test with";
  const std::string user = root ? "user nobody\n" : "";
  const std::string uid = std::to_string(root ? pw->pw_uid : getuid());
  const std::string ro = dir_ + "/ro";
  const std::string rw = dir_ + "/rw";
  ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
  ASSERT_EQ(mkdir(rw.c_str(), 0777), 0);
  chmod(rw.c_str(), 0777);
  std::ofstream(rw + "/kept.log") << "";
  chmod((rw + "/kept.log").c_str(), 0444);
  struct check_case {
    std::string log;
    std::string error;  // empty: passes
  };
  std::vector<check_case> cases = {
      {rw + "/attack.log", ""},
      {ro + "/attack.log",
       "Config ERROR: attacklog directory " + ro + " is not writable by user " + uid + "\n"},
      {rw + "/kept.log",
       "Config ERROR: attacklog file " + rw + "/kept.log is not writable by user " + uid + "\n"},
      {dir_ + "/none/attack.log",
       "Config ERROR: attacklog directory " + dir_ + "/none cannot be used, No such file or directory\n"},
  };
  if (root) {
    // The configured user must also reach the directory: the test's own
    // directory is private to root.
    cases.push_back({rw + "/attack.log", "Config ERROR: attacklog directory " + dir_ +
                                             " is not searchable by user " + uid + "\n"});
  }
  for (size_t i = 0; i < cases.size(); i++) {
    const check_case &c = cases[i];
    SCOPED_TRACE(c.log);
    // Searchable for everyone but in the last root case.
    chmod(dir_.c_str(), root && i == cases.size() - 1 ? 0700 : 0711);
    const std::string config = write_config(user + "attacklog " + c.log + "\n");
    proc p = check(config, c.error.empty() ? 0 : 1);
    EXPECT_EQ(p.err, c.error);
    EXPECT_EQ(p.out, c.error.empty() ? "configuration " + config + " is ok\n" : "");
  }
}

// Configurations the check once passed and start-up then refused: the check
// now fails on each, naming the line or the file, and start-up refuses them
// with the same message before it binds or writes a pid file.
TEST_F(StartupTest, CheckFailsWhereStartUpWould) {
  const int port = free_port();
  const std::string listen = "listen 127.0.0.1 " + std::to_string(port) + "\n";
  // Only root may write to the directory itself; the open then fails.
  const std::string proc_error =
      getuid() == 0
          ? "brondell ERROR: Cannot open attacklog file /proc/attack.log, No such file or directory\n"
          : "Config ERROR: attacklog directory /proc is not writable by user " + std::to_string(getuid()) +
                "\n";
  struct failing_case {
    std::string lines;  // after the pid file line and `daemon no`
    std::string error;
  };
  const failing_case cases[] = {
      {listen + "accesslog /nonexistent/a.log\n",
       "Config ERROR: accesslog directory /nonexistent cannot be used, No such file or directory\n"},
      {listen + "attacklog /proc/attack.log\n", proc_error},
      {listen + listen, "Config ERROR (line 4): listen 127.0.0.1 " + std::to_string(port) +
                            " overlaps the listen of line 3\n"},
  };
  for (const failing_case &c : cases) {
    SCOPED_TRACE(c.lines);
    const std::string config = write_config("daemon no\n" + c.lines);
    proc checked = check(config, 1);
    EXPECT_EQ(checked.err, c.error);
    EXPECT_EQ(checked.out, "");

    proc started;
    started.start({config});
    const exit_result r = wait_exit(started.pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(started.err, c.error);
    EXPECT_FALSE(file_exists(pidfile_));
    EXPECT_LT(connect_to(port), 0);
  }
}

// An address another socket holds (two listen lines for one address are a
// configuration error instead, see the check tests). In the background the
// parent stays until its child has started up and ends with the child's
// status; either way the process that wrote the pid file removes it.
TEST_F(StartupTest, BindConflictExitsWith255) {
  e2e::Backend holder;
  ASSERT_GE(holder.listenfd, 0);
  for (const char *mode : {"no", "yes"}) {
    SCOPED_TRACE(std::string("daemon ") + mode);
    proc p;
    p.start({write_config(std::string("daemon ") + mode + "\nlisten 127.0.0.1 " +
                          std::to_string(holder.port) + "\n")});
    const exit_result r = wait_exit(p.pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(p.err, "ERROR: Cannot bind to 127.0.0.1:" + std::to_string(holder.port) +
                         ", Address already in use\n");
    EXPECT_FALSE(file_exists(pidfile_));
  }
}

TEST_F(StartupTest, ForegroundServesUntilStopSignal) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    const int port = free_port();
    proc p = start_serving("daemon no\nlisten 127.0.0.1 " + std::to_string(port) + "\n", port);
    // In the foreground the process we started is the server itself.
    EXPECT_EQ(read_file(pidfile_), std::to_string(p.pid) + "\n");
    struct stat st;
    ASSERT_EQ(stat(pidfile_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // SIGHUP is ignored and SIGUSR1 only toggles debugging.
    kill(p.pid, SIGHUP);
    kill(p.pid, SIGUSR1);
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    stop(p.pid, signal);
    EXPECT_FALSE(file_exists(pidfile_));
  }
}

TEST_F(StartupTest, DaemonDetachesAndTheChildServes) {
  const int port = free_port();
  proc p;
  p.start({write_config("listen 127.0.0.1 " + std::to_string(port) + "\n")});
  // The parent ends with 0 once its child listens; the child carries on.
  const exit_result parent = wait_exit(p.pid);
  EXPECT_TRUE(parent.exited);
  EXPECT_EQ(parent.status, 0);
  ASSERT_TRUE(p.outputs_closed);
  EXPECT_EQ(p.err, "");
  const pid_t child = pid_in_file();
  ASSERT_GT(child, 0);
  track(child);
  EXPECT_NE(child, p.pid);
  EXPECT_EQ(kill(child, 0), 0);
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  stop(child, SIGTERM);
  EXPECT_FALSE(file_exists(pidfile_));
}

// A running instance holds a lock on its pid file. A second start, in the
// foreground or as a daemon, names the pid that holds it, exits with 1 and
// leaves the file and the first instance as they were; the check still
// passes, since restart and reload run it while the server runs.
TEST_F(StartupTest, SecondInstanceFindsThePidFileLocked) {
  const int port = free_port();
  const std::string listen = "listen 127.0.0.1 " + std::to_string(port) + "\n";
  proc first = start_serving("daemon no\n" + listen, port);
  const std::string recorded = read_file(pidfile_);
  ASSERT_EQ(recorded, std::to_string(first.pid) + "\n");
  struct stat before;
  ASSERT_EQ(stat(pidfile_.c_str(), &before), 0);
  for (const char *mode : {"no", "yes"}) {
    SCOPED_TRACE(std::string("daemon ") + mode);
    const std::string config = write_config(std::string("daemon ") + mode + "\n" + listen);
    proc second;
    second.start({config});
    const exit_result r = wait_exit(second.pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(second.err, "ERROR: brondell is already running (pid " + std::to_string(first.pid) +
                              "), pid file " + pidfile_ + " is locked\n");
    EXPECT_EQ(read_file(pidfile_), recorded);
    struct stat after;
    ASSERT_EQ(stat(pidfile_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    proc checked;
    checked.start({"-t", config});
    EXPECT_EQ(wait_exit(checked.pid).status, 0);
  }
  EXPECT_EQ(kill(first.pid, 0), 0);
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  stop(first.pid, SIGTERM);
  EXPECT_FALSE(file_exists(pidfile_));
}

TEST_F(StartupTest, DropsToTheConfiguredUser) {
  const struct passwd *pw = getpwnam("nobody");
  if (getuid() != 0 || pw == nullptr) GTEST_SKIP() << "needs root and a user nobody";
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  // The unprivileged server must be able to write its log and remove its
  // pid file.
  chmod(dir_.c_str(), 0777);
  const int port = free_port();
  const std::string log = dir_ + "/attack.log";
  proc p = start_serving(
      "daemon no\nuser nobody\nattacklog " + log + "\nlisten 127.0.0.1 " + std::to_string(port) + "\n", port);
  struct stat st;
  ASSERT_EQ(stat(pidfile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  const std::string status = read_file("/proc/" + std::to_string(p.pid) + "/status");
  const std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid);
  const std::string gids = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" + std::to_string(gid);
  EXPECT_NE(status.find("\nUid:\t" + ids), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t" + gids), std::string::npos) << status;
  // Root's supplementary groups are not kept.
  EXPECT_NE(status.find("\nGroups:\t" + std::to_string(gid) + " \n"), std::string::npos) << status;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  stop(p.pid, SIGTERM);
  EXPECT_FALSE(file_exists(pidfile_));
}

TEST_F(StartupTest, Sigusr1TogglesDebugLines) {
  const int port = free_port();
  const std::string log = dir_ + "/attack.log";
  proc p = start_serving("daemon no\nattacklog " + log + "\nlisten 127.0.0.1 " + std::to_string(port) + "\n",
                         port);
  // A request for a loopback target is refused with 503 and logs no attack,
  // so only debug lines can make the log grow.
  const std::string request = "GET /x HTTP/1.0\r\nHost: 127.0.0.1:1\r\n\r\n";
  const auto log_size = [&] { return read_file(log).size(); };
  EXPECT_NE(exchange(port, request).find("503"), std::string::npos);
  EXPECT_EQ(log_size(), 0u);

  // The handler may run on any thread of the server, so allow it a bounded
  // number of requests to take effect.
  kill(p.pid, SIGUSR1);
  bool logged = false;
  for (int i = 0; i < 50 && !logged; i++) {
    exchange(port, request);
    logged = read_file(log).find("New client accepted.") != std::string::npos;
  }
  EXPECT_TRUE(logged);

  kill(p.pid, SIGUSR1);
  bool quiet = false;
  for (int i = 0; i < 50 && !quiet; i++) {
    const size_t before = log_size();
    exchange(port, request);
    quiet = log_size() == before;
  }
  EXPECT_TRUE(quiet);
  stop(p.pid, SIGTERM);
}

TEST_F(StartupTest, WithoutListenLinesServesPort80) {
  const int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  const int on = 1;
  setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool free80 = bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(probe);
  if (!free80) GTEST_SKIP() << "port 80 is in use or not ours to bind";
  proc p = start_serving("daemon no\n", 80);
  stop(p.pid, SIGTERM);
}

TEST_F(StartupTest, ClientResetsDoNotEndTheServer) {
  const int port = free_port();
  proc p = start_serving("daemon no\nlisten 127.0.0.1 " + std::to_string(port) + "\n", port);
  const std::string request = "GET /x HTTP/1.0\r\nHost: 127.0.0.1:1\r\n\r\n";
  for (int i = 0; i < 20; i++) {
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // Closing with unread data and a zero linger time sends a reset.
    const linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
  }
  EXPECT_NE(exchange(port, request).find("HTTP/1.1 503"), std::string::npos);
  EXPECT_EQ(kill(p.pid, 0), 0);
  stop(p.pid, SIGTERM);
}

TEST_F(StartupTest, ControlScriptStartsReportsAndStops) {
  const auto run = [&](const std::string &action, const std::string &config) {
    return run_script(action, config);
  };
  for (const char *mode : {"yes", "no"}) {
    SCOPED_TRACE(std::string("daemon ") + mode);
    const int port = free_port();
    const std::string config =
        write_config(std::string("daemon ") + mode + "\nlisten 127.0.0.1 " + std::to_string(port) + "\n");
    EXPECT_EQ(run("status", config).status, 3);

    const script_result started = run("start", config);
    ASSERT_EQ(started.status, 0) << started.output;
    const pid_t pid = pid_in_file();
    ASSERT_GT(pid, 0);
    track(pid);
    EXPECT_EQ(started.output, "brondell started (pid " + std::to_string(pid) + ")\n");
    // start returns once the server listens.
    const int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(run("start", config).output, "brondell is already running (pid " + std::to_string(pid) + ")\n");
    const script_result status = run("status", config);
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.output, "brondell is running (pid " + std::to_string(pid) + ")\n");

    const script_result stopped = run("stop", config);
    EXPECT_EQ(stopped.status, 0);
    EXPECT_EQ(stopped.output, "brondell stopped\n");
    EXPECT_FALSE(file_exists(pidfile_));
    // As subreaper this process inherited the server from the script.
    const exit_result r = wait_exit(pid);
    untrack(pid);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run("status", config).status, 3);
  }

  // A server that cannot bind is a failed start, and leaves no pid file.
  e2e::Backend holder;
  ASSERT_GE(holder.listenfd, 0);
  const std::string config = write_config("listen 127.0.0.1 " + std::to_string(holder.port) + "\n");
  const script_result failed = run("start", config);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.output, "ERROR: Cannot bind to 127.0.0.1:" + std::to_string(holder.port) +
                               ", Address already in use\nbrondell: start failed\n");
  EXPECT_FALSE(file_exists(pidfile_));
}

// check runs the server's own check; restart refuses to stop a running
// server for a configuration that does not pass.
TEST_F(StartupTest, ControlScriptChecksBeforeRestarting) {
  const int port = free_port();
  const std::string good = "listen 127.0.0.1 " + std::to_string(port) + "\n";
  const std::string config = write_config(good);
  const script_result checked = run_script("check", config);
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.output, "configuration " + config + " is ok\n");

  ASSERT_EQ(run_script("start", config).status, 0);
  const pid_t pid = pid_in_file();
  ASSERT_GT(pid, 0);
  track(pid);

  write_config(good + "bogus yes\n");
  const script_result broken = run_script("check", config);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.output, "Config ERROR (line 3): invalid directive bogus\n");
  const script_result refused = run_script("restart", config);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.output, "Config ERROR (line 3): invalid directive bogus\nbrondell: configuration " +
                                config + " does not pass the check, not restarted\n");
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(pid_in_file(), pid);
  const int fd = connect_to(port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);

  // reload checks the same way and otherwise only signals the server, which
  // keeps running (it ignores SIGHUP for now).
  write_config(good + "accesslog /nonexistent/a.log\n");
  const script_result unloaded = run_script("reload", config);
  EXPECT_EQ(unloaded.status, 1);
  EXPECT_EQ(unloaded.output,
            "Config ERROR: accesslog directory /nonexistent cannot be used, No such file or directory\n"
            "brondell: configuration " +
                config + " does not pass the check, not reloaded\n");
  write_config(good);
  const script_result reloaded = run_script("reload", config);
  EXPECT_EQ(reloaded.status, 0);
  EXPECT_EQ(reloaded.output, "brondell reloading (pid " + std::to_string(pid) + ")\n");
  EXPECT_EQ(kill(pid, 0), 0);
  EXPECT_EQ(pid_in_file(), pid);

  // A configuration that passes restarts the server as before.
  write_config(good);
  const script_result restarted = run_script("restart", config);
  ASSERT_EQ(restarted.status, 0) << restarted.output;
  const exit_result old = wait_exit(pid);
  untrack(pid);
  EXPECT_TRUE(old.exited);
  const pid_t fresh = pid_in_file();
  ASSERT_GT(fresh, 0);
  track(fresh);
  EXPECT_EQ(restarted.output, "brondell stopped\nbrondell started (pid " + std::to_string(fresh) + ")\n");
  EXPECT_EQ(run_script("stop", config).status, 0);
  EXPECT_TRUE(wait_exit(fresh).exited);
  untrack(fresh);
}

}  // namespace
