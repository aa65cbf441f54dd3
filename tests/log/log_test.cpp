#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "base/queue.h"
#include "http/currenttime.h"
#include "http/http.h"
#include "log/log.h"

namespace {

constexpr int LOG_ROTATESIZE = 100 * 1048576;  // large enough that no test rotates unless it means to
constexpr log_settings TEXT_LOG{LOG_ROTATESIZE, log_format::text};

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// care about the difference ask exists().
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The date prefix computed independently of the hour cache.
std::string expected_date(int now) {
  // The names are spelled out here instead of coming from strftime, so the expected text does not
  // change with the locale.
  static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = now;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  // A full prefix such as "Sun Nov 06 08:49:37 1994 - " is 27 bytes long, and the sizes in the
  // rotation tests count on that. tm_mon starts at 0 and can index the table directly, while
  // tm_year counts from 1900.
  snprintf(buf, sizeof buf, "%s %s %.2d %.2d:%.2d:%.2d %.4d - ", days[tm.tm_wday], months[tm.tm_mon],
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_year + 1900);
  return buf;
}

// Places an IPv4 address in the storage type shared by both families; the family field says how
// the rest is to be read.
sockaddr_in6 ipv4(const char *text) {
  sockaddr_in6 a{};
  auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
  v4->sin_family = AF_INET;
  inet_pton(AF_INET, text, &v4->sin_addr);
  return a;
}

sockaddr_in6 ipv6(const char *text) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &a.sin6_addr);
  return a;
}

// ISO 8601 local time with the offset, computed independently of the hour cache.
std::string expected_iso_date(int now) {
  time_t t = now;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  s.insert(s.size() - 2, 1, ':');  // +0530 -> +05:30
  return s;
}

// Runs python3's strict UTF-8 decoder and JSON parser over every line of the
// file; "" when all parse, else what python said.
std::string python_rejects(const std::string &path) {
  // The path goes into the shell command without quotes, so it must contain no blanks or shell
  // characters; the mkdtemp names used here meet that. Sending stderr to the pipe brings python's
  // message back as the result.
  std::string cmd =
      "python3 -c \"import json,sys\n"
      "for l in open(sys.argv[1], encoding='utf-8', errors='strict'): json.loads(l)\" " +
      path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "cannot run python3";
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  // A non-zero status without any output still yields a non-empty text, so a silent failure cannot
  // pass for success.
  return status == 0 ? "" : out.empty() ? "python3 failed" : out;
}

// Python is optional on the test machine. Without it the JSON tests still compare exact bytes and
// just leave out the second opinion of a real parser.
bool have_python() { return system("python3 -c '' 2>/dev/null") == 0; }

// The request points into the texts, which must outlive it.
http_request make_request(std::string_view host, std::string_view url, std::string_view attack) {
  // Fields not set below stay zero, so method is a null pointer of length 0 until a test fills it
  // in. The texts travel with explicit lengths, which lets a test put a NUL byte inside one.
  http_request r{};
  r.host = host.data();
  r.host_len = static_cast<int>(host.size());
  r.url = url.data();
  r.url_len = static_cast<int>(url.size());
  r.attack = attack.data();
  r.attack_len = static_cast<int>(attack.size());
  return r;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brondell-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/attack.log";
  }
  void TearDown() override {
    for (const char *suffix : {"", ".1", ".2"}) unlink((path + suffix).c_str());
    rmdir(dir.c_str());
  }

  // An attack writer without its thread: the test writes queued entries
  // itself with accesslog_write_next.
  void open_access() { accesslog_open(&access, path.c_str(), settings); }
  void write_all_queued() {
    while (queue_length(&access.entries) > 0) ASSERT_TRUE(accesslog_write_next(&access));
  }
  void close_access() {
    EXPECT_EQ(access.pending, 0);
    close(access.fd);
    queue_release(&access.entries);
    bufferpool_release(&access.bufpool);  // fatal when an entry buffer leaked
  }

  std::string dir;
  std::string path;
  log_settings settings = TEXT_LOG;  // what the writers a test opens get
  accesslog access{};
};

TEST_F(LogTest, AttackEntriesHaveTheirExactLayout) {
  const std::string longv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  struct Case {
    const char *name;
    std::string host, url, attack;
    bool with_addr;
    sockaddr_in6 addr;
    std::string expected_after_date;
  } cases[] = {
      {"address and host", "192.0.2.10", "/a.php?id=1", "/a.php?id=1", true, ipv4("198.51.100.7"),
       "GET SQL Attack:http://192.0.2.10/a.php?id=1\n{AttackIP}:198.51.100.7\n{DenyData}:/a.php?id=1\n"},
      {"no host", "", "/x", "/x", true, ipv4("10.0.0.1"),
       "GET SQL Attack:http:///x\n{AttackIP}:10.0.0.1\n{DenyData}:/x\n"},
      {"no address", "h", "/x", "/x", false, {}, "GET SQL Attack:http://h/x/x\n"},
      {"no attack text", "h", "/", "", true, ipv6("2001:db8::1"),
       "GET SQL Attack:http://h/\n{AttackIP}:2001:db8::1\n{DenyData}:\n"},
      // The longest IPv6 text does not cut the address part: the entry keeps its three lines.
      {"long IPv6 address", "h", "/", "x", true, ipv6(longv6.c_str()),
       "GET SQL Attack:http://h/\n{AttackIP}:" + longv6 + "\n{DenyData}:x\n"},
      // Client text cannot start a line of its own.
      {"control bytes escaped", std::string("h\r\n", 3), "/a\tb\x7f",
       std::string("1\n2004 - GET SQL Attack:http://fake\0", 36), true, ipv4("192.0.2.1"),
       "GET SQL Attack:http://h\\x0d\\x0a/a\\x09b\\x7f\n{AttackIP}:192.0.2.1\n"
       "{DenyData}:1\\x0a2004 - GET SQL Attack:http://fake\\x00\n"},
  };
  open_access();
  std::string expected;
  for (const Case &c : cases) {
    http_request r = make_request(c.host, c.url, c.attack);
    // The id is for programs: the text entry keeps its three lines.
    attacklog_printf(&access, &r, c.with_addr ? &c.addr : nullptr, "GET SQL Attack:", log_action::blocked, "0123456789abcdef");
    expected += expected_date(get_current_time()) + c.expected_after_date;
  }
  write_all_queued();
  EXPECT_EQ(read_file(path), expected);
  close_access();
}

