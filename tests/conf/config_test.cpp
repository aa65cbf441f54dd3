/*
 * Drives config_init with small configuration texts and checks its return code, the exact messages
 * it prints and the values it leaves in the global Config. The fixture's load writes a text into a
 * temporary directory and hands the path to load_path, which captures standard error during the
 * call. Config is shared by the whole process, so a field check speaks for the latest load, and
 * reloading within one test shows that settings return to their defaults. Descriptor limits are
 * tried in forked children, because an unprivileged process cannot undo a lowered hard limit.
 * Address parsing and pattern matching are also tested directly.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "conf/conf.h"

namespace {

// What one config_init call gave. The tests expect rc to be 0 for an accepted file and -1 once any
// line, or the file itself, is refused; errors holds the captured text as one string, line breaks
// included.
struct result {
  int rc;
  std::string errors;
};

// Gives a test its own directory under /tmp for the configuration text, the captured messages and
// the pages it writes. googletest builds a new fixture object for each test, so dir_ does not
// carry over, while Config does, being global.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal. If it fails, the fatal assertion ends SetUp before dir_ is
    // set and googletest skips the test body.
    char dir[] = "/tmp/conf_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }

  // Runs even after a failed SetUp; dir_ is then empty and rm -rf without an operand removes
  // nothing. The path goes to the shell unquoted, so the template in SetUp must stay free of
  // spaces and shell characters.
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  // Inserts the string with its length, so NUL bytes reach the file too, as ErrorPageIsReadWhole
  // needs. The stream is a temporary that closes at the end of its statement, which puts the data
  // in the file before the caller gets the path. Writing the same name again replaces the file,
  // and that lets a test call load repeatedly.
  std::string write_file(const std::string &name, const std::string &text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Runs config_init on text and returns its result and everything it
  // printed on standard error.
  result load(const std::string &text) { return load_path(write_file("brondell.conf", text)); }

  // Points descriptor 2 at a file while config_init runs and restores it afterwards. Working on
  // the descriptor catches the messages whichever way they are written to standard error. It takes
  // a path and not a text so that a missing file or a directory can be tried as well.
  result load_path(const std::string &path) {
    // Output that is already pending belongs to the real standard error; left in the buffer it
    // would end up in the capture and spoil the exact comparison.
    std::fflush(stderr);
    const std::string capture = dir_ + "/stderr";
    // The duplicate keeps the original standard error reachable, since the dup2 below closes
    // descriptor 2 before reusing the number.
    const int saved = dup(2);
    // O_TRUNC drops the messages of an earlier load in the same test; those were already copied
    // into that load's result.
    const int fd = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    // Descriptor 2 now refers to the same open file. Keeping this one as well would leak a
    // descriptor with each load.
    close(fd);
    const int rc = config_init(path.c_str());
    // Must come before the second dup2: messages still buffered would otherwise go to the restored
    // standard error and be absent from the capture.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::ifstream in(capture);
    std::stringstream ss;
    // For an empty capture this insertion sets the fail bit of ss, but str() still returns an
    // empty string, the value expected of a load without messages.
    ss << in.rdbuf();
    return {rc, ss.str()};
  }

  // Kept without a trailing slash: callers append "/" and a name, and UnreadableFileIsReported
  // looks for this exact text in a message.
  std::string dir_;
};

std::string repeat_lines(const std::string &line, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += line;
  return s;
}

// n listen lines on ports of their own.
std::string distinct_listens(int n) {
  std::string s;
  // Ports count up from 8080, so 17 lines end at 8096. With a shared port the second line would be
  // reported as an overlap and the test would not reach the limit of 16.
  for (int i = 0; i < n; i++) s += "listen 127.0.0.1 " + std::to_string(8080 + i) + "\n";
  return s;
}

// One backend line with the host names h0, h1 and so on. With 32 names the last is h31 and the
// line is accepted; with 33 it is refused.
std::string webserver_line(int hostnames) {
  std::string s = "webserver 10.0.0.1 80";
  for (int i = 0; i < hostnames; i++) s += " h" + std::to_string(i);
  return s + "\n";
}

// A sockaddr_in6 is large enough to hold either address family, and Config keeps IPv4 addresses in
// it laid out as a sockaddr_in. Check the family first when it is not known from the text that was
// loaded.
const sockaddr_in *v4(const sockaddr_in6 &a) { return reinterpret_cast<const sockaddr_in *>(&a); }

// One row of the error table: a label for failure output, the file's text and the complete
// standard error it must produce.
struct error_case {
  const char *name;
  std::string text;
  std::string errors;
};

// Loads each text of the table and compares everything printed with the expected string, so a
// changed word, a missing message or an additional one fails the case. Texts with several bad
// lines show that parsing goes on after an error and reports in file order.
TEST_F(ConfigTest, EachErrorIsReportedWithItsLineAndTheFileFails) {
  const error_case cases[] = {
      {"capitalised directive", "Enable_caching yes\n",
       "Config ERROR (line 1): invalid directive Enable_caching\n"},
      {"comments and blank lines count", "# one\n\n   # indented\n\t\nenable_caching y\n",
       "Config ERROR (line 5): enable_caching must be yes or no, not y\n"},
      {"listen one argument", "listen 127.0.0.1\n", "Config ERROR (line 1): listen takes 2 argument\n"},
      {"listen port 0", "listen 127.0.0.1 0\n", "Config ERROR (line 1): invalid port 0\n"},
      {"listen port too big", "listen 127.0.0.1 65536\n", "Config ERROR (line 1): invalid port 65536\n"},
      {"listen all-ones address", "listen 255.255.255.255 80\n",
       "Config ERROR (line 1): invalid listen IP address 255.255.255.255\n"},
      {"17th listen", distinct_listens(17),
       "Config ERROR (line 17): Too many listen declarations, maximum is 16\n"},
      {"listen twice", "listen 127.0.0.1 8080\n#\nlisten 127.0.0.1 8080\n",
       "Config ERROR (line 3): listen 127.0.0.1 8080 overlaps the listen of line 1\n"},
      {"listen twice, written apart", "listen ::1 8080\nlisten [0:0::1] 8080\n",
       "Config ERROR (line 2): listen [0:0::1] 8080 overlaps the listen of line 1\n"},
      {"specific after wildcard", "listen 0.0.0.0 8080\nlisten 127.0.0.1 8080\n",
       "Config ERROR (line 2): listen 127.0.0.1 8080 overlaps the listen of line 1\n"},
      {"wildcard after specific", "listen ::1 8080\nlisten :: 8080\n",
       "Config ERROR (line 2): listen :: 8080 overlaps the listen of line 1\n"},
      {"IPv6 wildcard takes IPv4 too", "listen 127.0.0.1 8080\nlisten :: 8080\nlisten 0.0.0.0 8080\n",
       "Config ERROR (line 2): listen :: 8080 overlaps the listen of line 1\n"
       "Config ERROR (line 3): listen 0.0.0.0 8080 overlaps the listen of line 1\n"},
      {"metrics on a listen's port", "listen 0.0.0.0 8080\nmetrics_listen 127.0.0.1 8080\n",
       "Config ERROR (line 2): metrics_listen 127.0.0.1 8080 overlaps the listen of line 1\n"},
      {"listen on the metrics port", "metrics_listen 127.0.0.1 9180\nlisten 127.0.0.1 9180\n",
       "Config ERROR (line 2): listen 127.0.0.1 9180 overlaps the metrics_listen of line 1\n"},
      {"metrics_listen one argument", "metrics_listen 127.0.0.1\n",
       "Config ERROR (line 1): metrics_listen takes 2 arguments\n"},
      {"metrics_listen bad port", "metrics_listen 127.0.0.1 70000\n",
       "Config ERROR (line 1): invalid metrics_listen port 70000\n"},
      {"metrics_listen bad address", "metrics_listen 127.0.0.x 9180\n",
       "Config ERROR (line 1): invalid metrics_listen IP address 127.0.0.x\n"},
      {"backendip missing", "backendip\n", "Config ERROR (line 1): backendip takes 1 argument\n"},
      {"backendip invalid", "backendip nowhere\n",
       "Config ERROR (line 1): invalid backendip address nowhere\n"},
      {"webserver one argument", "webserver 10.0.0.1\n",
       "Config ERROR (line 1): webserver takes 2 arguments\n"},
      {"webserver port", "webserver 10.0.0.1 http\n", "Config ERROR (line 1): Invalid webserver port http\n"},
      {"webserver address", "webserver 10.0.0.300 80\n",
       "Config ERROR (line 1): Invalid webserver IP address 10.0.0.300\n"},
      {"65th webserver", repeat_lines("webserver 10.0.0.1 80\n", 65),
       "Config ERROR (line 65): too many webserver directives, maximum is 64\n"},
      {"33 host names", webserver_line(33),
       "Config ERROR (line 1): Too many webserver host names specified\n"},
      {"yes/no missing", "enable_compression\n",
       "Config ERROR (line 1): enable_compression takes 1 argument\n"},
      {"getsql value", "enable_sec_getsql maybe\n",
       "Config ERROR (line 1): enable_sec_sql must be yes or no, not maybe\n"},
      {"postsql value", "enable_sec_postsql yess\n",
       "Config ERROR (line 1): enable_sec_sql must be yes or no, not yess\n"},
      {"postsql missing", "enable_sec_postsql\n",
       "Config ERROR (line 1): enable_sec_postsql takes 1 argument\n"},
      {"cookiesql value", "enable_sec_cookiesql 1\n",
       "Config ERROR (line 1): enable_sec_cookiesql must be yes or no, not 1\n"},
      {"cache_memory missing", "cache_memory\n", "Config ERROR (line 1): cache_memory takes 1 argument\n"},
      {"cache_memory negative", "cache_memory -1\n", "Config ERROR (line 1): invalid cache_memory size -1\n"},
      {"cache_memory not digit first", "cache_memory +5\n",
       "Config ERROR (line 1): invalid cache_memory size +5\n"},
      {"cache_memory too big", "cache_memory 2048\n",
       "Config ERROR (line 1): cache_memory 2048 is too big\n"},
      {"max_cacheditem_size too big", "max_cacheditem_size 2097152\n",
       "Config ERROR (line 1): invalid max_cacheditem_size 2097152\n"},
      {"max_url_length negative", "max_url_length -5\n",
       "Config ERROR (line 1): invalid max_url_length size -5\n"},
      {"cache_expires negative", "cache_expires -1\n", "Config ERROR (line 1): invalid cache_expires -1\n"},
      {"cache_expires overflows", "cache_expires 596524\n",
       "Config ERROR (line 1): invalid cache_expires 596524\n"},
      {"dns_expires overflows", "dns_expires 99999999999999999999\n",
       "Config ERROR (line 1): invalid dns_expires 99999999999999999999\n"},
      {"dns_expires missing", "dns_expires\n", "Config ERROR (line 1): dns_expires takes 1 argument\n"},
      {"user missing", "user\n", "Config ERROR (line 1): user takes one argument\n"},
      {"user unknown", "user no_such_user_here\n",
       "Config ERROR (line 1): user no_such_user_here does not exist\n"},
      {"errorpage missing", "errorpage /nonexistent/page.html\n",
       "Config ERROR (line 1): Unable to open errorpage /nonexistent/page.html, No such file or directory\n"},
      {"rotatesize zero", "rotatesize 0\n", "Config ERROR (line 1): invalid rotatesize 0\n"},
      {"rotatesize no digits", "rotatesize big\n", "Config ERROR (line 1): invalid rotatesize big\n"},
      {"rotatesize too big", "rotatesize 2048\n", "Config ERROR (line 1): rotatesize 2048 must be < 2048\n"},
      {"pattern empty", "cookie_sqlfilter \"\"\n",
       "Config ERROR (line 1): cookie_sqlfilter length must less than 256, not \n"},
      {"pattern does not compile", "get_sqlfilter (abc\n",
       "Config ERROR (line 1): get_sqlfilter pattern (abc does not compile: missing closing parenthesis\n"},
      {"XSS switches", "# the body\nenable_sec_postxss y\nenable_sec_postxss\nenable_sec_cookiexss 0\n",
       "Config ERROR (line 2): enable_sec_postxss must be yes or no, not y\n"
       "Config ERROR (line 3): enable_sec_postxss takes 1 argument\n"
       "Config ERROR (line 4): enable_sec_cookiexss must be yes or no, not 0\n"},
      {"XSS patterns", "post_xssfilter\ncookie_xssfilter \"\"\npost_xssfilter <(a\n",
       "Config ERROR (line 1): post_xssfilter takes 1 argument\n"
       "Config ERROR (line 2): cookie_xssfilter length must less than 256, not \n"
       "Config ERROR (line 3): post_xssfilter pattern <(a does not compile: missing closing parenthesis\n"},
      {"blockpage missing", "blockpage\n", "Config ERROR (line 1): blockpage takes 1 argument\n"},
      {"blockpage not http", "blockpage ftp://example.com/firewall.htm\n",
       "Config ERROR (line 1): invalid blockpage URL ftp://example.com/firewall.htm\n"},
      {"blockpage with a space", "blockpage \"http://a b/\"\n",
       "Config ERROR (line 1): invalid blockpage URL http://a b/\n"},
      {"daemon value", "daemon maybe\n", "Config ERROR (line 1): daemon must be yes or no, not maybe\n"},
      {"pidfile missing", "pidfile\n", "Config ERROR (line 1): pidfile takes 1 argument\n"},
      {"pidfile empty", "pidfile \"\"\n", "Config ERROR (line 1): invalid pidfile path \n"},
      {"accesslog missing", "accesslog\n", "Config ERROR (line 1): accesslog takes 1 argument\n"},
      {"attacklog_format values", "attacklog_format xml\nattacklog_format\nattacklog_format JSON\n",
       "Config ERROR (line 1): attacklog_format must be text or json, not xml\n"
       "Config ERROR (line 2): attacklog_format takes 1 argument\n"
       "Config ERROR (line 3): attacklog_format must be text or json, not JSON\n"},
      {"detection values",
       "detection regex\ndetection\ndetection Tokens\ndetection tokens patterns\ndetection \"\"\n",
       "Config ERROR (line 1): detection must be patterns or tokens, not regex\n"
       "Config ERROR (line 2): detection takes 1 argument\n"
       "Config ERROR (line 3): detection must be patterns or tokens, not Tokens\n"
       "Config ERROR (line 4): detection takes 1 argument\n"
       "Config ERROR (line 5): detection must be patterns or tokens, not \n"},
      {"workers values",
       "workers 0\nworkers 65\nworkers four\nworkers 4x\nworkers\nworkers -1\nworkers AUTO\n",
       "Config ERROR (line 1): invalid workers 0\n"
       "Config ERROR (line 2): invalid workers 65\n"
       "Config ERROR (line 3): invalid workers four\n"
       "Config ERROR (line 4): invalid workers 4x\n"
       "Config ERROR (line 5): invalid workers \n"
       "Config ERROR (line 6): invalid workers -1\n"
       "Config ERROR (line 7): invalid workers AUTO\n"},
      {"header switches", "enable_sec_headersql maybe\nenable_sec_headerxss\n",
       "Config ERROR (line 1): enable_sec_headersql must be yes or no, not maybe\n"
       "Config ERROR (line 2): enable_sec_headerxss takes 1 argument\n"},
      {"inspect_headers names",
       "inspect_headers\ninspect_headers # none\ninspect_headers User-Agent user-agent\n"
       "inspect_headers X-A \"Bad Name\"\ninspect_headers X(A)\ninspect_headers a b c d e f g h i j k l m n o p q\n",
       "Config ERROR (line 1): inspect_headers takes at least 1 argument\n"
       "Config ERROR (line 2): inspect_headers takes at least 1 argument\n"
       "Config ERROR (line 3): inspect_headers name user-agent is repeated\n"
       "Config ERROR (line 4): invalid inspect_headers name Bad Name\n"
       "Config ERROR (line 5): invalid inspect_headers name X(A)\n"
       "Config ERROR (line 6): too many inspect_headers names, maximum is 16\n"},
      {"body directives",
       "body_inspect_limit 0\nbody_inspect_limit 1048577\nbody_inspect_limit 64k\nbody_inspect_limit\n"
       "body_inspect_limit -5\nbody_over_limit drop\nbody_over_limit\nbody_over_limit Pass\n"
       "allow_get_body maybe\nbody_inspect_limit 99999999999999999999\n",
       "Config ERROR (line 1): invalid body_inspect_limit 0\n"
       "Config ERROR (line 2): invalid body_inspect_limit 1048577\n"
       "Config ERROR (line 3): invalid body_inspect_limit 64k\n"
       "Config ERROR (line 4): body_inspect_limit takes 1 argument\n"
       "Config ERROR (line 5): invalid body_inspect_limit -5\n"
       "Config ERROR (line 6): body_over_limit must be refuse or pass, not drop\n"
       "Config ERROR (line 7): body_over_limit takes 1 argument\n"
       "Config ERROR (line 8): body_over_limit must be refuse or pass, not Pass\n"
       "Config ERROR (line 9): allow_get_body must be yes or no, not maybe\n"
       "Config ERROR (line 10): invalid body_inspect_limit 99999999999999999999\n"},
      {"backend protection directives",
       "backend_keepalive -1\nreply_buffer 64k\nreply_buffer_total 65537\nsend_min_rate\n"
       "timeout queue\ntimeout queue 5s\ntimeout sloth 5\nhealthcheck\nhealthcheck health\n"
       "healthcheck /h 0\nhealthcheck /h 5 x\nhealthcheck /h 5 2 9\nhealthcheck_rise 0\nhealthcheck_fall 101\n"
       "client_maxconn 1e3\ntimeout head 0\ntimeout send 86401\ntimeout connect -1\ntimeout Body 5\n",
       "Config ERROR (line 1): invalid backend_keepalive -1\n"
       "Config ERROR (line 2): invalid reply_buffer 64k\n"
       "Config ERROR (line 3): invalid reply_buffer_total 65537\n"
       "Config ERROR (line 4): send_min_rate takes 1 argument\n"
       "Config ERROR (line 5): timeout takes 2 arguments\n"
       "Config ERROR (line 6): invalid timeout queue 5s\n"
       "Config ERROR (line 7): invalid timeout sloth\n"
       "Config ERROR (line 8): healthcheck takes 1 to 3 arguments\n"
       "Config ERROR (line 9): invalid healthcheck path health\n"
       "Config ERROR (line 10): invalid healthcheck interval 0\n"
       "Config ERROR (line 11): invalid healthcheck timeout x\n"
       "Config ERROR (line 12): healthcheck takes 1 to 3 arguments\n"
       "Config ERROR (line 13): invalid healthcheck_rise 0\n"
       "Config ERROR (line 14): invalid healthcheck_fall 101\n"
       "Config ERROR (line 15): invalid client_maxconn 1e3\n"
       "Config ERROR (line 16): invalid timeout head 0\n"
       "Config ERROR (line 17): invalid timeout send 86401\n"
       "Config ERROR (line 18): invalid timeout connect -1\n"
       "Config ERROR (line 19): invalid timeout Body\n"},
      {"block reply and its page",
       "block_reply deny\nblock_reply status\nblock_reply status 503\nblock_reply status 40\n"
       "block_reply status 403x\nblock_reply redirect 403\nblockpage_file /nonexistent/block.html\n"
       "trust_request_id maybe\n",
       "Config ERROR (line 1): block_reply must be redirect or status CODE, not deny\n"
       "Config ERROR (line 2): block_reply must be redirect or status CODE, not status\n"
       "Config ERROR (line 3): block_reply status 503 must be a code from 400 to 499\n"
       "Config ERROR (line 4): block_reply status 40 must be a code from 400 to 499\n"
       "Config ERROR (line 5): block_reply status 403x must be a code from 400 to 499\n"
       "Config ERROR (line 6): block_reply must be redirect or status CODE, not redirect\n"
       "Config ERROR (line 7): Unable to open blockpage_file /nonexistent/block.html, No such file or "
       "directory\n"
       "Config ERROR (line 8): trust_request_id must be yes or no, not maybe\n"},
      {"every error of a file, in order", "listen 1.2.3.4\n# fine\nenable_caching no\nbogus\nrotatesize 0\n",
       "Config ERROR (line 1): listen takes 2 argument\n"
       "Config ERROR (line 4): invalid directive bogus\n"
       "Config ERROR (line 5): invalid rotatesize 0\n"},
  };
  for (const auto &c : cases) {
    // The messages themselves do not say which row was loaded, so the label is attached to any
    // failure in this round.
    SCOPED_TRACE(c.name);
    const result r = load(c.text);
    // Non-fatal checks, so one wrong row does not hide the rows after it.
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.errors, c.errors);
  }
}

// Failure to read the file at all gives a message without a line number, and the same wording for
// both causes: a path that does not exist and a path that is a directory.
TEST_F(ConfigTest, UnreadableFileIsReported) {
  const result missing = load_path(dir_ + "/absent.conf");
  EXPECT_EQ(missing.rc, -1);
  EXPECT_EQ(missing.errors, "ERROR: cannot open config file " + dir_ + "/absent.conf\n");
  // A directory opens but cannot be read: it must not pass as an empty file.
  const result directory = load_path(dir_);
  EXPECT_EQ(directory.rc, -1);
  EXPECT_EQ(directory.errors, "ERROR: cannot open config file " + dir_ + "\n");
}

// With no directives the load succeeds silently, and what remains in Config is the set of
// defaults. Some fields are taken from the running system, such as the user, the group and the
// host name. Changing a default means changing it here and in the example file, which a later test
// compares with these values.
TEST_F(ConfigTest, EmptyFileGivesDefaultsAndDerivedSettings) {
  // A file of comments and blank lines has to behave exactly like an empty one. The second round
  // also loads over a Config that is already filled in.
  for (const char *text : {"", "# only a comment\n\n   # and another\n"}) {
    SCOPED_TRACE(text);
    const result r = load(text);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.errors, "");
    // Fatal, because the next checks read listen[0]. A file without a listen line gets one
    // listener: the IPv4 wildcard on port 80.
    ASSERT_EQ(Config.num_listen, 1);
    EXPECT_EQ(v4(Config.listen[0])->sin_family, AF_INET);
    EXPECT_EQ(v4(Config.listen[0])->sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(v4(Config.listen[0])->sin_port), 80);
    EXPECT_EQ(Config.num_webservers, 0);
    EXPECT_EQ(v4(Config.backendip)->sin_family, AF_INET);
    EXPECT_EQ(Config.enable_compression, 1);
    EXPECT_EQ(Config.enable_caching, 1);
    // Sizes and times are held converted. 104857600 is 100 * 1048576, matching the megabytes
    // cache_memory is written in; 524288 below is 512 * 1024, and cache_expires 864000 is 240
    // hours of 3600 seconds.
    EXPECT_EQ(Config.cache_memory, 104857600);
    EXPECT_EQ(Config.max_cacheditem_size, 524288);
    EXPECT_EQ(Config.cache_expires, 864000);
    EXPECT_EQ(Config.enable_dns_caching, 1);
    EXPECT_EQ(Config.dns_expires, 86400);
    EXPECT_EQ(Config.uid, getuid());
    EXPECT_EQ(Config.gid, getgid());
    EXPECT_EQ(Config.attacklog, nullptr);
    EXPECT_EQ(Config.requestlog, nullptr);
    EXPECT_EQ(Config.errorpage, nullptr);
    EXPECT_EQ(Config.errorpage_size, 0);
    EXPECT_EQ(Config.rotatesize, 104857600);
    EXPECT_EQ(Config.enable_sessions, 0);
    EXPECT_EQ(Config.enable_sec_error, 1);
    EXPECT_EQ(Config.enable_sec_method, 1);
    EXPECT_EQ(Config.enable_sec_getsql, 1);
    EXPECT_EQ(Config.enable_sec_postsql, 1);
    EXPECT_EQ(Config.enable_sec_cookiesql, 1);
    EXPECT_EQ(Config.enable_sec_xss, 0);
    EXPECT_EQ(Config.enable_sec_overflow, 0);
    EXPECT_EQ(Config.enable_sec_postxss, 0);
    EXPECT_EQ(Config.enable_sec_cookiexss, 0);
    EXPECT_EQ(Config.enable_sec_headersql, 0);
    EXPECT_EQ(Config.enable_sec_headerxss, 0);
    ASSERT_EQ(Config.num_inspect_headers, 3);
    EXPECT_STREQ(Config.inspect_headers[0], "User-Agent");
    EXPECT_STREQ(Config.inspect_headers[1], "Referer");
    EXPECT_STREQ(Config.inspect_headers[2], "X-Forwarded-For");
    EXPECT_EQ(Config.max_url_length, 2048);
    EXPECT_EQ(Config.allow_get_body, 0);
    // Stored in bytes while the directive counts units of 1024, so this default equals the line
    // body_inspect_limit 1024.
    EXPECT_EQ(Config.body_inspect_limit, 1024 * 1024);
    EXPECT_EQ(Config.body_over_limit, config_over_limit::refuse);
    EXPECT_STREQ(Config.blockpage, "http://www.example.com/firewall.htm");
    EXPECT_EQ(Config.daemon, 1);
    EXPECT_STREQ(Config.pidfile, "/var/run/brondell.pid");
    EXPECT_EQ(Config.attacklog_format, log_format::text);
    EXPECT_EQ(Config.detection, config_detection::patterns);
    EXPECT_EQ(Config.workers, 1);
    // The array starts zeroed and the call is given one byte less than its size, so the name stays
    // terminated even if gethostname cuts it off without adding a NUL.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // Config.hostname holds at most 79 characters, so a longer system name is expected to be cut
    // there; a shorter one passes through substr unchanged.
    EXPECT_EQ(std::string(Config.hostname), std::string(host).substr(0, 79));
  }
}

// The highest descriptor open now.
int highest_open_fd() {
  // Stays -1 if the listing shows no descriptor besides the one used for reading it.
  int highest = -1;
  DIR *d = opendir("/proc/self/fd");
  // Reading the directory needs a descriptor of its own, which shows up in the listing. It is
  // closed again on return, so counting it could give a result one too high.
  const int own = dirfd(d);
  while (const dirent *e = readdir(d)) {
    const int fd = std::atoi(e->d_name);
    // The entries "." and ".." have to be skipped by name, since atoi would turn them into
    // descriptor 0.
    if (e->d_name[0] != '.' && fd != own) highest = std::max(highest, fd);
  }
  closedir(d);
  return highest;
}

// What the child reports to the parent, sent through a pipe as raw bytes. It must therefore stay
// free of pointers and of members such as std::string, which mean nothing in another process.
struct probe_result {
  bool limits_set;  // the child could set the limits asked for
  int highest_open;
  // The highest usable descriptor number and not a count: the tests expect it to be one less than
  // the soft limit.
  int max_total_fd;
  rlim_t soft, hard;  // after config_init
};

// config_init under the given file limits, in a child that may change them
// for good.
probe_result probe_under(const std::string &path, rlim_t soft, rlim_t hard) {
  // The child writes to out[1] and the parent reads from out[0]. One probe_result fits the pipe's
  // buffer, so the child can finish before the parent starts to read.
  int out[2];
  EXPECT_EQ(0, pipe(out));
  // Empties the output buffers before the fork, so the child holds no copy of pending text that
  // could be written a second time.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Zeroed so that a refused limit or a failed config_init leaves recognisable values:
    // limits_set false in the first case, zero limits that fail the parent's comparisons in the
    // second.
    probe_result r{};
    const rlimit rl{soft, hard};
    // Lowering both limits is open to any process, but raising the hard one takes privileges. The
    // outcome is passed on and not asserted here, because a failed assertion in the child would
    // not reach the parent's test result.
    r.limits_set = setrlimit(RLIMIT_NOFILE, &rl) == 0;
    // Taken before config_init, since the cap on the table is counted from the descriptors open at
    // that moment.
    r.highest_open = highest_open_fd();
    if (r.limits_set && config_init(path.c_str()) == 0) {
      r.max_total_fd = Config.max_total_fd;
      // Read back from the kernel, so the parent can compare what Config claims with what is
      // really in force.
      rlimit now{};
      getrlimit(RLIMIT_NOFILE, &now);
      r.soft = now.rlim_cur;
      r.hard = now.rlim_max;
    }
    // _Exit skips exit handlers and static destructors, and above all keeps the child from
    // returning into googletest and running the remaining tests a second time.
    std::_Exit(write(out[1], &r, sizeof r) == sizeof r ? 0 : 1);
  }
  // The parent has to give up its write end before reading. If the child died without writing, the
  // read would otherwise wait for ever, because a writer would still exist.
  close(out[1]);
  probe_result r{};
  EXPECT_EQ(static_cast<ssize_t>(sizeof r), read(out[0], &r, sizeof r));
  close(out[0]);
  int status = 0;
  // Collects the child so that no zombie is left behind. Its status is not examined: a short or
  // missing result already fails the read check above.
  waitpid(pid, &status, 0);
  return r;
}

// The table is what the process may open: the soft limit rises to the hard
// one, at most 60000 past what is open, and then equals the table's size.
TEST_F(ConfigTest, ProbesCountDescriptorsAndProcessors) {
  // The most descriptors the table may add beyond those already open.
  constexpr rlim_t NEW_FDS = 60000;
  const std::string path = write_file("brondell.conf", "");
  struct Case {
    rlim_t soft, hard;
    bool capped;  // hard lies beyond the cap
  };
  // The hard limit of the test process itself, needed to tell a missing privilege from a real
  // failure of setrlimit.
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  const rlim_t own_hard = own.rlim_max;
  // Covers equal limits, a soft limit that has room to rise, and hard limits far beyond the cap.
  // With 64 and 256 the soft limit must reach 256 and max_total_fd 255. In the last case the soft
  // limit starts above the cap and has to come down.
  for (Case c : {Case{64, 64, false}, Case{64, 256, false}, Case{256, 256, false}, Case{1024, 200000, true},
                 Case{200000, 200000, true}}) {
    SCOPED_TRACE(std::to_string(c.soft) + " " + std::to_string(c.hard));
    const probe_result r = probe_under(path, c.soft, c.hard);
    // Limits at or below the process's own hard limit can always be set, so a refusal is accepted
    // just for cases that ask for more; those are then left out.
    if (!r.limits_set) {
      // Raising the hard limit needs privileges the test may lack.
      EXPECT_GT(c.hard, own_hard);
      continue;
    }
    // Worked example for a capped case: with 5 as the highest open descriptor, size is 5 + 1 +
    // 60000 = 60006, so max_total_fd must be 60005 and the soft limit 60006. Without the cap, the
    // size is the hard limit itself.
    const rlim_t size = c.capped ? r.highest_open + 1 + NEW_FDS : c.hard;
    EXPECT_EQ(static_cast<int>(size) - 1, r.max_total_fd);
    EXPECT_EQ(size, r.soft);
    // The hard limit has to come through unchanged, even where the table stays far below it.
    EXPECT_EQ(c.hard, r.hard);
  }

  // In this process, too, the soft limit ends at the table's size.
  ASSERT_EQ(load("").rc, 0);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // max_total_fd is the last valid number, hence the + 1 to compare it with a limit, which is the
  // first number not allowed.
  EXPECT_EQ(static_cast<rlim_t>(Config.max_total_fd) + 1, rl.rlim_cur);

  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  // Counts the lines that begin with "processor". Where /proc/cpuinfo is unreadable or has no such
  // lines, the count stays 0 and the expected value falls back to 1.
  int processors = 0;
  while (std::getline(cpuinfo, line))
    if (line.compare(0, 9, "processor") == 0) processors++;
  EXPECT_EQ(Config.num_processors, processors > 0 ? processors : 1);
}

// Some settings depend on others and are settled after the last line is read. The dependent
// directive is therefore placed before or after the one that overrides it, and the outcome must be
// the same.
TEST_F(ConfigTest, DerivedSettingsIgnoreLineOrder) {
  // The size follows the switch that disables caching, yet must end as 0 and not as 10 * 1048576.
  ASSERT_EQ(load("enable_caching no\ncache_memory 10\n").rc, 0);
  EXPECT_EQ(Config.cache_memory, 0);

  // One backend is too few for sessions, so the explicit yes is overridden although the webserver
  // line comes later. DNS caching goes off as soon as a backend is configured, even with a yes
  // after it.
  ASSERT_EQ(load("enable_sessions yes\nwebserver 10.0.0.1 80\nenable_dns_caching yes\n").rc, 0);
  EXPECT_EQ(Config.enable_sessions, 0);
  EXPECT_EQ(Config.enable_dns_caching, 0);

  // Two backends turn sessions on without any directive asking for it.
  ASSERT_EQ(load("webserver 10.0.0.1 80\nwebserver 10.0.0.2 81\n").rc, 0);
  EXPECT_EQ(Config.enable_sessions, 1);
  EXPECT_EQ(Config.num_webservers, 2);
  EXPECT_EQ(ntohs(v4(Config.webservers[1].addr)->sin_port), 81);

  // Each directive sets only its own value.
  ASSERT_EQ(load("workers 4\ndetection patterns\n").rc, 0);
  EXPECT_EQ(Config.workers, 4);
}

// Shows how accepted values are stored: multiplied into bytes or seconds, limited, or taken from
// the leading digits. Several inputs are the largest accepted ones, just below those the error
// table refuses.
TEST_F(ConfigTest, ValuesAreConvertedAndBounded) {
  const result r = load(
      "cache_memory 2047\n"
      "max_cacheditem_size 2097151\n"
      "max_url_length 10000\n"
      "cache_expires 596523\n"
      "dns_expires 0\n"
      "rotatesize 10MB\n"
      "attacklog_format json\n"
      "detection tokens # a trailing comment is no argument\n"
      "workers 64\n"
      "enable_compression YES\n"
      "enable_sec_xss No\n"
      "enable_sec_overflow yes\n"
      "enable_sec_postxss Yes\n"
      "enable_sec_cookiexss yes\n"
      "enable_sec_cookiexss NO\n"
      "post_xssfilter \"<script\"\n"
      "listen 127.0.0.1 80abc\n"
      "enable_compression no\n"  // the last valid occurrence wins
      "daemon no\n"
      "pidfile /tmp/x.pid\n"
      "blockpage https://block.example.org/firewall.htm\n"
      "allow_get_body yes\n"
      "body_inspect_limit 1048576\n"
      "body_over_limit pass\n");
  // Prints the captured messages on failure, which name the line of this long text that was
  // refused.
  ASSERT_EQ(r.rc, 0) << r.errors;
  EXPECT_EQ(Config.allow_get_body, 1);
  // Written as 1048576 units of 1024 bytes, which is 2^30 and the largest value accepted.
  EXPECT_EQ(Config.body_inspect_limit, 1 << 30);
  EXPECT_EQ(Config.body_over_limit, config_over_limit::pass);
  // 2047 * 1048576 is 2146435072 and fits a signed 32-bit integer; 2048 would give 2^31 and is
  // refused. The item size below has the same edge, 2097151 * 1024 being 1024 short of 2^31.
  EXPECT_EQ(Config.cache_memory, 2047 * 1048576);
  EXPECT_EQ(Config.max_cacheditem_size, 2097151 * 1024);
  // Too large a length is lowered to 4095 without an error, unlike the sizes around it, which are
  // refused when they are out of range.
  EXPECT_EQ(Config.max_url_length, 4095);
  // 596523 * 3600 is 2147482800, within the signed 32-bit maximum of 2147483647. One hour more
  // gives 2147486400, the overflow that the error table expects to be refused.
  EXPECT_EQ(Config.cache_expires, 596523 * 3600);
  EXPECT_EQ(Config.dns_expires, 0);
  // From 10MB the leading digits count and the rest is ignored; the unit is megabytes in any case.
  // Port 80abc in the same text is read as 80 in this way, whereas workers 4x is an error.
  EXPECT_EQ(Config.rotatesize, 10 * 1048576);
  EXPECT_EQ(Config.attacklog_format, log_format::json);
  EXPECT_EQ(Config.detection, config_detection::tokens);
  EXPECT_EQ(Config.workers, 64);
  EXPECT_EQ(Config.enable_compression, 0);
  EXPECT_EQ(Config.enable_sec_xss, 0);
  EXPECT_EQ(Config.enable_sec_overflow, 1);
  EXPECT_EQ(Config.enable_sec_postxss, 1);
  // The text sets this switch to yes and then to NO: the later line wins, and the words are
  // accepted in any case.
  EXPECT_EQ(Config.enable_sec_cookiexss, 0);
  // A configured pattern replaces its own check's default only.
  EXPECT_TRUE(config_pattern_match(Config.post_xssfilter, "<SCRIPT", 7));
  // The default pattern would match this tag, as the next two checks on the other filters show, so
  // a miss proves that the configured pattern took its place.
  EXPECT_FALSE(config_pattern_match(Config.post_xssfilter, "<b>", 3));
  EXPECT_TRUE(config_pattern_match(Config.cookie_xssfilter, "<b>", 3));
  EXPECT_TRUE(config_pattern_match(Config.xss_filter, "<b>", 3));
  ASSERT_EQ(Config.num_listen, 1);
  EXPECT_EQ(ntohs(v4(Config.listen[0])->sin_port), 80);
  EXPECT_EQ(Config.daemon, 0);
  EXPECT_STREQ(Config.pidfile, "/tmp/x.pid");
  EXPECT_STREQ(Config.blockpage, "https://block.example.org/firewall.htm");

  // Tries the directives that protect the backend with distinct numbers, so that a value stored in
  // the wrong timeout field would show up. Zero is accepted here for backend_keepalive,
  // send_min_rate and timeout queue, while the error table refuses it for timeout head.
  EXPECT_EQ(load("backend_keepalive 0\nreply_buffer 1024\nreply_buffer_total 8\nsend_min_rate 0\n"
                 "backend_maxconn 100\nclient_maxconn 20\ntimeout queue 0\nhealthcheck /up?full=1 7\n"
                 "healthcheck_rise 3\nhealthcheck_fall 1\ntimeout head 2\ntimeout body 3\ntimeout connect 4\n"
                 "timeout backend 5\ntimeout keepalive 6\ntimeout send 7\ntimeout tunnel 86400\n"
                 "timeout drain 1\n")
                .rc,
            0);
  EXPECT_EQ(Config.backend_keepalive, 0);
  // Given in units of 1024 bytes and stored in bytes, whereas reply_buffer_total below keeps the
  // number as it was written.
  EXPECT_EQ(Config.reply_buffer, 1024 * 1024);
  EXPECT_EQ(Config.reply_buffer_total, 8);
  EXPECT_EQ(Config.send_min_rate, 0);
  EXPECT_EQ(Config.backend_maxconn, 100);
  EXPECT_EQ(Config.client_maxconn, 20);
  EXPECT_EQ(Config.timeout_queue, 0);
  EXPECT_EQ(Config.timeout_head, 2);
  EXPECT_EQ(Config.timeout_body, 3);
  EXPECT_EQ(Config.timeout_connect, 4);
  EXPECT_EQ(Config.timeout_backend, 5);
  EXPECT_EQ(Config.timeout_keepalive, 6);
  EXPECT_EQ(Config.timeout_send, 7);
  EXPECT_EQ(Config.timeout_tunnel, 86400);
  EXPECT_EQ(Config.timeout_drain, 1);
  EXPECT_STREQ(Config.healthcheck_path, "/up?full=1");
  EXPECT_EQ(Config.healthcheck_interval, 7);
  // The healthcheck line gives a path and an interval but no third argument, so the timeout keeps
  // its value of 2.
  EXPECT_EQ(Config.healthcheck_timeout, 2);
  EXPECT_EQ(Config.healthcheck_rise, 3);
  EXPECT_EQ(Config.healthcheck_fall, 1);

  EXPECT_EQ(load("body_inspect_limit 1\nbody_over_limit refuse\n").rc, 0);
  // The smallest accepted limit: one unit of 1024 bytes.
  EXPECT_EQ(Config.body_inspect_limit, 1024);
  EXPECT_EQ(Config.body_over_limit, config_over_limit::refuse);
}

// inspect_headers replaces the list, default included; a refused line leaves
// the list it found.
TEST_F(ConfigTest, InspectHeadersAndTheirSwitches) {
  // Builds a line with exactly as many names as the list can hold, X-H0 up to X-H15.
  std::string sixteen = "inspect_headers";
  for (int i = 0; i < CONFIG_MAX_INSPECT_HEADERS; i++) sixteen += " X-H" + std::to_string(i);
  result r = load("enable_sec_headersql yes\nenable_sec_headerxss YES\n" + sixteen +
                  "\ninspect_headers X-Api-Key authorization !#$%&*+-.^_`|~09 # comment\ninspect_headers X-A X-A\n");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.errors, "Config ERROR (line 5): inspect_headers name X-A is repeated\n");
  // The load failed as a whole, yet the lines that were accepted have taken effect in Config.
  EXPECT_EQ(Config.enable_sec_headersql, 1);
  EXPECT_EQ(Config.enable_sec_headerxss, 1);
  ASSERT_EQ(Config.num_inspect_headers, 3);
  EXPECT_STREQ(Config.inspect_headers[0], "X-Api-Key");
  EXPECT_STREQ(Config.inspect_headers[1], "authorization");
  EXPECT_STREQ(Config.inspect_headers[2], "!#$%&*+-.^_`|~09");
  EXPECT_EQ(Config.inspect_headers[3], nullptr);
  r = load(sixteen + "\n");
  ASSERT_EQ(r.rc, 0) << r.errors;
  ASSERT_EQ(Config.num_inspect_headers, CONFIG_MAX_INSPECT_HEADERS);
  EXPECT_STREQ(Config.inspect_headers[15], "X-H15");
}

TEST_F(ConfigTest, WorkersAutoIsOnePerOnlineCore) {
  const result r = load("workers auto\n");
  ASSERT_EQ(r.rc, 0) << r.errors;
  // The core count is limited to the maximum that explicit numbers obey too. On a machine with 128
  // cores the result is CONFIG_MAX_WORKERS, not 128.
  EXPECT_EQ(Config.workers, std::min(Config.num_processors, CONFIG_MAX_WORKERS));
  EXPECT_GE(Config.workers, 1);
}

TEST_F(ConfigTest, WebserverHostNames) {
  // A word that starts with # ends the line, so the three words of the comment must not be counted
  // as host names.
  ASSERT_EQ(load("webserver 10.0.0.1 8080 www.example.com #comment more words\n").rc, 0);
  ASSERT_EQ(Config.webservers[0].num_hostnames, 1);
  EXPECT_STREQ(Config.webservers[0].hostnames[0], "www.example.com");

  // Exactly 32 names still pass, and the last of them has to be stored, not just counted.
  ASSERT_EQ(load(webserver_line(32)).rc, 0);
  ASSERT_EQ(Config.num_webservers, 1);
  EXPECT_EQ(Config.webservers[0].num_hostnames, 32);
  EXPECT_STREQ(Config.webservers[0].hostnames[31], "h31");

  // A refused backend is not counted and leaves no host names behind for
  // the next line.
  EXPECT_EQ(load(webserver_line(33) + "webserver 10.0.0.2 80\n").rc, -1);
  // The refused line comes first, so the accepted one takes slot 0, the very slot the refused line
  // was being read into. Names left over from it would appear in the count checked next.
  EXPECT_EQ(Config.num_webservers, 1);
  EXPECT_EQ(Config.webservers[0].num_hostnames, 0);
}

// The metrics address has a field and a switch of its own. It must not raise num_listen, although
// overlap checks do compare it with the listen lines.
TEST_F(ConfigTest, MetricsListenIsOffUntilSetAndKeepsItsOwnAddress) {
  ASSERT_EQ(load("").rc, 0);
  EXPECT_EQ(Config.metrics_on, 0);
  ASSERT_EQ(load("listen 127.0.0.1 8080\nmetrics_listen ::1 9180\n").rc, 0);
  EXPECT_EQ(Config.metrics_on, 1);
  EXPECT_EQ(Config.num_listen, 1);
  EXPECT_EQ(Config.metrics_listen.sin6_family, AF_INET6);
  EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&Config.metrics_listen.sin6_addr));
  EXPECT_EQ(ntohs(Config.metrics_listen.sin6_port), 9180);
}

TEST_F(ConfigTest, ListenAddresses) {
  ASSERT_EQ(load("listen [::1] 8080\nlisten ::1 8081\nlisten 0x7f.1 8082\n").rc, 0);
  ASSERT_EQ(Config.num_listen, 3);
  // Both spellings of the loopback address must give the same result; only the ports differ, 8080
  // and 8081.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(Config.listen[i].sin6_family, AF_INET6);
    EXPECT_TRUE(IN6_IS_ADDR_LOOPBACK(&Config.listen[i].sin6_addr));
    EXPECT_EQ(ntohs(Config.listen[i].sin6_port), 8080 + i);
  }
  EXPECT_EQ(v4(Config.listen[2])->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// Listeners that bind side by side: one port on different addresses (an
// IPv4 wildcard leaves IPv6 alone), or one address on different ports.
TEST_F(ConfigTest, ListenersThatDoNotOverlapPass) {
  // These are the neighbours of the overlap errors in the table. An IPv6 wildcard clashes with
  // IPv4 addresses on its port, but an IPv4 wildcard does not clash with an IPv6 address, and the
  // last text keeps its wildcards apart by port.
  for (const char *text : {"listen 127.0.0.1 8080\nlisten 127.0.0.2 8080\nlisten ::1 8080\n",
                           "listen 0.0.0.0 8080\nlisten ::1 8080\n",
                           "listen :: 8080\nlisten 0.0.0.0 8081\nmetrics_listen 127.0.0.1 8082\n"}) {
    SCOPED_TRACE(text);
    const result r = load(text);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.errors, "");
  }
}

TEST_F(ConfigTest, QuotesAndLongLines) {
  // Double quotes are removed and keep spaces inside; single quotes stay.
  ASSERT_EQ(load("get_sqlfilter \"drop table\"\nattacklog 'my log'\n").rc, 0);
  // The last argument is the subject's length, 14 characters here. The match ignores case, as the
  // pattern was written in lower case.
  EXPECT_TRUE(config_pattern_match(Config.get_sqlfilter, "x DROP TABLE y", 14));
  // Shows that the space inside the quotes became part of the pattern.
  EXPECT_FALSE(config_pattern_match(Config.get_sqlfilter, "droptable", 9));
  EXPECT_STREQ(Config.attacklog, "'my log'");
  // A lone quote leaves the rest of the line quoted, but the line break
  // never becomes part of the value; an unclosed double quote loses the
  // line break as its last character.
  ASSERT_EQ(load("post_sqlfilter don't\nattacklog \"/tmp/a b\n").rc, 0);
  EXPECT_TRUE(config_pattern_match(Config.post_sqlfilter, "I don't", 7));
  EXPECT_STREQ(Config.attacklog, "/tmp/a b");
  // The access log's path is kept apart from the attack log's.
  ASSERT_EQ(load("accesslog \"/var/log/my access.log\"\n").rc, 0);
  EXPECT_STREQ(Config.requestlog, "/var/log/my access.log");
  // The first two loads of this test set an attack log; a new load without that directive has to
  // return it to null.
  EXPECT_EQ(Config.attacklog, nullptr);

  // A 300-character line is read as a 255-character piece and the rest,
  // each counted as a line.
  const std::string path = "/" + std::string(300 - 10 - 1, 'a');
  // The directive name and its space take 10 characters, so the first piece holds 245 characters
  // of the path. The other 45 form the second piece, whose first word is then taken for a
  // directive.
  const std::string rest = path.substr(255 - 10);
  const result r = load("attacklog " + path + "\nbogus\n");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.errors, "Config ERROR (line 2): invalid directive " + rest +
                          "\nConfig ERROR (line 3): invalid directive bogus\n");
}

TEST_F(ConfigTest, ErrorPageIsReadWhole) {
  // The NUL in the middle catches code that measures the page with strlen: it would report 5000
  // bytes and lose the second half.
  std::string page(10000, 'e');
  page[5000] = '\0';
  const std::string path = write_file("error.html", page);
  ASSERT_EQ(load("errorpage " + path + "\n").rc, 0);
  ASSERT_EQ(Config.errorpage_size, 10000);
  // Built with an explicit length, because the constructor without one would stop at the NUL.
  EXPECT_EQ(std::string(Config.errorpage, 10000), page);
}

TEST_F(ConfigTest, BlockReplyAndItsPage) {
  ASSERT_EQ(load("").rc, 0);
  EXPECT_EQ(Config.block_reply, config_block_reply::redirect);
  EXPECT_EQ(Config.blockpage_body, nullptr);
  EXPECT_EQ(Config.trust_request_id, 0);
  // The placeholder must still be in the stored body: loading keeps the page as written and fills
  // nothing in.
  const std::string page = "<p>{request_id}</p>";
  const std::string path = write_file("block.html", page);
  ASSERT_EQ(load("block_reply status 403\nblockpage_file " + path + "\ntrust_request_id yes\n").rc, 0);
  EXPECT_EQ(Config.block_reply, config_block_reply::status);
  EXPECT_EQ(Config.block_status, 403);
  ASSERT_EQ(Config.blockpage_body_size, static_cast<int>(page.size()));
  EXPECT_EQ(std::string(Config.blockpage_body, page.size()), page);
  EXPECT_EQ(Config.trust_request_id, 1);
  // 499 is the last code accepted, and the later redirect line replaces the reply mode chosen
  // before it.
  ASSERT_EQ(load("block_reply status 499\nblock_reply redirect\n").rc, 0);
  EXPECT_EQ(Config.block_reply, config_block_reply::redirect);
}

TEST_F(ConfigTest, UserSetsTheIdsToDropTo) {
  const struct passwd *pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody";
  // getpwnam returns a pointer to static storage that a later lookup may overwrite, so both ids
  // are copied out before load handles the user directive.
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  ASSERT_EQ(load("user nobody\n").rc, 0);
  EXPECT_EQ(Config.uid, uid);
  EXPECT_EQ(Config.gid, gid);
}

// What the five default patterns must and must not match.
void expect_default_patterns() {
  // Passes the length along with the data, so a subject may contain NUL bytes.
  const auto match = [](const config_pattern *re, const std::string &s) {
    return config_pattern_match(re, s.data(), s.size());
  };
  EXPECT_TRUE(match(Config.get_sqlfilter, "/a?id=1' or 1=1"));
  EXPECT_TRUE(match(Config.get_sqlfilter, "/a?q=1 UNION ALL SELECT x"));
  EXPECT_FALSE(match(Config.get_sqlfilter, "/index.html?a=b"));
  // An apostrophe in a name must not block a form post. The same quote followed by "or 1=1" does
  // match, in the next check.
  EXPECT_FALSE(match(Config.post_sqlfilter, "name=O'Brien"));
  EXPECT_TRUE(match(Config.post_sqlfilter, "a=1' or 1=1"));
  EXPECT_TRUE(match(Config.post_sqlfilter, "q=x union all select a from b"));
  // Quoted values are normal in cookies, so quotes alone must pass; a semicolon followed by exec
  // does not.
  EXPECT_FALSE(match(Config.cookie_sqlfilter, "a='b'"));
  EXPECT_TRUE(match(Config.cookie_sqlfilter, "a=1; exec xp"));
  // The three XSS filters start from defaults that behave alike, so one set of subjects serves for
  // all of them.
  for (const config_pattern *xss : {Config.xss_filter, Config.post_xssfilter, Config.cookie_xssfilter}) {
    EXPECT_TRUE(match(xss, "/x?<script>"));
    // Angle brackets in ordinary text match as well, even with the closing one first. This default
    // is broad, which is worth knowing before switching the checks on.
    EXPECT_TRUE(match(xss, "a=1 > 0 and 2 < 3"));
    EXPECT_FALSE(match(xss, "a=&lt;b&gt; 1<\n>2"));  // no tag within a line
  }
  // The encoded backslash %5C matches and the encoded semicolon %3b does not, so a percent escape
  // alone is no reason for a match.
  EXPECT_TRUE(match(Config.overflow_filter, "/x%5Cy"));
  EXPECT_FALSE(match(Config.overflow_filter, "/x%3by"));
  // The subject is taken with its length: a NUL inside does not end it.
  EXPECT_TRUE(match(Config.overflow_filter, std::string("/a\0;", 4)));
}

TEST_F(ConfigTest, DefaultPatternsMatchWhatTheyShould) {
  ASSERT_EQ(load("").rc, 0);
  expect_default_patterns();
  // A null pattern matches nothing, so a caller may pass a filter that was never compiled.
  EXPECT_FALSE(config_pattern_match(nullptr, "x", 1));
  // A pattern that does not compile gives a null pointer, which the check above shows to be
  // harmless to match with.
  EXPECT_EQ(Getpcompile("(unclosed"), nullptr);
}

// The example file shows every directive, each default commented out as
// "#name value": with those lines switched on, nothing may change.
TEST_F(ConfigTest, ExampleConfigurationShowsEveryDirectiveWithItsDefault) {
  std::ifstream in(std::string(BRONDELL_SOURCE_DIR) + "/examples/brondell.conf");
  ASSERT_TRUE(in.good());
  std::string text, line;
  // Counts the lines switched on, for the check further down that there were enough of them.
  int defaults = 0;
  while (std::getline(in, line)) {
    // Tells a commented-out default from prose by the character after the #: "#daemon yes" is
    // switched on, "# The daemon" stays a comment. The size check comes first so that line[1]
    // exists.
    if (line.size() > 1 && line[0] == '#' && line[1] >= 'a' && line[1] <= 'z') {
      line.erase(0, 1);
      defaults++;
    }
    text += line + "\n";
  }
  // A directive counts as shown when its name starts a line or follows "# " at the start of one.
  // The line break in front and the space behind demand the whole name, so reply_buffer_total
  // cannot stand in for reply_buffer. A new directive has to be added both here and to the example
  // file.
  for (const char *name : {"listen",
                           "backendip",
                           "webserver",
                           "enable_compression",
                           "enable_caching",
                           "enable_sec_method",
                           "enable_sec_error",
                           "enable_sec_getsql",
                           "enable_sec_postsql",
                           "enable_sec_cookiesql",
                           "enable_sec_xss",
                           "enable_sec_overflow",
                           "enable_sec_postxss",
                           "enable_sec_cookiexss",
                           "enable_sec_headersql",
                           "enable_sec_headerxss",
                           "enable_sec_websocket",
                           "inspect_headers",
                           "cache_memory",
                           "max_cacheditem_size",
                           "max_url_length",
                           "allow_get_body",
                           "body_inspect_limit",
                           "body_over_limit",
                           "cache_expires",
                           "enable_dns_caching",
                           "dns_expires",
                           "user",
                           "attacklog",
                           "errorpage",
                           "rotatesize",
                           "attacklog_format",
                           "detection",
                           "filter_mode",
                           "filter_exception",
                           "proxy_protocol_from",
                           "accesslog",
                           "metrics_listen",
                           "enable_sessions",
                           "get_sqlfilter",
                           "post_sqlfilter",
                           "cookie_sqlfilter",
                           "post_xssfilter",
                           "cookie_xssfilter",
                           "blockpage",
                           "block_reply",
                           "blockpage_file",
                           "trust_request_id",
                           "daemon",
                           "pidfile",
                           "backend_keepalive",
                           "backend_maxconn",
                           "timeout",
                           "client_maxconn",
                           "reply_buffer",
                           "reply_buffer_total",
                           "send_min_rate",
                           "healthcheck",
                           "healthcheck_rise",
                           "healthcheck_fall",
                           "tls_listen",
                           "tls_certificate",
                           "tls_protocols",
                           "tls_ciphers",
                           "tls_ciphersuites",
                           "tls_ticket_key_file"})
    EXPECT_TRUE(text.find(std::string("\n") + name + " ") != std::string::npos ||
                text.find(std::string("\n# ") + name + " ") != std::string::npos)
        << name;
  // Guards against an empty success: if the file's format changed and no line were switched on,
  // the comparisons below would pass without testing anything.
  EXPECT_GT(defaults, 20);

  ASSERT_EQ(load("").rc, 0);
  // Snapshot of the plain defaults. A struct copy duplicates pointers and not what they point to,
  // so it serves for comparing numbers, enums and addresses.
  const config defaults_config = Config;
  // Copied as text, so the comparison at the end does not depend on what the second load does with
  // the storage behind these fields.
  const std::string blockpage = Config.blockpage, pidfile = Config.pidfile;
  const result r = load(text);
  ASSERT_EQ(r.rc, 0) << r.errors;
  // Compares the whole structure, including the bytes an IPv4 address leaves unused, so both loads
  // have to leave those bytes alike.
  EXPECT_EQ(std::memcmp(&Config.listen[0], &defaults_config.listen[0], sizeof(sockaddr_in6)), 0);
  EXPECT_EQ(Config.num_listen, defaults_config.num_listen);
  EXPECT_EQ(std::memcmp(&Config.backendip, &defaults_config.backendip, sizeof(sockaddr_in6)), 0);
  // Walks over pointers to members. The braces demand one common type, so fields of other types,
  // such as the enums, are compared separately below.
  for (auto field :
       {&config::enable_compression, &config::enable_caching, &config::enable_dns_caching,
        &config::enable_sessions, &config::enable_sec_error, &config::enable_sec_method,
        &config::enable_sec_getsql, &config::enable_sec_postsql, &config::enable_sec_cookiesql,
        &config::enable_sec_xss, &config::enable_sec_overflow, &config::enable_sec_postxss,
        &config::enable_sec_cookiexss, &config::enable_sec_headersql, &config::enable_sec_headerxss,
        &config::enable_sec_websocket, &config::allow_get_body, &config::daemon, &config::trust_request_id})
    EXPECT_EQ(Config.*field, defaults_config.*field);
  ASSERT_EQ(Config.num_inspect_headers, 3);
  EXPECT_STREQ(Config.inspect_headers[0], "User-Agent");
  EXPECT_STREQ(Config.inspect_headers[2], "X-Forwarded-For");
  for (auto field : {&config::cache_memory, &config::max_cacheditem_size, &config::cache_expires,
                     &config::dns_expires, &config::rotatesize, &config::max_url_length,
                     &config::body_inspect_limit, &config::backend_keepalive, &config::backend_maxconn,
                     &config::timeout_queue, &config::timeout_head, &config::timeout_body,
                     &config::timeout_connect, &config::timeout_backend, &config::timeout_keepalive,
                     &config::timeout_send, &config::timeout_tunnel, &config::timeout_drain,
                     &config::client_maxconn, &config::reply_buffer,
                     &config::reply_buffer_total, &config::send_min_rate, &config::healthcheck_interval,
                     &config::healthcheck_timeout, &config::healthcheck_rise, &config::healthcheck_fall})
    EXPECT_EQ(Config.*field, defaults_config.*field);
  EXPECT_EQ(Config.body_over_limit, defaults_config.body_over_limit);
  EXPECT_EQ(Config.block_reply, defaults_config.block_reply);
  EXPECT_EQ(blockpage, Config.blockpage);
  EXPECT_EQ(pidfile, Config.pidfile);
  EXPECT_EQ(Config.attacklog_format, defaults_config.attacklog_format);
  EXPECT_EQ(Config.detection, defaults_config.detection);
  EXPECT_EQ(Config.tls_protocols, defaults_config.tls_protocols);
  EXPECT_STREQ(Config.tls_ciphersuites, CONFIG_DEFAULT_TLS_CIPHERSUITES);
  // Compiled patterns cannot be compared by value, so the filters written in the example file are
  // checked by how they behave.
  expect_default_patterns();
}

// parse_ip takes a length and need not find a NUL after the address. It returns 0 with family,
// port and address filled in, or -1, and it does not resolve host names.
TEST(ParseIp, ConvertsTheGivenLength) {
  sockaddr_in6 a;
  ASSERT_EQ(parse_ip("10.1.2.3junk", 8, &a, 8080), 0);
  EXPECT_EQ(v4(a)->sin_addr.s_addr, inet_addr("10.1.2.3"));
  EXPECT_EQ(v4(a)->sin_port, htons(8080));
  ASSERT_EQ(parse_ip("[2001:db8::1]", 13, &a, 443), 0);
  EXPECT_EQ(a.sin6_family, AF_INET6);
  EXPECT_EQ(a.sin6_port, htons(443));
  EXPECT_EQ(parse_ip("", 0, &a, 80), -1);
  EXPECT_EQ(parse_ip("www.example.com", 15, &a, 80), -1);
  // The all-ones address is well formed but refused, which is also why the error table expects it
  // to fail as a listen address.
  EXPECT_EQ(parse_ip("255.255.255.255", 15, &a, 80), -1);
  EXPECT_EQ(parse_ip("[::1:zz]", 8, &a, 80), -1);
  // Far longer than any written address, to check that such a length is refused like other bad
  // input.
  const std::string longtext(200, '1');
  EXPECT_EQ(parse_ip(longtext.c_str(), 200, &a, 80), -1);
}

}  // namespace

// The harness numbers lines from 0.
TEST_F(ConfigTest, FilterModeAndExceptions) {
  const result r = load("filter_mode detect\nfilter_exception /a url_sql\nfilter_exception /b all q Cookie\n"
                        "filter_exception /c nosuch\nfilter_exception c xss\nfilter_exception /d malformed\n"
                        "filter_mode maybe\nfilter_exception /e websocket_xss\n");
  EXPECT_EQ(r.errors,
            "Config ERROR (line 4): invalid filter_exception check nosuch\n"
            "Config ERROR (line 5): invalid filter_exception path prefix c\n"
            "Config ERROR (line 6): filter_exception cannot skip malformed: it always blocks\n"
            "Config ERROR (line 7): filter_mode must be block or detect, not maybe\n");
  EXPECT_EQ(Config.filter_mode, config_filter_mode::detect);
  ASSERT_EQ(Config.num_filter_exceptions, 3);
  // Checks are stored as a bit mask with one bit for each check, so an exception can name one or
  // several.
  EXPECT_EQ(Config.filter_exceptions[0].checks, 1u << 3);  // url_sql
  EXPECT_EQ(Config.filter_exceptions[1].num_names, 2);
  // 0x7fe has bits 1 to 10 set and bit 0 clear, so "all" covers ten checks. A check added later
  // changes this number.
  EXPECT_EQ(Config.filter_exceptions[1].checks, 0x7feu);  // every skippable check
  EXPECT_EQ(Config.filter_exceptions[2].checks, 1u << 10);  // websocket_xss
}

TEST_F(ConfigTest, ProxyProtocolSourcesAddUpAcrossLines) {
  const result r = load(
      "proxy_protocol_from 10.0.0.0/8 192.0.2.7 # the balancers\n"
      "proxy_protocol_from 2001:db8:1::/48 10.1.2.3/33 ::1 10.0.0.0/ 10.0.0.0/8x 300.1.1.1\n"
      "proxy_protocol_from\nproxy_protocol_from 172.16.255.1/12 2001:db8::/129 /8\n");
  EXPECT_EQ(r.errors,
            "Config ERROR (line 2): invalid proxy_protocol_from network 10.1.2.3/33\n"
            "Config ERROR (line 2): invalid proxy_protocol_from network 10.0.0.0/\n"
            "Config ERROR (line 2): invalid proxy_protocol_from network 10.0.0.0/8x\n"
            "Config ERROR (line 2): invalid proxy_protocol_from network 300.1.1.1\n"
            "Config ERROR (line 3): proxy_protocol_from takes at least one address or network\n"
            "Config ERROR (line 4): invalid proxy_protocol_from network 2001:db8::/129\n"
            "Config ERROR (line 4): invalid proxy_protocol_from network /8\n");
  struct Want {
    int family;
    int bits;
    const char *addr;  // as inet_ntop writes it, host bits cleared
  } want[] = {{AF_INET, 8, "10.0.0.0"},
              {AF_INET, 32, "192.0.2.7"},
              {AF_INET6, 48, "2001:db8:1::"},
              {AF_INET6, 128, "::1"},
              {AF_INET, 12, "172.16.0.0"}};
  // Fatal, because the loop reads as many entries as are expected here.
  ASSERT_EQ(Config.num_proxy_sources, static_cast<int>(std::size(want)));
  for (size_t i = 0; i < std::size(want); i++) {
    const config_cidr &c = Config.proxy_sources[i];
    // Sized for the longest IPv6 text, which leaves room for IPv4 as well.
    char text[INET6_ADDRSTRLEN];
    inet_ntop(c.family, c.addr, text, sizeof text);
    EXPECT_EQ(c.family, want[i].family) << i;
    EXPECT_EQ(c.bits, want[i].bits) << i;
    EXPECT_STREQ(text, want[i].addr) << i;
  }
  // Sources add up within one file but not from one load to the next.
  ASSERT_EQ(load("").rc, 0);
  EXPECT_EQ(Config.num_proxy_sources, 0);
}
