// The stdout and syslog sinks of the log writers. The syslog socket is one
// the test binds itself, named to the writers by LOG_SYSLOG_ENV.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>

#include "base/buffer.h"
#include "base/queue.h"
#include "http/currenttime.h"
#include "http/http.h"
#include "log/log.h"

namespace {

constexpr log_settings TINY_ROTATE{10, log_format::text};  // a file would rotate at every entry
// Upper bound on the wait for one datagram, so a missing message costs two seconds instead of
// hanging the test.
constexpr int RECV_WAIT_MS = 2000;

// The IPv4 address sits at the front of the larger sockaddr_in6 with the family set to AF_INET, so
// readers must go by the family, not by the declared type.
sockaddr_in6 ipv4(const char *text) {
  sockaddr_in6 a{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
  v4->sin_family = AF_INET;
  inet_pton(AF_INET, text, &v4->sin_addr);
  return a;
}

// The request holds bare pointers with lengths. The views are over string literals, so those
// pointers stay valid after the return.
http_request attack_request() {
  static const std::string_view host = "h", url = "/x", attack = "<script>";
  http_request r{};
  r.host = host.data();
  r.host_len = static_cast<int>(host.size());
  r.url = url.data();
  r.url_len = static_cast<int>(url.size());
  r.attack = attack.data();
  r.attack_len = static_cast<int>(attack.size());
  return r;
}

// Entries wait in the queue until this drains it. A failed write ends the loop, but ASSERT_TRUE
// leaves only this helper, so the calling test carries on.
void write_queued(accesslog *log) {
  while (queue_length(&log->entries) > 0) ASSERT_TRUE(accesslog_write_next(log));
}

void release_writer(accesslog *log) {
  close(log->fd);
  queue_release(&log->entries);
  bufferpool_release(&log->bufpool);
}

class SyslogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brondell-sink-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    sock_path = dir + "/log.sock";
    bind_receiver();
    // Must be set before a test opens its writer; TearDown unsets it so that later tests in the
    // process don't inherit the path.
    setenv(LOG_SYSLOG_ENV, sock_path.c_str(), 1);
    set_current_time();
  }
  void TearDown() override {
    unsetenv(LOG_SYSLOG_ENV);
    if (receiver >= 0) close(receiver);
    // Closing a bound socket leaves its file behind, and rmdir needs an empty directory, so the
    // unlink comes first.
    unlink(sock_path.c_str());
    rmdir(dir.c_str());
  }
  // Also called in mid-test to replace the socket. The path must be free by then, because bind
  // fails on an existing file.
  void bind_receiver() {
    // A datagram socket keeps message boundaries, so one recv returns exactly one log entry.
    receiver = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(bind(receiver, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0);
  }
  // The next datagram, "" when none comes.
  std::string receive() {
    pollfd p{receiver, POLLIN, 0};
    // A timeout gives 0 and an error -1; both end as the empty string.
    if (poll(&p, 1, RECV_WAIT_MS) != 1) return "";
    char buf[8192];
    ssize_t n = recv(receiver, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // "<PRI>" then a date, the tag with our pid, and the message.
  static void expect_message(const std::string &got, int priority, const std::string &message) {
    const std::string pri = "<" + std::to_string(priority) + ">";
    const std::string tag = " brondell[" + std::to_string(getpid()) + "]: ";
    ASSERT_EQ(got.substr(0, pri.size()), pri) << got;
    const size_t at = got.find(tag);
    ASSERT_NE(at, std::string::npos) << got;
    // The date is checked by length only, 15 characters: after a four-character "<NN>" the tag
    // must start at 19.
    EXPECT_EQ(at, pri.size() + std::strlen("Jan  3 20:26:37")) << got;
    // Compares everything after the tag, so a newline left at the end would fail here.
    EXPECT_EQ(got.substr(at + tag.size()), message);
  }

  std::string dir, sock_path;
  int receiver = -1;
};

// Each writer sends one datagram per entry, its final newline dropped, at
// its own priority; secrets stay masked and nothing is rotated.
TEST_F(SyslogSinkTest, EveryWriterSendsOneDatagramPerEntryAtItsPriority) {
  const sockaddr_in6 client = ipv4("192.0.2.7");
  const http_request r = attack_request();
  const std::string date = [] {
    char d[LOG_DATE_ROOM];
    return std::string(d, static_cast<size_t>(printDate(d)));
  }();

  accesslog attack{};
  accesslog_open(&attack, "syslog", TINY_ROTATE);
  attacklog_printf(&attack, &r, &client, "XSS:");
  attacklog_printf(&attack, &r, &client, "XSS:");
  write_queued(&attack);
  const std::string entry = date + "XSS:http://h/x\n{AttackIP}:192.0.2.7\n{DenyData}:<script>";
  expect_message(receive(), LOG_PRIORITY_ATTACK, entry);
  expect_message(receive(), LOG_PRIORITY_ATTACK, entry);
  release_writer(&attack);

  accesslog access{};
  requestlog_open(&access, "syslog", TINY_ROTATE);
  const requestlog_entry e{&client, "GET", "/", true, 200, 5, {}, {}, {}, 2, get_current_time(), "1"};
  requestlog_printf(&access, e);
  write_queued(&access);
  char line[1024];
  // The formatted line ends in a newline, which len - 1 leaves out of the expected message.
  const int len = requestlog_format(line, e);
  expect_message(receive(), LOG_PRIORITY_ACCESS, std::string(line, static_cast<size_t>(len - 1)));
  release_writer(&access);

  errorlog debug;
  errorlog_init(&debug, "syslog", TINY_ROTATE);
  errorlog_printf(&debug, nullptr, "Webserver %s is down", "10.0.0.2:80");
  const std::string head = "GET / HTTP/1.1\r\nCookie: s=1\r\n\r\n";
  errorlog_print(&debug, &client, head.data(), static_cast<int>(head.size()));
  expect_message(receive(), LOG_PRIORITY_ERROR, date + "Webserver 10.0.0.2:80 is down");
  // The request's CR and LF are expected as the visible text \x0d\x0a and the cookie value as ***,
  // while the line break after the address is a real one.
  expect_message(receive(), LOG_PRIORITY_DEBUG,
                 date + "{AttackIP}:192.0.2.7\nGET / HTTP/1.1\\x0d\\x0aCookie: ***\\x0d\\x0a\\x0d\\x0a");
  errorlog_close(&debug);

  struct stat st;
  EXPECT_NE(stat("syslog", &st), 0) << "no file named after the sink";
  EXPECT_NE(stat("syslog.1", &st), 0);
}

// A restarted syslog daemon binds a new socket at the same path: the next
// entry reaches it.
TEST_F(SyslogSinkTest, ReconnectsWhenTheSyslogSocketWasReplaced) {
  const http_request r = attack_request();
  accesslog attack{};
  accesslog_open(&attack, "syslog", TINY_ROTATE);
  attacklog_printf(&attack, &r, nullptr, "A:");
  write_queued(&attack);
  EXPECT_NE(receive().find("A:http://h/x"), std::string::npos);

  // The writer stays open across the swap, so "B:" can arrive only if it finds the new socket at
  // the old path.
  close(receiver);
  unlink(sock_path.c_str());
  bind_receiver();
  attacklog_printf(&attack, &r, nullptr, "B:");
  write_queued(&attack);
  EXPECT_NE(receive().find("B:http://h/x"), std::string::npos);
  release_writer(&attack);
}

TEST_F(SyslogSinkTest, MissingSocketEndsStartUpWithStatus1) {
  const std::string missing = dir + "/none.sock";
  setenv(LOG_SYSLOG_ENV, missing.c_str(), 1);
  static accesslog a;
  // The statement runs in a child process, so its exit doesn't end the test program; the pattern
  // is matched against the child's stderr.
  EXPECT_EXIT(accesslog_init(&a, "syslog", TINY_ROTATE), ::testing::ExitedWithCode(1),
              "^Brondell ERROR: Cannot open attacklog file syslog, No such file or directory\n$");
}

// The writer keeps the standard output it was opened with, whatever fd 1
// becomes later (start-up points it at the null device), and never rotates.
TEST(StdoutSinkTest, KeepsTheOutputGivenAtOpen) {
  set_current_time();
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipefd[1], STDOUT_FILENO), STDOUT_FILENO);
  accesslog attack{};
  accesslog_open(&attack, "stdout", TINY_ROTATE);
  errorlog debug;
  errorlog_init(&debug, "stdout", TINY_ROTATE);
  // Standard output is restored before anything is logged, so the entries reach the pipe only
  // through descriptors the writers kept for themselves.
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
  // read reports end of file only once every write end is closed: this one here, the writers' own
  // by release_writer and errorlog_close. One left open would block the loop below for ever.
  close(pipefd[1]);

  const http_request r = attack_request();
  attacklog_printf(&attack, &r, nullptr, "A:");
  attacklog_printf(&attack, &r, nullptr, "B:");
  write_queued(&attack);
  errorlog_printf(&debug, nullptr, "err");
  release_writer(&attack);
  errorlog_close(&debug);

  std::string out;
  char buf[4096];
  while (ssize_t n = read(pipefd[0], buf, sizeof buf)) {
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  char d[LOG_DATE_ROOM];
  const std::string date(d, static_cast<size_t>(printDate(d)));
  // Without a client address the attack entry is a single line with no {AttackIP} or {DenyData}
  // labels. "err" comes last because the queue was drained before it was logged.
  EXPECT_EQ(out, date + "A:http://h/x<script>\n" + date + "B:http://h/x<script>\n" + date + "err\n");
  struct stat st;
  EXPECT_NE(stat("stdout", &st), 0);
  EXPECT_NE(stat("stdout.1", &st), 0);
}

TEST(LogSinkTest, OnlyTheTwoWordsAreSinks) {
  EXPECT_EQ(log_sink_of("stdout"), log_sink::out);
  EXPECT_EQ(log_sink_of("syslog"), log_sink::syslog);
  // The match is exact: a path prefix, a trailing space, another letter case or an empty name all
  // mean a file.
  for (const char *path : {"./stdout", "/var/log/syslog", "stdout ", "STDOUT", ""})
    EXPECT_EQ(log_sink_of(path), log_sink::file) << path;
}

}  // namespace