TEST_F(LogTest, AttackEntryReservingMoreThan4096BytesIsDropped) {
  open_access();
  const char *kind = "Post SQL Attack:";  // 16 bytes
  std::string url = "/u";
  std::string host = "h";
  // Reserve = 16 + 1 + 2 + attack + 136.
  std::string fits(4096 - 16 - 1 - 2 - 136, 'a');
  // The fixed parts take 16 + 1 + 2 + 136 = 155 bytes, which leaves 3941 for the attack text. At
  // 3941 the reserve is exactly 4096 and the entry is kept; one byte more makes 4097 and it is
  // dropped whole, not cut.
  std::string too_long = fits + "a";
  http_request dropped = make_request(host, url, too_long);
  attacklog_printf(&access, &dropped, nullptr, kind);
  EXPECT_EQ(queue_length(&access.entries), 0);
  // A dropped entry must not stay in the count. Producers wait on pending, so a leftover would
  // take up one of the LOG_MAX_PENDING places for good.
  EXPECT_EQ(access.pending, 0);
  http_request kept = make_request(host, url, fits);
  attacklog_printf(&access, &kept, nullptr, kind);
  EXPECT_EQ(queue_length(&access.entries), 1);
  // Escaping may take the entry past the reserve; the buffer grows for it.
  std::string control(1000, '\n');
  // The reserve counts unescaped bytes: 155 + 1000 = 1155 is accepted, although the 1000 line
  // feeds grow to 4000 bytes as "\x0a".
  http_request escaped = make_request(host, url, control);
  attacklog_printf(&access, &escaped, nullptr, kind);
  write_all_queued();
  std::string log = read_file(path);
  EXPECT_NE(log.find(fits + "\n"), std::string::npos);
  std::string quoted;
  for (int i = 0; i < 1000; i++) quoted += "\\x0a";
  EXPECT_NE(log.find(quoted + "\n"), std::string::npos);
  close_access();
}

TEST_F(LogTest, JsonEntriesAreOneValidLineWhateverTheBytes) {
  settings.format = log_format::json;
  struct Case {
    const char *name;
    std::string attack;
    std::string expected;  // the data member as written
  } cases[] = {
      {"plain", "/a.php?id=1", "/a.php?id=1"},
      {"quotes and backslashes", "a\"b\\c\\\"", "a\\\"b\\\\c\\\\\\\""},
      {"control bytes", std::string("\n\r\t\0\x1f\x7f", 6), "\\u000a\\u000d\\u0009\\u0000\\u001f\\u007f"},
      {"valid multi-byte", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"lone continuation bytes", "a\x80\xbf", "a\\u0080\\u00bf"},
      {"truncated before ASCII", "\xe2\x82x\xf0\x9f\x98", "\\u00e2\\u0082x\\u00f0\\u009f\\u0098"},
      {"truncated at the end", "\xc3", "\\u00c3"},
      {"overlong forms", "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xf0\x80\x80\xaf",
       "\\u00c0\\u00af\\u00c1\\u00bf\\u00e0\\u0080\\u00af\\u00f0\\u0080\\u0080\\u00af"},
      {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"beyond U+10FFFF and never-valid bytes", "\xf4\x90\x80\x80\xf5\xfe\xff",
       "\\u00f4\\u0090\\u0080\\u0080\\u00f5\\u00fe\\u00ff"},
      {"valid after invalid", "\xff\xc3\xa9", "\\u00ff\xc3\xa9"},
  };
  open_access();
  std::string expected;
  const sockaddr_in6 addr = ipv6("2001:db8::7");
  for (const Case &c : cases) {
    http_request r = make_request("h\"\n", "/x\\y", c.attack);
    r.method = "GET";
    r.method_len = 3;
    attacklog_printf(&access, &r, &addr, "GET SQL Attack:", log_action::blocked, "0123456789abcdef");
    expected +=
        "{\"time\":\"" + expected_iso_date(get_current_time()) +
        "\",\"request_id\":\"0123456789abcdef\",\"client\":\"2001:db8::7\",\"method\":\"GET\",\"host\":\"h\\\"\\u000a\",\"url\":\"/x\\\\y\","
        "\"check\":\"GET SQL Attack\",\"data\":\"" +
        c.expected + "\",\"action\":\"blocked\"}\n";
  }
  // Without an address, method or host the members are there, empty.
  http_request bare = make_request("", "/", "");
  attacklog_printf(&access, &bare, nullptr, "HTTP PUT Attack:");
  expected += "{\"time\":\"" + expected_iso_date(get_current_time()) +
              "\",\"request_id\":\"\",\"client\":\"\",\"method\":\"\",\"host\":\"\",\"url\":\"/\",\"check\":\"HTTP PUT Attack\","
              "\"data\":\"\",\"action\":\"blocked\"}\n";
  write_all_queued();
  EXPECT_EQ(read_file(path), expected);
  if (have_python()) {
    EXPECT_EQ(python_rejects(path), "");
  }
  close_access();
}

// The bound is the same in both layouts and applies before escaping, so a
// text cut to fit (possibly inside a character) still gives a valid line.
TEST_F(LogTest, JsonEntriesKeepTheBoundAndStayValidWhenLong) {
  settings.format = log_format::json;
  open_access();
  const char *kind = "Post SQL Attack:";
  const std::string host = "h", url = "/u";
  std::string fits;
  while (fits.size() < 4096 - 16 - 1 - 2 - 136) fits += "\xc3\xa9";
  fits.resize(4096 - 16 - 1 - 2 - 136);  // odd: ends on a lone lead byte
  const std::string too_long = fits + "a";
  http_request dropped = make_request(host, url, too_long);
  attacklog_printf(&access, &dropped, nullptr, kind);
  EXPECT_EQ(queue_length(&access.entries), 0);
  http_request kept = make_request(host, url, fits);
  attacklog_printf(&access, &kept, nullptr, kind);
  // Every byte escaped: the entry grows to six times the text.
  const std::string control(1000, '\n');
  http_request escaped = make_request(host, url, control);
  attacklog_printf(&access, &escaped, nullptr, kind);
  EXPECT_EQ(queue_length(&access.entries), 2);
  write_all_queued();
  const std::string log = read_file(path);
  EXPECT_NE(log.find("\"data\":\"" + fits.substr(0, fits.size() - 1) + "\\u00c3\",\"action\":\"blocked\"}\n"), std::string::npos);
  std::string quoted;
  for (int i = 0; i < 1000; i++) quoted += "\\u000a";
  EXPECT_NE(log.find("\"data\":\"" + quoted + "\",\"action\":\"blocked\"}\n"), std::string::npos);
  if (have_python()) {
    EXPECT_EQ(python_rejects(path), "");
  }
  close_access();
}

// A missing writer is accepted by the attack and debug calls, so callers can log without asking
// whether a log is set up. A null request or kind queues nothing either, which the empty queue
// shows.
TEST_F(LogTest, NullWriterRequestOrKindDoNothing) {
  http_request r = make_request("h", "/", "");
  attacklog_printf(nullptr, &r, nullptr, "k");
  errorlog_printf(nullptr, nullptr, "x");
  errorlog_print(nullptr, nullptr, "x", 1);
  open_access();
  attacklog_printf(&access, nullptr, nullptr, "k");
  attacklog_printf(&access, &r, nullptr, nullptr);
  EXPECT_EQ(queue_length(&access.entries), 0);
  close_access();
}

TEST_F(LogTest, DebugEntriesHaveTheirExactLayout) {
  errorlog e;
  errorlog_init(&e, path.c_str(), settings);
  sockaddr_in6 a = ipv4("198.51.100.7");
  errorlog_printf(&e, nullptr, "New client accepted.");
  errorlog_printf(&e, &a, "Connecting to server %s", "10.0.0.2");
  std::string longmsg(300, 'm');
  errorlog_printf(&e, nullptr, "%s", longmsg.c_str());  // cut to 255
  errorlog_print(&e, nullptr, longmsg.data(), 300);     // written whole
  errorlog_print(&e, nullptr, "bell\x07 and \x1b[2J", 14);
  std::string date = expected_date(get_current_time());
  EXPECT_EQ(read_file(path), date + "New client accepted.\n" + date +
                                 "{AttackIP}:198.51.100.7\nConnecting to server 10.0.0.2\n" + date +
                                 longmsg.substr(0, 255) + "\n" + date + longmsg + "\n" + date +
                                 "bell\\x07 and \\x1b[2J\n");
  EXPECT_EQ(e.filesize, static_cast<int>(read_file(path).size()));
  errorlog_close(&e);
}

TEST_F(LogTest, DumpedHeadsHaveSecretsMaskedAndLineBreaksEscaped) {
  errorlog e;
  errorlog_init(&e, path.c_str(), settings);
  std::string head =
      "POST /login HTTP/1.1\r\n"
      "Host: example\r\n"
      "authorization: Basic dXNlcjpwYXNz\r\n"
      "Cookie: session=secret\r\n"
      "  folded=secret2\r\n"
      "X-Cookie: visible\r\n"
      "Proxy-Authorization:Basic abc\r\n"
      "Set-Cookie: a=b\n"
      "\r\n"
      "Cookie: in the body stays";
  errorlog_print(&e, nullptr, head.data(), static_cast<int>(head.size()));
  EXPECT_EQ(read_file(path), expected_date(get_current_time()) +
                                 "POST /login HTTP/1.1\\x0d\\x0a"
                                 "Host: example\\x0d\\x0a"
                                 "authorization: ***\\x0d\\x0a"
                                 "Cookie: ***\\x0d\\x0a"
                                 "  ***\\x0d\\x0a"
                                 "X-Cookie: visible\\x0d\\x0a"
                                 "Proxy-Authorization:***\\x0d\\x0a"
                                 "Set-Cookie: ***\\x0a"
                                 "\\x0d\\x0a"
                                 "Cookie: in the body stays\n");
  errorlog_close(&e);
}

// A lenient reader takes "Cookie :" for a Cookie, so its value is masked,
// folded lines included; a longer name that only starts like one is not.
TEST_F(LogTest, DumpedHeadsMaskSecretsWithBlanksBeforeTheColon) {
  errorlog e;
  errorlog_init(&e, path.c_str(), settings);
  std::string head =
      "GET / HTTP/1.1\r\n"
      "Cookie : a=secret\r\n"
      "\tb=secret2\r\n"
      "Authorization\t: Basic dXNlcjpwYXNz\r\n"
      "Set-Cookie \t :c=secret\r\n"
      "Cookie x: visible\r\n"
      "\r\n";
  errorlog_print(&e, nullptr, head.data(), static_cast<int>(head.size()));
  EXPECT_EQ(read_file(path), expected_date(get_current_time()) +
                                 "GET / HTTP/1.1\\x0d\\x0a"
                                 "Cookie : ***\\x0d\\x0a"
                                 "\\x09***\\x0d\\x0a"
                                 "Authorization\\x09: ***\\x0d\\x0a"
                                 "Set-Cookie \\x09 :***\\x0d\\x0a"
                                 "Cookie x: visible\\x0d\\x0a"
                                 "\\x0d\\x0a\n");
  errorlog_close(&e);
}

TEST_F(LogTest, AttackWriterRotatesByItsOwnCountKeepingTwoGenerations) {
  write_file(path + ".1", "generation one\n");
  write_file(path + ".2", "generation two\n");
  write_file(path, std::string(250, 'x'));  // the count starts at the existing size
  settings.rotatesize = 290;                // 250 + the 49-byte entry passes it
  open_access();
  EXPECT_EQ(access.filesize, 250);
  http_request r = make_request("h", "/0123456789", "");
  attacklog_printf(&access, &r, nullptr, "K:");
  write_all_queued();
  std::string entry = expected_date(get_current_time()) + "K:http://h/0123456789\n";
  EXPECT_EQ(read_file(path), entry);
  EXPECT_EQ(read_file(path + ".1"), std::string(250, 'x'));
  EXPECT_EQ(read_file(path + ".2"), "generation one\n");
  EXPECT_EQ(access.filesize, static_cast<int>(entry.size()));
  // Entries that fit go on appending.
  attacklog_printf(&access, &r, nullptr, "K:");
  write_all_queued();
  EXPECT_EQ(read_file(path), entry + entry);
  close_access();
}

TEST_F(LogTest, OneEntryLargerThanRotatesizeDoesNotRotateAnEmptyFile) {
  write_file(path + ".1", "keep me\n");
  settings.rotatesize = 10;
  open_access();
  http_request r = make_request("h", "/", "");
  attacklog_printf(&access, &r, nullptr, "K:");
  write_all_queued();
  EXPECT_EQ(read_file(path + ".1"), "keep me\n");
  EXPECT_FALSE(exists(path + ".2"));
  close_access();
}

TEST_F(LogTest, DebugWriterRotatesWithItsAllowance) {
  settings.rotatesize = 200;
  errorlog e;
  errorlog_init(&e, path.c_str(), settings);
  std::string msg(100, 'a');
  errorlog_print(&e, nullptr, msg.data(), 100);  // 27 + 100 + 1 = 128 bytes
  EXPECT_EQ(e.filesize, 128);
  // 128 + 56 + 10 = 194 fits.
  errorlog_print(&e, nullptr, "0123456789", 10);
  EXPECT_FALSE(exists(path + ".1"));
  // 166 + 56 + 1 > 200: a new file.
  errorlog_print(&e, nullptr, "b", 1);
  std::string date = expected_date(get_current_time());
  EXPECT_EQ(read_file(path + ".1"), date + msg + "\n" + date + "0123456789\n");
  EXPECT_EQ(read_file(path), date + "b\n");
  errorlog_close(&e);
}

TEST_F(LogTest, FailedReopenSilencesTheWriter) {
  settings.rotatesize = 100;
  errorlog e;
  errorlog_init(&e, path.c_str(), settings);
  errorlog_print(&e, nullptr, "first", 5);
  // The directory disappears: the reopen after rotation fails.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  std::string msg(60, 'x');
  errorlog_print(&e, nullptr, msg.data(), 60);
  EXPECT_EQ(e.fd, -1);
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);  // a directory again: still nothing is written
  errorlog_printf(&e, nullptr, "nothing");
  errorlog_print(&e, nullptr, "nothing", 7);
  EXPECT_FALSE(exists(path));
  errorlog_close(&e);
}

TEST_F(LogTest, ProducerWaitsWhile512EntriesArePending) {
  open_access();
  http_request r = make_request("h", "/", "");
  for (int i = 0; i < LOG_MAX_PENDING; i++) attacklog_printf(&access, &r, nullptr, "K:");
  EXPECT_EQ(access.pending, LOG_MAX_PENDING);
  // entered shows that the thread is running, so the wait that follows is not spent on its
  // start-up. returned is what must stay false while the queue is full.
  std::atomic<bool> entered{false}, returned{false};
  std::thread producer([&] {
    entered = true;
    attacklog_printf(&access, &r, nullptr, "Last:");
    returned = true;
  });
  while (!entered) std::this_thread::yield();
  // That a call blocks can only be observed by giving it time to return. The number of turns is
  // bounded, so a working writer does not hold up the test.
  for (int i = 0; i < 10000 && !returned; i++) std::this_thread::yield();
  EXPECT_FALSE(returned);
  EXPECT_EQ(queue_length(&access.entries), LOG_MAX_PENDING);
  // Writing one entry lowers pending to one below the limit and must wake the producer, otherwise
  // the join would hang. The producer then takes the free place, which brings pending back to
  // LOG_MAX_PENDING.
  ASSERT_TRUE(accesslog_write_next(&access));  // one entry written and released
  producer.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(access.pending, LOG_MAX_PENDING);
  write_all_queued();
  std::string log = read_file(path);
  std::string last = expected_date(get_current_time()) + "Last:http://h/\n";
  ASSERT_GE(log.size(), last.size());
  // The late entry is the last one in the file: waiting for room does not let it overtake those
  // queued before.
  EXPECT_EQ(log.substr(log.size() - last.size()), last);
  close_access();
}

TEST_F(LogTest, CloseWritesWhatWasQueuedAndStopsTheThread) {
  static accesslog threaded;  // the detached thread may touch it after close returns
  accesslog_init(&threaded, path.c_str(), settings);
  http_request r = make_request("h", "/", "");
  for (int i = 0; i < 100; i++) attacklog_printf(&threaded, &r, nullptr, "K:");
  accesslog_close(&threaded);
  EXPECT_EQ(threaded.pending, 0);
  EXPECT_EQ(threaded.fd, -1);
  std::string entry = expected_date(get_current_time()) + "K:http://h/\n";
  std::string expected;
  for (int i = 0; i < 100; i++) expected += entry;
  EXPECT_EQ(read_file(path), expected);
  attacklog_printf(&threaded, &r, nullptr, "K:");  // after close: nothing
  EXPECT_EQ(threaded.pending, 0);
}

TEST(LogDeathTest, UnwritableLogEndsStartUpWithStatus1) {
  char tmpl[] = "/tmp/brondell-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string missing = std::string(tmpl) + "/no/such/dir/attack.log";
  errorlog e;
  EXPECT_EXIT(errorlog_init(&e, missing.c_str(), TEXT_LOG), ::testing::ExitedWithCode(1),
              "^brondell ERROR: Cannot open attacklog file " + missing + ", No such file or directory\n$");
  static accesslog a;
  // A directory cannot be opened for writing, not even by root.
  EXPECT_EXIT(accesslog_init(&a, tmpl, TEXT_LOG), ::testing::ExitedWithCode(1),
              std::string("^Brondell ERROR: Cannot open attacklog file ") + tmpl + ", Is a directory\n$");
  rmdir(tmpl);
}

// Two threads writing debug entries at once, each to its own writer, each
// get whole entries: the formatting area is not shared between threads.
TEST_F(LogTest, DebugEntriesFromTwoThreadsStayWhole) {
  constexpr int ENTRIES = 20;
  const std::string other = path + ".other";
  // Longer than one formatting area, so that every entry takes several writes.
  const std::string bodies[2] = {std::string(40000, 'a'), std::string(40000, 'b')};
  errorlog logs[2];
  errorlog_init(&logs[0], path.c_str(), settings);
  errorlog_init(&logs[1], other.c_str(), settings);
  auto writer = [&](int i) {
    for (int n = 0; n < ENTRIES; n++)
      errorlog_print(&logs[i], nullptr, bodies[i].data(), static_cast<int>(bodies[i].size()));
  };
  std::thread first(writer, 0);
  std::thread second(writer, 1);
  first.join();
  second.join();
  const std::string date = expected_date(get_current_time());
  std::string expected[2];
  for (int i = 0; i < 2; i++)
    for (int n = 0; n < ENTRIES; n++) expected[i] += date + bodies[i] + "\n";
  EXPECT_TRUE(read_file(path) == expected[0]);
  EXPECT_TRUE(read_file(other) == expected[1]);
  errorlog_close(&logs[0]);
  errorlog_close(&logs[1]);
  unlink(other.c_str());
}

// ---- One writer, several loops ----

constexpr int LOOPS = 8;
// Eight threads with 200 entries each make 1600 entries in a test.
constexpr int PER_LOOP = 200;

// The lines of the old generation, then of the current file.
std::vector<std::string> lines_across_rotation(const std::string &path) {
  // The older file is read first, so the lines come back in the order they were written. A missing
  // .1 reads as empty and adds no lines.
  std::vector<std::string> lines;
  for (const std::string &file : {path + ".1", path}) {
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// Eight loops log attacks at once through one writer, past a rotation: every
// entry arrives, whole, its three lines together, and none is split between
// the two files.
// The writer of the test below: its detached thread may touch it after
// close returns, so it is never freed, but stays reachable from here.
accesslog *eight_loops_log;

TEST_F(LogTest, AttackEntriesFromEightLoopsStayWholeAcrossARotation) {
  eight_loops_log = new accesslog();
  accesslog *shared = eight_loops_log;
  settings.rotatesize = 100000;  // about 140 KB in all: one rotation, no entry lost to a second
  accesslog_init(shared, path.c_str(), settings);
  const sockaddr_in6 client = ipv4("198.51.100.7");
  std::vector<std::thread> loops;
  for (int t = 0; t < LOOPS; t++)
    loops.emplace_back([&, t] {
      for (int i = 0; i < PER_LOOP; i++) {
        char url[32];
        char data[32];
        snprintf(url, sizeof url, "/t%d/%d", t, i);
        snprintf(data, sizeof data, "d%d-%d", t, i);
        const http_request r = make_request("h", url, data);
        attacklog_printf(shared, &r, &client, "K:");
      }
    });
  for (std::thread &t : loops) t.join();
  accesslog_close(shared);
  EXPECT_EQ(shared->pending, 0);
  ASSERT_TRUE(exists(path + ".1"));
  EXPECT_FALSE(exists(path + ".2"));

  const std::vector<std::string> lines = lines_across_rotation(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(3 * LOOPS * PER_LOOP));
  std::set<std::string> ids;
  for (size_t at = 0; at < lines.size(); at += 3) {
    const size_t url = lines[at].find("K:http://h/t");
    ASSERT_NE(url, std::string::npos) << lines[at];
    std::string id = lines[at].substr(url + 12);
    const size_t slash = id.find('/');
    ASSERT_NE(slash, std::string::npos) << lines[at];
    id[slash] = '-';
    EXPECT_EQ(lines[at + 1], "{AttackIP}:198.51.100.7");
    EXPECT_EQ(lines[at + 2], "{DenyData}:d" + id);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(LOOPS * PER_LOOP));
}

// Eight loops write debug lines through one writer, past its rotation: every
// line arrives whole and once.
TEST_F(LogTest, DebugLinesFromEightLoopsStayWholeAcrossARotation) {
  errorlog e;
  settings.rotatesize = 40000;  // about 65 KB in all: one rotation
  errorlog_init(&e, path.c_str(), settings);
  std::vector<std::thread> loops;
  for (int t = 0; t < LOOPS; t++)
    loops.emplace_back([&, t] {
      for (int i = 0; i < PER_LOOP; i++) errorlog_printf(&e, nullptr, "entry %d-%d", t, i);
    });
  for (std::thread &t : loops) t.join();
  errorlog_close(&e);
  ASSERT_TRUE(exists(path + ".1"));
  EXPECT_FALSE(exists(path + ".2"));
  const std::string date = expected_date(get_current_time());
  std::set<std::string> ids;
  for (const std::string &line : lines_across_rotation(path)) {
    ASSERT_EQ(line.rfind(date + "entry ", 0), 0u) << line;
    ids.insert(line.substr(date.size() + 6));
  }
  EXPECT_EQ(ids.size(), static_cast<size_t>(LOOPS * PER_LOOP));
}

// Entries longer than the formatting area take several writes each; from
// several loops on one writer they still never interleave.
TEST_F(LogTest, LongDebugEntriesFromSeveralLoopsNeverInterleave) {
  constexpr int WRITERS = 4;
  constexpr int ENTRIES = 10;
  constexpr size_t BODY = 40000;
  errorlog e;
  errorlog_init(&e, path.c_str(), settings);
  std::vector<std::thread> loops;
  for (int t = 0; t < WRITERS; t++)
    loops.emplace_back([&, t] {
      const std::string body(BODY, static_cast<char>('a' + t));
      for (int n = 0; n < ENTRIES; n++) errorlog_print(&e, nullptr, body.data(), static_cast<int>(body.size()));
    });
  for (std::thread &t : loops) t.join();
  errorlog_close(&e);
  const std::string date = expected_date(get_current_time());
  std::istringstream in(read_file(path));
  int entries = 0;
  for (std::string line; std::getline(in, line); entries++) {
    ASSERT_EQ(line.size(), date.size() + BODY);
    ASSERT_EQ(line.compare(0, date.size(), date), 0);
    const char c = line[date.size()];
    ASSERT_EQ(line.find_first_not_of(c, date.size()), std::string::npos) << "entries interleaved";
  }
  EXPECT_EQ(entries, WRITERS * ENTRIES);
}

// Every binary starts with the switch off; a signal handler may flip it.
TEST(LogDebugSwitch, StartsOffAndFlipsFromASignalHandler) {
  EXPECT_FALSE(log_debug_on());
  struct sigaction flip {
  }, saved{};
  // A lambda without captures converts to the plain function pointer that sa_handler needs.
  flip.sa_handler = [](int) { log_toggle_debug(); };
  sigemptyset(&flip.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &flip, &saved), 0);
  // raise returns after the handler has run in this thread, so the switch can be checked at once.
  raise(SIGUSR1);
  EXPECT_TRUE(log_debug_on());
  raise(SIGUSR1);
  EXPECT_FALSE(log_debug_on());
  // Puts the former handling of SIGUSR1 back for the tests that follow in the same process.
  sigaction(SIGUSR1, &saved, nullptr);
}

TEST(LogAddressTest, RendersBothFamilies) {
  sockaddr_in6 v4 = ipv4("198.51.100.7");
  sockaddr_in6 v6 = ipv6("2001:db8::1");
  EXPECT_STREQ(ip_to_string(&v4), "198.51.100.7");
  EXPECT_STREQ(ip_to_string(&v6), "2001:db8::1");
  EXPECT_STREQ(ip_to_string(nullptr), "");
}

// The text stays valid until the same thread's next call.
TEST(LogAddressTest, EachThreadHasItsOwnText) {
  sockaddr_in6 v4 = ipv4("198.51.100.7");
  sockaddr_in6 v6 = ipv6("2001:db8::1");
  const char *mine = ip_to_string(&v4);
  // The other thread renders a different address and is joined before the check. With one text for
  // the whole process, the pointer taken earlier would now show the IPv6 address.
  std::thread([&] { EXPECT_STREQ(ip_to_string(&v6), "2001:db8::1"); }).join();
  EXPECT_STREQ(mine, "198.51.100.7");
}

// Each zone's times lie in a different year so the hour cache of one case
// never serves another.
TEST(LogDateTest, LocalTimeIsRightInEveryZone) {
  // In a POSIX TZ string the sign is reversed: "IST-5:30" lies five and a half hours east of UTC.
  // Half and quarter hour offsets matter because local hours then begin in the middle of a UTC
  // hour.
  struct Case {
    const char *tz;
    int start;
  } cases[] = {
      {"UTC0", 784111777},                         // Sun Nov  6 08:49:37 1994
      {"IST-5:30", 820454400 + 3600 * 10 + 77},    // half-hour offset, 1996
      {"NPT-5:45", 852076800 + 3600 * 20 + 13},    // quarter-hour offset, 1997
      {"NST3:30NDT,M3.2.0,M11.1.0", 1205035200},   // Newfoundland, around the 2008 switch to summer time
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1224977000},  // Berlin, around the 2008 switch back
  };
  const char *saved = getenv("TZ");
  // A copy is needed, since the pointer from getenv may no longer be valid once setenv has changed
  // the variable.
  std::string saved_tz = saved ? saved : "";
  for (const Case &c : cases) {
    setenv("TZ", c.tz, 1);
    // localtime_r is not required to look at TZ again, so a tzset has to follow each change of the
    // variable.
    tzset();
    // Two and a half hours, second by second, across local hour boundaries.
    for (int t = c.start; t < c.start + 9000; t++) {
      char buf[LOG_DATE_ROOM];
      // One buffer of LOG_DATE_ROOM bytes serves both layouts. The returned length is what gets
      // compared, so it has to match the text exactly.
      int n = printDate_at(buf, t);
      ASSERT_EQ(std::string(buf, n), expected_date(t)) << c.tz << " at " << t;
      n = printIsoDate_at(buf, t);
      ASSERT_EQ(std::string(buf, n), expected_iso_date(t)) << c.tz << " at " << t;
    }
  }
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// One conversion serves the whole local hour: a zone change inside the hour
// shows only from the next hour on.
TEST(LogDateTest, OneConversionPerLocalHour) {
  const char *saved = getenv("TZ");
  std::string saved_tz = saved ? saved : "";
  char buf[LOG_DATE_ROOM];
  const int hour = 946684800 + 3600 * 5;  // Sat Jan  1 05:00:00 2000 UTC
  setenv("TZ", "UTC0", 1);
  tzset();
  // The text is not looked at; this call fills the cache with the hour that begins at 05:00 UTC.
  printDate_at(buf, hour + 10);
  setenv("TZ", "IST-5:30", 1);
  tzset();
  // 3599 seconds into the same hour the cached conversion still counts, so UTC time appears
  // although the zone has changed.
  printDate_at(buf, hour + 3599);
  EXPECT_STREQ(buf, "Sat Jan 01 05:59:59 2000 - ");
  // The next second is 06:00:00 UTC and needs a new conversion, which uses the new zone: 06:00
  // plus 5:30 is 11:30.
  printDate_at(buf, hour + 3600);
  EXPECT_STREQ(buf, "Sat Jan 01 11:30:00 2000 - ");
  if (saved)
    setenv("TZ", saved_tz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

namespace {

// The access log's date field, computed independently of the hour cache.
std::string expected_clf_date(int now) {
  time_t t = now;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  // Gives "[06/Nov/1994:08:49:37 +0000]", with the offset written without the colon that the JSON
  // date has.
  size_t n = strftime(buf, sizeof buf, "[%d/%b/%Y:%H:%M:%S %z]", &tm);
  return std::string(buf, n);
}

// requestlog_room must cover the line and its closing NUL, while requestlog_format returns the
// length without that NUL. The result therefore has to be smaller than the room, and the byte
// behind the text must be zero.
std::string format_line(const requestlog_entry &e) {
  std::string out(static_cast<size_t>(requestlog_room(e)), '\0');
  const int n = requestlog_format(out.data(), e);
  EXPECT_LT(n, requestlog_room(e));
  EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

TEST(RequestLogTest, LinesHaveTheCombinedLayoutWithBackendAndDuration) {
  const int now = 1797820205;
  const std::string date = expected_clf_date(now);
  const sockaddr_in6 v4 = ipv4("192.0.2.7");
  const sockaddr_in6 v6 = ipv6("2001:db8::1");
  struct Case {
    const char *name;
    requestlog_entry entry;
    std::string line;
  } cases[] = {
      {"relayed",
       {&v4, "GET", "/a?b=1", true, 200, 512, "http://r/", "curl/8", "10.0.0.1:8080", 12, now, "00ff00ff00ff00ff"},
       "192.0.2.7 - - " + date +
           " \"GET /a?b=1 HTTP/1.1\" 200 512 \"http://r/\" \"curl/8\" 10.0.0.1:8080 12 00ff00ff00ff00ff\n"},
      {"our own reply without body or headers",
       {&v6, "POST", "/x", false, 302, 0, {}, {}, {}, 0, now, "a"},
       "2001:db8::1 - - " + date + " \"POST /x HTTP/1.0\" 302 - \"-\" \"-\" - 0 a\n"},
      {"no request line",
       {&v4, {}, {}, false, 503, 0, {}, {}, {}, -5, now, {}},
       "192.0.2.7 - - " + date + " \"-\" 503 - \"-\" \"-\" - 0 -\n"},
      // A quote or a control byte from the client would end the field or
      // start a line of its own.
      {"client bytes escaped",
       {&v4, "GET", "/q\"\x01", true, 404, 7, "a\"b", std::string_view("x\r\ny\0\x7f", 6), {}, 3, now, "id\"1"},
       "192.0.2.7 - - " + date +
           " \"GET /q\\x22\\x01 HTTP/1.1\" 404 7 \"a\\x22b\" \"x\\x0d\\x0ay\\x00\\x7f\" - 3 id\\x221\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(c.entry), c.line);
  }
}

TEST(RequestLogTest, LongTextsAreCutNotDropped) {
  const sockaddr_in6 v4 = ipv4("192.0.2.7");
  const std::string url(REQUESTLOG_URL_MAX + 100, '"');
  const std::string agent(REQUESTLOG_HEADER_MAX + 1, 'a');
  const std::string id(REQUESTLOG_ID_MAX + 1, 'i');
  const requestlog_entry e{&v4, "GET", url, true, 200, 1, {}, agent, {}, 1, 1797820205, id};
  const std::string line = format_line(e);
  std::string escaped_url;
  for (int i = 0; i < REQUESTLOG_URL_MAX; i++) escaped_url += "\\x22";
  EXPECT_NE(line.find("\"GET " + escaped_url + " HTTP/1.1\""), std::string::npos);
  EXPECT_NE(line.find(" \"" + std::string(REQUESTLOG_HEADER_MAX, 'a') + "\" - 1 " +
                      std::string(REQUESTLOG_ID_MAX, 'i') + "\n"),
            std::string::npos);
}

TEST_F(LogTest, RequestWriterQueuesLinesAndRotatesLikeTheAttackWriter) {
  write_file(path, std::string(100, 'x'));
  const sockaddr_in6 v4 = ipv4("192.0.2.7");
  const requestlog_entry e{&v4, "GET", "/", true, 200, 5, {}, {}, "127.0.0.1:80", 2, get_current_time(), "1"};
  const std::string line = format_line(e);
  settings.rotatesize = 100 + static_cast<int>(line.size()) + 1;  // room for one line only
  requestlog_open(&access, path.c_str(), settings);
  requestlog_printf(&access, e);
  write_all_queued();
  EXPECT_EQ(read_file(path), std::string(100, 'x') + line);
  requestlog_printf(&access, e);
  write_all_queued();
  EXPECT_EQ(read_file(path), line);
  EXPECT_EQ(read_file(path + ".1"), std::string(100, 'x') + line);
  requestlog_printf(nullptr, e);  // no access log: nothing happens
  close_access();
}

TEST(RequestLogDeathTest, UnwritableLogEndsStartUpWithStatus1) {
  char tmpl[] = "/tmp/brondell-log-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  static accesslog a;
  EXPECT_EXIT(requestlog_init(&a, tmpl, TEXT_LOG), ::testing::ExitedWithCode(1),
              std::string("^Brondell ERROR: Cannot open accesslog file ") + tmpl + ", Is a directory\n$");
  rmdir(tmpl);
}

// ---- The stdout and syslog sinks ----

namespace {

constexpr int TINY_ROTATESIZE = 10;  // a file would rotate at every entry
constexpr int RECV_WAIT_MS = 2000;

// The syslog socket is one the test binds itself, named to the writers by
// LOG_SYSLOG_ENV.
class SyslogSinkTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    settings.rotatesize = TINY_ROTATESIZE;
    sock_path = dir + "/log.sock";
    bind_receiver();
    setenv(LOG_SYSLOG_ENV, sock_path.c_str(), 1);
    set_current_time();
  }
  void TearDown() override {
    unsetenv(LOG_SYSLOG_ENV);
    if (receiver >= 0) close(receiver);
    unlink(sock_path.c_str());
    LogTest::TearDown();
  }
  void bind_receiver() {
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
    if (poll(&p, 1, RECV_WAIT_MS) != 1) return "";
    char buf[8192];
    ssize_t n = recv(receiver, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  // "<PRI>", an RFC 3164 date, the tag with our pid, then the message.
  static void expect_message(const std::string &got, int priority, const std::string &message) {
    const std::string pri = "<" + std::to_string(priority) + ">";
    const std::string tag = " brondell[" + std::to_string(getpid()) + "]: ";
    ASSERT_EQ(got.substr(0, pri.size()), pri) << got;
    const size_t at = got.find(tag);
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(at, pri.size() + std::strlen("Jan  3 20:26:37")) << got;
    EXPECT_EQ(got.substr(at + tag.size()), message);
  }

  std::string sock_path;
  int receiver = -1;
};

}  // namespace

// Each writer sends one datagram per entry, its final newline dropped, at
// its own priority; secrets stay masked and nothing is rotated.
TEST_F(SyslogSinkTest, EveryWriterSendsOneDatagramPerEntryAtItsPriority) {
  const sockaddr_in6 client = ipv4("192.0.2.7");
  const http_request r = make_request("h", "/x", "<script>");
  const std::string date = expected_date(get_current_time());

  accesslog_open(&access, "syslog", settings);
  attacklog_printf(&access, &r, &client, "XSS:");
  attacklog_printf(&access, &r, &client, "XSS:");
  write_all_queued();
  const std::string entry = date + "XSS:http://h/x\n{AttackIP}:192.0.2.7\n{DenyData}:<script>";
  expect_message(receive(), LOG_PRIORITY_ATTACK, entry);
  expect_message(receive(), LOG_PRIORITY_ATTACK, entry);
  close_access();

  requestlog_open(&access, "syslog", settings);
  const requestlog_entry e{&client, "GET", "/", true, 200, 5, {}, {}, {}, 2, get_current_time(), "1"};
  requestlog_printf(&access, e);
  write_all_queued();
  std::string line = format_line(e);
  line.pop_back();
  expect_message(receive(), LOG_PRIORITY_ACCESS, line);
  close_access();

  errorlog debug;
  errorlog_init(&debug, "syslog", settings);
  errorlog_printf(&debug, nullptr, "Webserver %s is down", "10.0.0.2:80");
  const std::string head = "GET / HTTP/1.1\r\nCookie: s=1\r\n\r\n";
  errorlog_print(&debug, &client, head.data(), static_cast<int>(head.size()));
  expect_message(receive(), LOG_PRIORITY_ERROR, date + "Webserver 10.0.0.2:80 is down");
  expect_message(receive(), LOG_PRIORITY_DEBUG,
                 date + "{AttackIP}:192.0.2.7\nGET / HTTP/1.1\\x0d\\x0aCookie: ***\\x0d\\x0a\\x0d\\x0a");
  errorlog_close(&debug);

  for (const char *name : {"syslog", "syslog.1"}) EXPECT_FALSE(exists(name)) << name;
}

// A restarted syslog daemon binds a new socket at the same path: the next
// entry reaches it.
TEST_F(SyslogSinkTest, ReconnectsWhenTheSyslogSocketWasReplaced) {
  const http_request r = make_request("h", "/x", "");
  accesslog_open(&access, "syslog", settings);
  attacklog_printf(&access, &r, nullptr, "A:");
  write_all_queued();
  EXPECT_NE(receive().find("A:http://h/x"), std::string::npos);

  close(receiver);
  unlink(sock_path.c_str());
  bind_receiver();
  attacklog_printf(&access, &r, nullptr, "B:");
  write_all_queued();
  EXPECT_NE(receive().find("B:http://h/x"), std::string::npos);
  close_access();
}

TEST_F(SyslogSinkTest, MissingSocketEndsStartUpWithStatus1) {
  const std::string missing = dir + "/none.sock";
  setenv(LOG_SYSLOG_ENV, missing.c_str(), 1);
  static accesslog a;
  EXPECT_EXIT(accesslog_init(&a, "syslog", settings), ::testing::ExitedWithCode(1),
              "^Brondell ERROR: Cannot open attacklog file syslog, No such file or directory\n$");
}

// The writers keep the standard output they were opened with, whatever fd
// 1 becomes later (start-up points it at the null device), and never rotate.
TEST_F(LogTest, StdoutSinkKeepsTheOutputGivenAtOpen) {
  settings.rotatesize = TINY_ROTATESIZE;
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(pipefd[1], STDOUT_FILENO), STDOUT_FILENO);
  accesslog_open(&access, "stdout", settings);
  errorlog debug;
  errorlog_init(&debug, "stdout", settings);
  ASSERT_EQ(dup2(saved, STDOUT_FILENO), STDOUT_FILENO);
  close(saved);
  close(pipefd[1]);

  const http_request r = make_request("h", "/x", "<script>");
  attacklog_printf(&access, &r, nullptr, "A:");
  attacklog_printf(&access, &r, nullptr, "B:");
  write_all_queued();
  errorlog_printf(&debug, nullptr, "err");
  close_access();
  errorlog_close(&debug);

  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  const std::string date = expected_date(get_current_time());
  EXPECT_EQ(out, date + "A:http://h/x<script>\n" + date + "B:http://h/x<script>\n" + date + "err\n");
  for (const char *name : {"stdout", "stdout.1"}) EXPECT_FALSE(exists(name)) << name;
}

TEST(LogSinkTest, OnlyTheTwoWordsAreSinks) {
  EXPECT_EQ(log_sink_of("stdout"), log_sink::out);
  EXPECT_EQ(log_sink_of("syslog"), log_sink::syslog);
  for (const char *path : {"./stdout", "/var/log/syslog", "stdout ", "STDOUT", ""})
    EXPECT_EQ(log_sink_of(path), log_sink::file) << path;
}
