/*
 * Turns a text configuration file into the calling thread's Config, and supplies address parsing
 * and pattern matching. config_init resets Config, then passes the file line by line to
 * handle_line, which cuts out tokens and picks a store function by directive name. That function
 * checks its arguments and writes Config, or reports through config_error, which marks the run as
 * failed but lets reading go on. Checks that need the whole file come after the last line, and
 * derived settings follow if no error was recorded. Config owns its strings and compiled patterns,
 * so stored values must be heap copies.
 */
#include "conf/conf.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>

#ifndef PCRE2_CODE_UNIT_WIDTH
// Must be defined before pcre2.h is included: it maps the generic names such as pcre2_compile to
// the functions for 8-bit subjects.
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

// Config's pattern fields are handed to PCRE2 functions without a cast, so the two types have to
// be the same one.
static_assert(std::is_same_v<config_pattern, pcre2_code>, "conf.h names PCRE2's 8-bit code record");

// One copy per thread: config_init fills the copy of the thread that calls it and leaves those of
// other threads as they were.
thread_local config Config;

namespace {

// The filter patterns, exactly as stored; every backslash is one character.
constexpr std::string_view DEFAULT_GET_SQLFILTER =
    R"re(('|#|--|\bexec\b|/\*|\b(and|or|union)\b.+?\bselect\b|\bdeclare\W+?@|\bupdate\b.+?\bset\b.+?=|\binsert\W+?into\b.+?\bvalues\b))re";
// The gaps between keywords are bounded, which limits how far a match attempt runs ahead on a long
// subject: select, for instance, must begin within 256 characters after union.
constexpr std::string_view DEFAULT_POST_SQLFILTER =
    R"re(('\W*?(--|#|or\b|/\*)|\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b))re";
// The POST pattern without its first alternative, the one that begins with a quote. That
// alternative and its bar are 21 characters, hence 185 against 206 in the assertions below.
constexpr std::string_view DEFAULT_COOKIE_SQLFILTER =
    R"re((\bexec\b|/\*.*?\*/|\b(and|or|union)\b.{1,256}?\bselect\b.{1,128}?\b(from|load_file)\b|\bdeclare\W+?@|\bupdate\b.{1,128}?\bset\b.{1,128}?=|\binsert\b.{1,64}?\binto\b.{1,128}?\bvalues\b))re";
// At least one character must stand between the two brackets, in either order, so a bare <> does
// not match.
constexpr std::string_view XSS_FILTER = R"re((<.+?>|>.+?<))re";
// Looks for percent escapes as written, so it finds them in a subject that has not been decoded
// yet. Patterns are compiled without regard to case, so %5C matches as well.
constexpr std::string_view OVERFLOW_FILTER = R"re((%5c|%00|;))re";
// A character lost or added while editing a pattern, a backslash above all, changes its length and
// stops the build here. A deliberate change must update the number too.
static_assert(DEFAULT_GET_SQLFILTER.size() == 125);
static_assert(DEFAULT_POST_SQLFILTER.size() == 206);
static_assert(DEFAULT_COOKIE_SQLFILTER.size() == 185);

constexpr int LINE_PIECE = 256;     // fgets size: at most 255 characters per line
// Further words on a line are cut off but not kept, so a directive sees at most 36 arguments.
constexpr int MAX_TOKENS = 37;      // the directive and 36 arguments
constexpr int MAX_NEW_FDS = 60000;  // descriptors the table holds beyond those open at start-up
// The floor for max_total_fd, also used when the file limit cannot be read.
constexpr int MIN_MAX_TOTAL_FD = 5;
constexpr int MAX_PATH_LENGTH = 256;
constexpr int MAX_PATTERN_LENGTH = 255;
constexpr int MAX_BLOCKPAGE_LENGTH = 255;
constexpr int MAX_PORT = 65535;
constexpr long MEGABYTE = 1048576;
constexpr long KILOBYTE = 1024;
constexpr long HOUR = 3600;
// The largest sizes whose byte count still fits a signed 32-bit int: 2047 MiB is 2146435072 bytes,
// while 2048 MiB would be 2147483648, one more than INT_MAX. The same reasoning gives 2097151 KiB,
// or 2147482624 bytes, for a cached item.
constexpr long MAX_CACHE_MEMORY_MB = 2047;
constexpr long MAX_CACHEDITEM_KB = 2097151;
constexpr long MAX_ROTATESIZE_MB = 2047;
constexpr size_t MAX_KB_DIGITS = 9;  // more is over any limit in KiB, and read without overflow
// Hours whose seconds still fit a signed 32-bit field.
constexpr long MAX_EXPIRES_HOURS = INT32_MAX / HOUR;
constexpr int DEFAULT_PORT = 80;

// The defaults are held in the units of the Config fields, bytes and seconds, not in those of the
// directives: this is cache_memory 100, the item size below is 512 KiB, and 240 hours are 864000
// seconds.
constexpr int DEFAULT_CACHE_MEMORY = 104857600;
constexpr int DEFAULT_MAX_CACHEDITEM_SIZE = 524288;
constexpr int DEFAULT_CACHE_EXPIRES = 240 * HOUR;
constexpr int DEFAULT_DNS_EXPIRES = 24 * HOUR;
constexpr int DEFAULT_ROTATESIZE = 104857600;
constexpr int DEFAULT_MAX_URL_LENGTH = 2048;
// The headers an application commonly logs or echoes.
constexpr const char *DEFAULT_INSPECT_HEADERS[] = {"User-Agent", "Referer", "X-Forwarded-For"};

// The line being handled, which config_error prints. It is shared by the whole process although
// Config is per thread, so two threads must not read a configuration at the same time.
int linenumber;
// Stays set once any line has failed, until set_defaults clears it for the next run; config_init
// looks at it after the last line.
int configerror;
// The line of each listen entry and of the metrics listener, for the message
// that names the one a later line overlaps.
int listen_lines[CONFIG_MAX_LISTEN];
// Has a meaning only while Config.metrics_on is set.
int metrics_line;
// A certificate whose end is this near draws a warning.
constexpr int64_t TLS_EXPIRY_WARNING_SECONDS = 14 * 24 * HOUR;

// One match-data block per thread: matching on the event loop must not
// allocate. A JIT stack larger than the default keeps the lazy bounded
// repeats of the SQL patterns from running out of room on long subjects.
// Given back when the thread ends: event loops other than the first end
// before the process does.
struct match_area {
  // Null until the first match on this thread; config_pattern_find takes that as the sign that the
  // area still has to be set up.
  pcre2_match_data *data = nullptr;
  // This and the stack may stay null when memory runs out; matching then goes on with PCRE2's own
  // defaults.
  pcre2_match_context *context = nullptr;
  pcre2_jit_stack *stack = nullptr;
  // Runs for threads that never got as far as a match too: the PCRE2 free functions accept null.
  // The context goes before the stack it refers to.
  ~match_area() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};
thread_local match_area match_area_of_thread;

// Declared apart from its definition because GCC does not accept the attribute there in this
// position. With it the compiler checks the arguments of each call against the format.
void config_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Prints one message and records the failure, but does not end the run: the caller has to return
// by itself. Formats bring their own newline. The line number comes from linenumber, so code that
// reports about an earlier line has to set that first.
void config_error(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  std::fprintf(stderr, "Config ERROR (line %d): ", linenumber);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  configerror = 1;
}

// The caller owns the copy and releases it with free. The result is never null, since running out
// of memory ends the process; callers therefore store it without a check.
char *copy_string(const char *text) {
  const size_t len = std::strlen(text);
  char *copy = static_cast<char *>(std::malloc(len + 1));
  if (copy == nullptr) {
    std::fprintf(stderr, "ERROR: out of memory while reading the configuration\n");
    std::exit(1);
  }
  std::memcpy(copy, text, len + 1);
  return copy;
}

// The old value is freed before the new one is copied, so text must not point into *field. A field
// that is still null is fine.
void replace_string(char **field, const char *text) {
  std::free(*field);
  *field = copy_string(text);
}

// Rejects what strtol would let pass in front of a number: a sign, leading blanks, or no digits at
// all. The empty string gives false, as its first character is the terminator.
bool starts_with_digit(const char *text) { return text[0] >= '0' && text[0] <= '9'; }

// Stops at the first character that is not a digit, so "64k" reads as 64, and gives 0 when there
// is no number. A value too large for long comes back as LONG_MAX, which the callers' upper bounds
// then refuse.
long read_number(const char *text) { return std::strtol(text, nullptr, 10); }

// 1 yes, 0 no, -1 neither.
int read_yes_no(const char *text) {
  // Case does not matter: "Yes" and "NO" are accepted.
  const size_t len = std::strlen(text);
  if (len == 3 && strcasecmp(text, "yes") == 0) return 1;
  if (len == 2 && strcasecmp(text, "no") == 0) return 0;
  return -1;
}

// Compiles without regard to case and returns a pattern the caller must free, or null. The length
// is passed along, so the text needs no terminator. A message is written only on failure and only
// if a buffer was given.
config_pattern *compile_pattern(std::string_view pattern, char *message, size_t message_size) {
  int errorcode = 0;
  PCRE2_SIZE erroroffset = 0;
  pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_CASELESS,
                                 &errorcode, &erroroffset, nullptr);
  if (re == nullptr) {
    if (message != nullptr)
      pcre2_get_error_message(errorcode, reinterpret_cast<PCRE2_UCHAR *>(message), message_size);
    return nullptr;
  }
  // Without JIT support (or if it fails) pcre2_match interprets the pattern.
  pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
  return re;
}

// The server reads its file once; a test reads many, and each run releases
// what the previous one owned.
void free_owned_fields(config &c) {
  // Goes through the whole arrays rather than the counted entries; unused slots hold null, which
  // free ignores. The pointers are left dangling, so a caller must overwrite the record straight
  // afterwards, as set_defaults and config_release do.
  for (int i = 0; i < CONFIG_MAX_WEBSERVERS; i++)
    for (int j = 0; j < CONFIG_MAX_HOSTNAMES; j++) std::free(c.webservers[i].hostnames[j]);
  std::free(c.attacklog);
  std::free(c.requestlog);
  std::free(c.errorpage);
  std::free(c.blockpage);
  std::free(c.blockpage_body);
  std::free(c.pidfile);
  std::free(c.healthcheck_path);
  for (config_tls_certificate &t : c.tls_certificates) {
    std::free(t.cert_file);
    std::free(t.key_file);
    std::free(t.names);
  }
  std::free(c.tls_ciphers);
  std::free(c.tls_ciphersuites);
  // Wipes the key before its memory goes back to the allocator. OPENSSL_cleanse is used because a
  // plain memset right before free may be optimised away.
  if (c.tls_ticket_key != nullptr) OPENSSL_cleanse(c.tls_ticket_key, CONFIG_TLS_TICKET_KEY_SIZE);
  std::free(c.tls_ticket_key);
  for (char *name : c.inspect_headers) std::free(name);
  for (config_filter_exception &e : c.filter_exceptions) {
    std::free(e.prefix);
    for (char *name : e.names) std::free(name);
  }
  // Each field holds a pattern of its own, so none is freed twice; pcre2_code_free accepts null.
  for (config_pattern *re :
       {c.get_sqlfilter, c.post_sqlfilter, c.cookie_sqlfilter, c.xss_filter,
        c.overflow_filter, c.post_xssfilter, c.cookie_xssfilter})
    pcre2_code_free(re);
}

// Writes an IPv4 wildcard address into the larger IPv6 record. The family field tells readers
// which of the two layouts applies, and the port is stored in network byte order.
void set_any_address(struct sockaddr_in6 *addr, int port) {
  std::memset(addr, 0, sizeof *addr);
  auto *v4 = reinterpret_cast<struct sockaddr_in *>(addr);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_ANY);
  v4->sin_port = htons(static_cast<uint16_t>(port));
}

// The highest descriptor open now, -1 if none. Without /proc, every number
// below `limit` is asked.
int highest_open_fd(rlim_t limit) {
  int highest = -1;
  if (DIR *dir = opendir("/proc/self/fd")) {
    // Reading the directory takes a descriptor of its own, which appears in the listing but is
    // closed before the return, so it must not count.
    const int own = dirfd(dir);
    while (const dirent *e = readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      // The entries "." and ".." have to be skipped by name, since atoi would turn them into
      // descriptor 0.
      if (e->d_name[0] != '.' && fd != own) highest = std::max(highest, fd);
    }
    closedir(dir);
    return highest;
  }
  // F_GETFD changes nothing and fails on a number that is not open, which makes it a plain test
  // for each candidate.
  for (rlim_t fd = 0; fd < limit; fd++)
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) highest = static_cast<int>(fd);
  return highest;
}

// The table's size is what the process may really open: the soft file limit
// rises to the hard one, but no further than MAX_NEW_FDS beyond what is open
// already, and then stays exactly at the table's size, so that the kernel
// never hands out a number beyond it. max_total_fd is the highest number the
// kernel can give.
int probe_max_fd() {
  // Changes the process's file limit as well as measuring it, so merely reading a configuration
  // has this effect. When the limit cannot be read, the floor is returned and nothing is changed.
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return MIN_MAX_TOTAL_FD;
  // A count, hence the added 1: with descriptors 0 to 4 open, held is 5 and the table may reach
  // 60005. With nothing open, -1 becomes 0. The limit passed here bounds only the search that is
  // used without /proc.
  const rlim_t held = static_cast<rlim_t>(highest_open_fd(std::min<rlim_t>(rl.rlim_cur, MAX_NEW_FDS)) + 1);
  rlim_t size = held + MAX_NEW_FDS;
  // Continuing the example, a hard limit of 4096 brings the size down to 4096, and the function
  // returns 4095.
  if (rl.rlim_max != RLIM_INFINITY) size = std::min(size, rl.rlim_max);
  // This can lower the soft limit as well as raise it, when the process started with one above the
  // table's size.
  rl.rlim_cur = size;
  // Within the hard limit this cannot fail; should it, a lower limit in
  // force bounds the table instead.
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0 && getrlimit(RLIMIT_NOFILE, &rl) == 0)
    size = std::min(size, rl.rlim_cur);
  // Descriptors count from 0, so the highest number is one below the size.
  return std::max(static_cast<int>(size) - 1, MIN_MAX_TOTAL_FD);
}

// Counts the lines of /proc/cpuinfo that begin with "processor". The result is at least 1, also
// when the file is unreadable or has no such line, so `workers auto` gets a usable count.
int probe_processors() {
  FILE *f = std::fopen("/proc/cpuinfo", "r");
  if (f == nullptr) return 1;
  char line[LINE_PIECE];
  int count = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "processor", 9) == 0) count++;
  std::fclose(f);
  return count > 0 ? count : 1;
}

// Starts every run of config_init, and its order matters: the previous run's memory is released
// while the pointers are still known, the record is then zeroed, and only after that are new
// values put in.
void set_defaults() {
  free_owned_fields(Config);
  // Leaves every pointer null and every count 0. Later code relies on this: slots not yet used can
  // be freed, and a new webserver entry starts without host names.
  std::memset(&Config, 0, sizeof Config);
  Config.num_listen = 0;
  Config.num_webservers = 0;
  set_any_address(&Config.backendip, 0);
  Config.enable_compression = 1;
  Config.enable_caching = 1;
  Config.cache_memory = DEFAULT_CACHE_MEMORY;
  Config.max_cacheditem_size = DEFAULT_MAX_CACHEDITEM_SIZE;
  Config.cache_expires = DEFAULT_CACHE_EXPIRES;
  Config.enable_dns_caching = 1;
  Config.dns_expires = DEFAULT_DNS_EXPIRES;
  // The identity the process has now; a `user` line replaces both numbers.
  Config.uid = getuid();
  Config.gid = getgid();
  Config.max_total_fd = probe_max_fd();
  Config.attacklog = nullptr;
  Config.requestlog = nullptr;
  Config.errorpage = nullptr;
  Config.errorpage_size = 0;
  Config.rotatesize = DEFAULT_ROTATESIZE;
  Config.enable_sessions = 1;
  Config.num_processors = probe_processors();
  Config.max_url_length = DEFAULT_MAX_URL_LENGTH;
  Config.allow_get_body = 0;
  Config.body_inspect_limit = CONFIG_DEFAULT_BODY_INSPECT_KB * KILOBYTE;
  Config.body_over_limit = config_over_limit::refuse;
  Config.enable_sec_error = 1;
  Config.enable_sec_method = 1;
  Config.enable_sec_getsql = 1;
  Config.enable_sec_postsql = 1;
  Config.enable_sec_cookiesql = 1;
  Config.enable_sec_xss = 0;
  Config.enable_sec_overflow = 0;
  Config.enable_sec_postxss = 0;
  Config.enable_sec_cookiexss = 0;
  Config.enable_sec_headersql = 0;
  Config.enable_sec_headerxss = 0;
  Config.enable_sec_websocket = 0;
  // num_inspect_headers is 0 after the memset, so the loop fills the slots from the first on. The
  // names are copied to the heap because store_inspect_headers frees them when a line replaces the
  // list.
  for (const char *name : DEFAULT_INSPECT_HEADERS)
    Config.inspect_headers[Config.num_inspect_headers++] = copy_string(name);
  // Each field gets a compiled copy of its own even where the pattern text is the same, because
  // store_filter and free_owned_fields release them one by one. Sharing one would free it twice.
  Config.get_sqlfilter = compile_pattern(DEFAULT_GET_SQLFILTER, nullptr, 0);
  Config.post_sqlfilter = compile_pattern(DEFAULT_POST_SQLFILTER, nullptr, 0);
  Config.cookie_sqlfilter = compile_pattern(DEFAULT_COOKIE_SQLFILTER, nullptr, 0);
  Config.xss_filter = compile_pattern(XSS_FILTER, nullptr, 0);
  Config.overflow_filter = compile_pattern(OVERFLOW_FILTER, nullptr, 0);
  // The body and Cookie checks start from the URL's pattern; each may be replaced on its own.
  Config.post_xssfilter = compile_pattern(XSS_FILTER, nullptr, 0);
  Config.cookie_xssfilter = compile_pattern(XSS_FILTER, nullptr, 0);
  Config.blockpage = copy_string(CONFIG_DEFAULT_BLOCKPAGE);
  Config.block_reply = config_block_reply::redirect;
  Config.block_status = 0;
  Config.blockpage_body = nullptr;
  Config.blockpage_body_size = 0;
  Config.trust_request_id = 0;
  Config.num_proxy_sources = 0;
  Config.enable_upgrade_any = 0;
  Config.daemon = 1;
  Config.pidfile = copy_string(CONFIG_DEFAULT_PIDFILE);
  Config.attacklog_format = log_format::text;
  Config.detection = config_detection::patterns;
  Config.filter_mode = config_filter_mode::block;
  Config.num_filter_exceptions = 0;
  Config.workers = 1;
  Config.backend_keepalive = CONFIG_DEFAULT_BACKEND_KEEPALIVE;
  Config.reply_buffer = CONFIG_DEFAULT_REPLY_BUFFER_KB * KILOBYTE;
  Config.reply_buffer_total = CONFIG_DEFAULT_REPLY_BUFFER_TOTAL_MB;
  Config.send_min_rate = CONFIG_DEFAULT_SEND_MIN_RATE;
  Config.backend_maxconn = 0;
  Config.client_maxconn = 0;
  Config.timeout_queue = CONFIG_DEFAULT_TIMEOUT_QUEUE;
  Config.timeout_head = CONFIG_DEFAULT_TIMEOUT_HEAD;
  Config.timeout_body = CONFIG_DEFAULT_TIMEOUT_BODY;
  // The `timeout connect` directive accepts 1 and up, so 0 here means that no line has set it.
  Config.timeout_connect = 0;
  Config.timeout_backend = CONFIG_DEFAULT_TIMEOUT_BACKEND;
  Config.timeout_keepalive = CONFIG_DEFAULT_TIMEOUT_KEEPALIVE;
  Config.timeout_send = CONFIG_DEFAULT_TIMEOUT_SEND;
  Config.timeout_tunnel = CONFIG_DEFAULT_TIMEOUT_TUNNEL;
  Config.timeout_drain = CONFIG_DEFAULT_TIMEOUT_DRAIN;
  Config.healthcheck_path = nullptr;
  Config.healthcheck_interval = CONFIG_DEFAULT_HEALTHCHECK_INTERVAL;
  Config.healthcheck_timeout = CONFIG_DEFAULT_HEALTHCHECK_TIMEOUT;
  Config.healthcheck_rise = CONFIG_DEFAULT_HEALTHCHECK_RISE;
  Config.healthcheck_fall = CONFIG_DEFAULT_HEALTHCHECK_FALL;
  Config.num_tls_certificates = 0;
  Config.tls_protocols = CONFIG_TLS_V1_2 | CONFIG_TLS_V1_3;
  Config.tls_ciphers = copy_string(CONFIG_DEFAULT_TLS_CIPHERS);
  Config.tls_ciphersuites = copy_string(CONFIG_DEFAULT_TLS_CIPHERSUITES);
  Config.tls_ticket_key = nullptr;
  // Both are reset here, so that an error of an earlier run does not fail this one.
  linenumber = 1;  // as an editor counts
  configerror = 0;
}

// Cuts line into tokens in place; returns how many were kept.
int tokenize(char *line, std::array<char *, MAX_TOKENS> &tokens) {
  // The tokens point into line itself and are valid until the next line is read into that buffer,
  // which is why store functions copy what they keep. Inside quotes blanks do not separate:
  // errorpage "/a b.html" gives two tokens, the second being /a b.html.
  int count = 0;
  bool inquote = false;
  bool open = false;
  for (char *p = line; *p != '\0'; p++) {
    const char c = *p;
    // Either quote character flips the state, whichever one began the quoted part.
    if (c == '"' || c == '\'') inquote = !inquote;
    if (!inquote && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      *p = '\0';
      open = false;
    } else if (!open) {
      open = true;
      // Past the limit tokens are still cut, just not recorded, so the last one kept ends where it
      // should.
      if (count < MAX_TOKENS) tokens[count++] = p;
    }
  }
  for (int i = 0; i < count; i++) {
    size_t len = std::strlen(tokens[i]);
    // Only a leading double quote is taken off, along with the token's last character. Single
    // quotes stay in the value, since patterns may need them.
    if (tokens[i][0] == '"') {
      tokens[i]++;
      // The pointer has moved on by one, so the last character is at len - 2. With "ab" in quotes
      // len is 4, and index 2 is the closing quote. A lone quote has length 1 and becomes the
      // empty string; without the test the index would wrap around.
      if (len > 1) tokens[i][len - 2] = '\0';
      continue;
    }
    // An odd number of quote characters leaves the line end inside quotes;
    // the line break is never part of a value (a pattern such as the
    // default URL pattern, with its one quote, would otherwise only match
    // before a newline).
    while (len > 0 && (tokens[i][len - 1] == '\n' || tokens[i][len - 1] == '\r')) tokens[i][--len] = '\0';
  }
  return count;
}

// One row per directive: handle_line finds it by name, and store_yes_no writes through the member
// pointer, so a new switch needs a row here and a default in set_defaults but no code.
struct yes_no_directive {
  const char *name;
  const char *message_name;  // the name its "must be yes or no" message uses
  uint8_t config::*field;
};

constexpr std::array YES_NO_DIRECTIVES = {
    yes_no_directive{"enable_compression", "enable_compression", &config::enable_compression},
    yes_no_directive{"enable_caching", "enable_caching", &config::enable_caching},
    yes_no_directive{"enable_sec_method", "enable_sec_method", &config::enable_sec_method},
    yes_no_directive{"enable_sec_error", "enable_sec_error", &config::enable_sec_error},
    yes_no_directive{"enable_sec_getsql", "enable_sec_sql", &config::enable_sec_getsql},
    yes_no_directive{"enable_sec_postsql", "enable_sec_sql", &config::enable_sec_postsql},
    yes_no_directive{"enable_sec_cookiesql", "enable_sec_cookiesql", &config::enable_sec_cookiesql},
    yes_no_directive{"enable_sec_xss", "enable_sec_xss", &config::enable_sec_xss},
    yes_no_directive{"enable_sec_overflow", "enable_sec_overflow", &config::enable_sec_overflow},
    yes_no_directive{"enable_sec_postxss", "enable_sec_postxss", &config::enable_sec_postxss},
    yes_no_directive{"enable_sec_cookiexss", "enable_sec_cookiexss", &config::enable_sec_cookiexss},
    yes_no_directive{"enable_sec_headersql", "enable_sec_headersql", &config::enable_sec_headersql},
    yes_no_directive{"enable_sec_headerxss", "enable_sec_headerxss", &config::enable_sec_headerxss},
    yes_no_directive{"enable_sec_websocket", "enable_sec_websocket", &config::enable_sec_websocket},
    yes_no_directive{"allow_get_body", "allow_get_body", &config::allow_get_body},
    yes_no_directive{"enable_dns_caching", "enable_dns_caching", &config::enable_dns_caching},
    yes_no_directive{"enable_sessions", "enable_sessions", &config::enable_sessions},
    yes_no_directive{"daemon", "daemon", &config::daemon},
    yes_no_directive{"trust_request_id", "trust_request_id", &config::trust_request_id},
    yes_no_directive{"enable_upgrade_any", "enable_upgrade_any", &config::enable_upgrade_any},
};

// A null value means that the line held nothing but the directive. A bad value leaves the field as
// it was.
void store_yes_no(const yes_no_directive &d, const char *value) {
  if (value == nullptr) {
    config_error("%s takes 1 argument\n", d.name);
    return;
  }
  const int v = read_yes_no(value);
  if (v < 0) {
    config_error("%s must be yes or no, not %s\n", d.message_name, value);
    return;
  }
  Config.*d.field = static_cast<uint8_t>(v);
}

// A whole number in [low, high], digits only ("64k" or "+5" would be a typo
// taken for a number); -1 otherwise.
long read_count(const char *value, long low, long high) {
  // Since -1 reports failure, low must not be negative. A missing value is reported in the same
  // way as a bad one.
  if (value == nullptr) return -1;
  const size_t len = std::strlen(value);
  // The digit test compares lengths: for "64k" strspn stops after 2 of 3 characters, so the value
  // is refused. The length test comes before the conversion, so read_number cannot overflow.
  if (len == 0 || len > MAX_KB_DIGITS || std::strspn(value, "0123456789") != len) return -1;
  const long n = read_number(value);
  return n >= low && n <= high ? n : -1;
}

// Directives that take one count; the stored value is the count times `unit`.
struct count_directive {
  const char *name;
  int config::*field;
  long low, high;
  // The upper bound times the unit must fit an int: the largest reply_buffer, 65536 KiB, is
  // 67108864 bytes.
  int unit;
};

constexpr long MAX_CONNECTIONS = 1000000;
constexpr long MAX_REPLY_BUFFER_KB = 65536;
constexpr long MAX_REPLY_BUFFER_TOTAL_MB = 65536;
constexpr long MAX_RATE = 1L << 30;
constexpr long MAX_HEALTHCHECK_COUNT = 100;
constexpr long MAX_TIMEOUT_SECONDS = 86400;

constexpr std::array COUNT_DIRECTIVES = {
    count_directive{"backend_keepalive", &config::backend_keepalive, 0, MAX_CONNECTIONS, 1},
    count_directive{"reply_buffer", &config::reply_buffer, 0, MAX_REPLY_BUFFER_KB, KILOBYTE},
    count_directive{"reply_buffer_total", &config::reply_buffer_total, 0, MAX_REPLY_BUFFER_TOTAL_MB, 1},
    count_directive{"send_min_rate", &config::send_min_rate, 0, MAX_RATE, 1},
    count_directive{"backend_maxconn", &config::backend_maxconn, 0, MAX_CONNECTIONS, 1},
    count_directive{"client_maxconn", &config::client_maxconn, 0, MAX_CONNECTIONS, 1},
    count_directive{"healthcheck_rise", &config::healthcheck_rise, 1, MAX_HEALTHCHECK_COUNT, 1},
    count_directive{"healthcheck_fall", &config::healthcheck_fall, 1, MAX_HEALTHCHECK_COUNT, 1},
};

// args are the tokens after the directive, so nargs may be 0. A first argument that starts with
// '#' is a comment and counts as missing.
void store_count(const count_directive &d, char **args, int nargs) {
  if (nargs < 1 || args[0][0] == '#') {
    config_error("%s takes 1 argument\n", d.name);
    return;
  }
  const long n = read_count(args[0], d.low, d.high);
  if (n < 0) {
    config_error("invalid %s %s\n", d.name, args[0]);
    return;
  }
  Config.*d.field = static_cast<int>(n * d.unit);
}

// An HTTP token (RFC 9110 tchar): what a header name is made of.
bool is_header_name(const char *name) {
  // An empty name is refused here, because the loop below would find nothing wrong with it.
  if (name[0] == '\0') return false;
  for (const char *p = name; *p != '\0'; p++)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && std::strchr("!#$%&'*+-.^_`|~", *p) == nullptr)
      return false;
  return true;
}

// The list replaces the one before (the default's too); a bad line leaves
// it as it was. A token starting with '#' begins a comment.
void store_inspect_headers(char **args, int nargs) {
  // Works in two passes: every name is checked before the first old one is freed, so the list is
  // never half replaced.
  int n = 0;
  while (n < nargs && args[n][0] != '#') n++;
  if (n == 0) {
    config_error("inspect_headers takes at least 1 argument\n");
    return;
  }
  if (n > CONFIG_MAX_INSPECT_HEADERS) {
    config_error("too many inspect_headers names, maximum is %d\n", CONFIG_MAX_INSPECT_HEADERS);
    return;
  }
  for (int i = 0; i < n; i++) {
    if (!is_header_name(args[i])) {
      config_error("invalid inspect_headers name %s\n", args[i]);
      return;
    }
    // Compares with the names before it on the same line, without regard to case as header names
    // are: "Referer" and "referer" count as a repeat.
    for (int j = 0; j < i; j++)
      if (strcasecmp(args[i], args[j]) == 0) {
        config_error("inspect_headers name %s is repeated\n", args[i]);
        return;
      }
  }
  // Clearing the slots matters when the new list is shorter. If one name replaces three, the
  // second and third slot would otherwise keep freed pointers, and free_owned_fields would free
  // them again.
  for (int i = 0; i < Config.num_inspect_headers; i++) {
    std::free(Config.inspect_headers[i]);
    Config.inspect_headers[i] = nullptr;
  }
  for (int i = 0; i < n; i++) Config.inspect_headers[i] = copy_string(args[i]);
  Config.num_inspect_headers = n;
}

struct filter_directive {
  const char *name;
  config_pattern *config::*field;
};

// The URL's XSS pattern and the overflow pattern have no row here, so they cannot be replaced from
// the file.
constexpr std::array FILTER_DIRECTIVES = {
    filter_directive{"get_sqlfilter", &config::get_sqlfilter},
    filter_directive{"post_sqlfilter", &config::post_sqlfilter},
    filter_directive{"cookie_sqlfilter", &config::cookie_sqlfilter},
    filter_directive{"post_xssfilter", &config::post_xssfilter},
    filter_directive{"cookie_xssfilter", &config::cookie_xssfilter},
};

// A pattern that does not compile would switch its check off unnoticed, so
// it is a configuration error like any other.
void store_filter(const filter_directive &d, const char *pattern) {
  if (pattern == nullptr) {
    config_error("%s takes 1 argument\n", d.name);
    return;
  }
  // The pattern arrives as one token, so one that contains blanks has to be quoted in the file.
  const size_t len = std::strlen(pattern);
  if (len < 1 || len > MAX_PATTERN_LENGTH) {
    config_error("%s length must less than 256, not %s\n", d.name, pattern);
    return;
  }
  char message[256];
  config_pattern *re = compile_pattern(pattern, message, sizeof message);
  if (re == nullptr) {
    config_error("%s pattern %s does not compile: %s\n", d.name, pattern, message);
    return;
  }
  // The old pattern goes only once the new one has compiled; until then the field keeps a usable
  // one.
  pcre2_code_free(Config.*d.field);
  Config.*d.field = re;
}

// Hours held as seconds in a signed 32-bit field.
void store_hours(const char *name, const char *value, int *field) {
  if (value == nullptr) {
    config_error("%s takes 1 argument\n", name);
    return;
  }
  // With 24 the field gets 86400. A number too large for long reads as LONG_MAX and fails the
  // upper bound, so the multiplication below cannot overflow.
  const long hours = read_number(value);
  if (hours < 0 || !starts_with_digit(value) || hours > MAX_EXPIRES_HOURS) {
    config_error("invalid %s %s\n", name, value);
    return;
  }
  *field = static_cast<int>(hours * HOUR);
}

// Looks the name up now and records both ids; the group is the user's primary one. The process's
// own identity is not changed here.
void store_user(const char *name) {
  if (name == nullptr) {
    config_error("user takes one argument\n");
    return;
  }
  // getpwnam returns storage that a later call may overwrite, so the two ids are copied out at
  // once.
  const struct passwd *pw = getpwnam(name);
  if (pw == nullptr) {
    config_error("user %s does not exist\n", name);
    return;
  }
  Config.uid = pw->pw_uid;
  Config.gid = pw->pw_gid;
}

// A path copied into an owned field; message_name names it in the message.
void store_path(const char *name, const char *message_name, const char *path, char **field) {
  // Stores the path without opening it, so a file that is missing or cannot be written is not
  // noticed here.
  if (path == nullptr) {
    config_error("%s takes 1 argument\n", name);
    return;
  }
  if (std::strlen(path) > MAX_PATH_LENGTH) {
    config_error("invalid %s path %s\n", message_name, path);
    return;
  }
  replace_string(field, path);
}

void store_pidfile(const char *path) {
  // An empty path, written as "", is refused for this directive, while store_path itself would
  // accept it. A missing argument falls through to store_path, which reports it.
  if (path != nullptr && path[0] == '\0') {
    config_error("invalid pidfile path %s\n", path);
    return;
  }
  store_path("pidfile", "pidfile", path, &Config.pidfile);
}

// The URL goes verbatim into a Location header line, so it must be an
// absolute http(s) URL without spaces or control characters.
void store_blockpage(const char *url) {
  if (url == nullptr) {
    config_error("blockpage takes 1 argument\n");
    return;
  }
  const std::string_view text(url);
  // The sizes 7 and 8 are the lengths of the two prefixes, so something must follow the scheme.
  // The prefixes are compared as written, in lower case.
  bool valid = text.size() <= MAX_BLOCKPAGE_LENGTH && ((text.starts_with("http://") && text.size() > 7) ||
                                                       (text.starts_with("https://") && text.size() > 8));
  // The cast keeps bytes from 0x80 up out of the control range where char is signed. A line break
  // let through here would end the header line early.
  for (const char c : text)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) valid = false;
  if (!valid) {
    config_error("invalid blockpage URL %s\n", url);
    return;
  }
  replace_string(&Config.blockpage, url);
}

void store_rotatesize(const char *value) {
  if (value == nullptr) {
    config_error("rotatesize takes 1 argument\n");
    return;
  }
  // Text without a number reads as 0 and is refused by the lower bound. The upper bound keeps the
  // product below within an int.
  const long mb = read_number(value);
  if (mb > MAX_ROTATESIZE_MB) {
    config_error("rotatesize %s must be < 2048\n", value);
    return;
  }
  if (mb < 1) {
    config_error("invalid rotatesize %s\n", value);
    return;
  }
  Config.rotatesize = static_cast<int>(mb * MEGABYTE);
}

// A port in 1..65535, read like strtol; -1 otherwise.
int read_port(const char *text) {
  const long port = read_number(text);
  // Text without digits reads as 0, so the lower bound refuses it along with port 0.
  return port >= 1 && port <= MAX_PORT ? static_cast<int>(port) : -1;
}

// A count from 1 to CONFIG_MAX_WORKERS, or `auto`: one loop per online core.
void store_workers(const char *value) {
  // num_processors was measured in set_defaults, before the first line was read. On a machine with
  // more processors than CONFIG_MAX_WORKERS the maximum is taken.
  if (value != nullptr && std::string_view(value) == "auto") {
    Config.workers = std::min(Config.num_processors, CONFIG_MAX_WORKERS);
    return;
  }
  // Digits only: "4x" or "+4" would be a typo taken for a count.
  long n = -1;
  if (value != nullptr && value[0] != 0 && std::strspn(value, "0123456789") == std::strlen(value) &&
      std::strlen(value) <= 2)
    n = read_number(value);
  // A missing value leaves n at -1 and is reported here as well, with empty text in the message.
  if (n < 1 || n > CONFIG_MAX_WORKERS) {
    config_error("invalid workers %s\n", value != nullptr ? value : "");
    return;
  }
  Config.workers = static_cast<int>(n);
}

// "ADDRESS/BITS" or a bare address (the one host); false when it is neither.
bool parse_cidr(const char *text, config_cidr *out) {
  // Bounds the local copy, which is needed because inet_pton wants a terminated string and the
  // address may be followed by a slash.
  constexpr int CIDR_TEXT_MAX = 64;
  const char *slash = std::strchr(text, '/');
  const size_t len = slash ? static_cast<size_t>(slash - text) : std::strlen(text);
  if (len == 0 || len >= CIDR_TEXT_MAX) return false;
  char address[CIDR_TEXT_MAX];
  std::memcpy(address, text, len);
  address[len] = '\0';
  *out = config_cidr{};
  // A colon occurs in IPv6 addresses but not in IPv4 ones, so it decides the family. From here on
  // a refusal leaves *out partly filled, and callers must not use it.
  const bool v6 = std::memchr(address, ':', len) != nullptr;
  out->family = v6 ? AF_INET6 : AF_INET;
  if (inet_pton(v6 ? AF_INET6 : AF_INET, address, out->addr) != 1) return false;
  const int max_bits = v6 ? 128 : 32;
  // Without a slash the full length applies: 32 bits for IPv4, 128 for IPv6.
  long bits = max_bits;
  if (slash) {
    const char *digits = slash + 1;
    if (digits[0] == 0 || std::strlen(digits) > 3 || std::strspn(digits, "0123456789") != std::strlen(digits))
      return false;
    bits = std::strtol(digits, nullptr, 10);
    if (bits > max_bits) return false;
  }
  out->bits = static_cast<uint8_t>(bits);
  for (int i = 0; i < max_bits / 8; i++) {
    const int keep = std::clamp(static_cast<int>(bits) - 8 * i, 0, 8);
    out->addr[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return true;
}

// Every line adds its networks; a bad one is reported and the rest of the
// line still counts. A token starting with '#' begins a comment.
void store_proxy_protocol_from(char **args, int nargs) {
  int n = 0;
  while (n < nargs && args[n][0] != '#') n++;
  if (n == 0) {
    config_error("proxy_protocol_from takes at least one address or network\n");
    return;
  }
  for (int i = 0; i < n; i++) {
    config_cidr cidr;
    if (!parse_cidr(args[i], &cidr)) {
      config_error("invalid proxy_protocol_from network %s\n", args[i]);
      continue;
    }
    // Checked for each network, because earlier lines may have filled part of the table already.
    if (Config.num_proxy_sources == CONFIG_MAX_PROXY_SOURCES) {
      config_error("too many proxy_protocol_from networks, maximum is %d\n", CONFIG_MAX_PROXY_SOURCES);
      return;
    }
    Config.proxy_sources[Config.num_proxy_sources++] = cidr;
  }
}

// The family decides which layout the bytes are read in; the IPv4 address sits at another place in
// the record than the IPv6 one.
bool is_wildcard(const sockaddr_in6 &a) {
  if (a.sin6_family == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&a.sin6_addr);
  return reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr == htonl(INADDR_ANY);
}

// Compares addresses alone; listeners_overlap has compared the ports by then. An IPv4 address and
// its IPv6-mapped form count as different, since the families differ.
bool same_address(const sockaddr_in6 &a, const sockaddr_in6 &b) {
  if (a.sin6_family != b.sin6_family) return false;
  if (a.sin6_family == AF_INET6) return IN6_ARE_ADDR_EQUAL(&a.sin6_addr, &b.sin6_addr);
  return reinterpret_cast<const sockaddr_in *>(&a)->sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in *>(&b)->sin_addr.s_addr;
}

// Whether wildcard address w takes the port of a too. The IPv6 wildcard's
// socket accepts IPv4 as well (it is not made IPv6-only), so it takes both.
bool wildcard_covers(const sockaddr_in6 &w, const sockaddr_in6 &a) {
  return is_wildcard(w) && (w.sin6_family == a.sin6_family || w.sin6_family == AF_INET6);
}

// Two listeners the kernel would not let bind side by side: the same port on
// the same address, or on a wildcard and any address it covers. The port
// lies at the same offset in both address families.
bool listeners_overlap(const sockaddr_in6 &a, const sockaddr_in6 &b) {
  if (a.sin6_port != b.sin6_port) return false;
  // Tried both ways round, because the wildcard may be on the earlier line or on the later one.
  return same_address(a, b) || wildcard_covers(a, b) || wildcard_covers(b, a);
}

// The first listen entry a would overlap, or -1.
int overlapped_listen(const sockaddr_in6 &a) {
  // Looks at entries below num_listen only, so store_listener can keep its candidate in the next
  // slot without the candidate being found to overlap itself.
  for (int i = 0; i < Config.num_listen; i++)
    if (listeners_overlap(Config.listen[i], a)) return i;
  return -1;
}

// Handles one line and alters it while cutting tokens. Names are compared exactly, so "Listen" is
// no directive. A line of blanks alone gets past the quick test below, yields no tokens and is
// dropped after that.
void handle_line(char *line) {
  if (line[0] == '#' || line[0] == '\r' || line[0] == '\n') return;
  std::array<char *, MAX_TOKENS> tokens{};
  const int count = tokenize(line, tokens);
  if (count == 0 || tokens[0][0] == '#') return;
  const char *directive = tokens[0];
  // Null stands for a missing argument, and the store functions test for it.
  const char *arg1 = count > 1 ? tokens[1] : nullptr;
  const char *arg2 = count > 2 ? tokens[2] : nullptr;
  const std::string_view name(directive);

  if (name == "listen") return store_listen(arg1, arg2);
  if (name == "tls_listen") return store_tls_listen(arg1, arg2);
  if (name == "tls_certificate") return store_tls_certificate(arg1, arg2);
  // Directives with a list get the tokens after the name together with their number, which is 0
  // when the name stands alone.
  if (name == "tls_protocols") return store_tls_protocols(tokens.data() + 1, count - 1);
  if (name == "tls_ciphers") return store_tls_ciphers(arg1);
  if (name == "tls_ciphersuites") return store_tls_ciphersuites(arg1);
  if (name == "tls_ticket_key_file") return store_tls_ticket_key_file(arg1);
  if (name == "metrics_listen") return store_metrics_listen(arg1, arg2);
  if (name == "backendip") return store_backendip(arg1);
  if (name == "webserver") return store_webserver(tokens.data() + 1, count - 1);
  for (const auto &d : YES_NO_DIRECTIVES)
    if (name == d.name) return store_yes_no(d, arg1);
  if (name == "inspect_headers") return store_inspect_headers(tokens.data() + 1, count - 1);
  if (name == "cache_memory") return store_cache_memory(arg1);
  if (name == "max_cacheditem_size") return store_max_cacheditem_size(arg1);
  if (name == "max_url_length") return store_max_url_length(arg1);
  if (name == "body_inspect_limit") return store_body_inspect_limit(arg1);
  if (name == "body_over_limit") return store_body_over_limit(arg1);
  if (name == "cache_expires") return store_cache_expires(arg1);
  if (name == "dns_expires") return store_hours("dns_expires", arg1, &Config.dns_expires);
  if (name == "user") return store_user(arg1);
  if (name == "attacklog") return store_path("attacklog", "attacklog", arg1, &Config.attacklog);
  if (name == "accesslog") return store_path("accesslog", "accesslog", arg1, &Config.requestlog);
  if (name == "errorpage") return store_errorpage(arg1);
  if (name == "rotatesize") return store_rotatesize(arg1);
  if (name == "attacklog_format") return store_attacklog_format(arg1);
  if (name == "detection") return store_detection(tokens.data() + 1, count - 1);
  if (name == "filter_mode") return store_filter_mode(arg1);
  if (name == "filter_exception") return store_filter_exception(tokens.data() + 1, count - 1);
  if (name == "proxy_protocol_from") return store_proxy_protocol_from(tokens.data() + 1, count - 1);
  if (name == "workers") return store_workers(arg1);
  for (const auto &d : COUNT_DIRECTIVES)
    if (name == d.name) return store_count(d, tokens.data() + 1, count - 1);
  if (name == "timeout") return store_timeout(tokens.data() + 1, count - 1);
  if (name == "healthcheck") return store_healthcheck(tokens.data() + 1, count - 1);
  for (const auto &d : FILTER_DIRECTIVES)
    if (name == d.name) return store_filter(d, arg1);
  if (name == "blockpage") return store_blockpage(arg1);
  if (name == "block_reply") return store_block_reply(tokens.data() + 1, count - 1);
  if (name == "blockpage_file") return store_blockpage_file(arg1);
  if (name == "pidfile") return store_pidfile(arg1);
  // An unknown name is an error too, so a misspelt directive stops the start instead of being
  // skipped.
  config_error("invalid directive %s\n", directive);
}

// Settles what depends on the whole file, after its last line, so the order of the lines does not
// matter. The switches are overruled here: an explicit enable_sessions yes has no effect with
// fewer than two webserver lines, nor has enable_dns_caching yes once there is one.
void apply_derived_settings() {
  if (Config.num_listen == 0) {
    set_any_address(&Config.listen[0], DEFAULT_PORT);
    Config.num_listen = 1;
  }
  if (!Config.enable_caching) Config.cache_memory = 0;
  if (Config.num_webservers > 0) Config.enable_dns_caching = 0;
  if (Config.num_webservers <= 1) Config.enable_sessions = 0;
  // gethostname may leave out the terminator when it truncates. The buffer starts zeroed and its
  // last byte is held back, so strlen below finds an end.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  std::memset(Config.hostname, 0, sizeof Config.hostname);
  // A longer name is cut; the byte left over from the memset terminates it.
  std::memcpy(Config.hostname, name, std::min(std::strlen(name), sizeof Config.hostname - 1));
}

}  // namespace

// Takes text of a given length that needs no terminator, and returns 0 or -1. out is zeroed first
// and its family is set only on success. The port is stored unchecked, so the caller must pass one
// in range.
int parse_ip(const char *text, int len, struct sockaddr_in6 *out, int port) {
  // Longer than any written address: refused without copying.
  constexpr int MAX_ADDRESS_TEXT = 64;
  std::memset(out, 0, sizeof *out);
  if (len < 0 || len >= MAX_ADDRESS_TEXT) return -1;
  char copy[MAX_ADDRESS_TEXT];
  std::memcpy(copy, text, static_cast<size_t>(len));
  copy[len] = '\0';
  // The colon marks IPv6, with or without brackets: "[::1]" and "::1" give the same address.
  if (len > 0 && std::memchr(copy, ':', static_cast<size_t>(len)) != nullptr) {
    char *start = copy;
    int n = len;
    if (start[0] == '[') {
      start++;
      n--;
    }
    // n was reduced along with the opening bracket: for "[::1]" it is 4, and start[3] is the
    // closing one.
    if (n > 0 && start[n - 1] == ']') start[n - 1] = '\0';
    if (inet_pton(AF_INET6, start, &out->sin6_addr) != 1) return -1;
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(static_cast<uint16_t>(port));
    return 0;
  }
  const in_addr_t a = inet_addr(copy);
  if (a == INADDR_NONE) return -1;
  auto *v4 = reinterpret_cast<struct sockaddr_in *>(out);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = a;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  return 0;
}

// Null when the pattern does not compile, with no reason given; the caller owns the result.
// pattern must be a terminated string, not null.
config_pattern *Getpcompile(const char *pattern) { return compile_pattern(pattern, nullptr, 0); }

// Returns the offset where the first match at or after start begins, CONFIG_MATCH_NONE, or
// CONFIG_MATCH_ERROR when matching failed. The default GET pattern on "id=1'--" gives 4, the place
// of the quote. A null pattern matches nothing. With partial given, a partial match returns its
// start and sets the flag.
int config_pattern_find(const config_pattern *re, const char *subject, size_t len, size_t start,
                        uint32_t options, bool *partial) {
  constexpr PCRE2_SIZE JIT_STACK_START = 32 * 1024;
  constexpr PCRE2_SIZE JIT_STACK_MAX = 1024 * 1024;
  if (partial != nullptr) *partial = false;
  if (re == nullptr) return CONFIG_MATCH_NONE;
  match_area &m = match_area_of_thread;
  if (m.data == nullptr) {
    // One offset pair is enough, as only the start of the whole match is wanted.
    m.data = pcre2_match_data_create(1, nullptr);
    if (m.data == nullptr) return CONFIG_MATCH_ERROR;
    m.context = pcre2_match_context_create(nullptr);
    m.stack = pcre2_jit_stack_create(JIT_STACK_START, JIT_STACK_MAX, nullptr);
    // The larger stack is assigned only if both exist. Without them the match still runs, on the
    // default stack.
    if (m.context != nullptr && m.stack != nullptr)
      pcre2_jit_stack_assign(m.context, nullptr, m.stack);
  }
  // Stands in for a null subject, so len must then be 0.
  if (subject == nullptr) subject = "";
  const int rc =
      pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject), len, start, options, m.data, m.context);
  if (rc == PCRE2_ERROR_NOMATCH) return CONFIG_MATCH_NONE;
  // PCRE2 reports a partial match only when options ask for it. A caller that does so without
  // passing partial gets an error, as the flag would have nowhere to go.
  if (rc == PCRE2_ERROR_PARTIAL && partial != nullptr) {
    *partial = true;
  } else if (rc < 0) {
    return CONFIG_MATCH_ERROR;
  }
  return static_cast<int>(pcre2_get_ovector_pointer(m.data)[0]);
}

// An error counts as a match, since the result differs from CONFIG_MATCH_NONE: a subject that
// could not be examined to the end is treated like one that matched.
bool config_pattern_match(const config_pattern *re, const char *subject, size_t len) {
  return config_pattern_find(re, subject, len, 0, 0, nullptr) != CONFIG_MATCH_NONE;
}

namespace {

// Names the directive behind entry i, so that an overlap message points to the word the line
// really uses.
const char *listener_directive(int i) { return Config.listen_tls[i] ? "tls_listen" : "listen"; }

// listen and tls_listen share the table, its limit and the overlap check.
void store_listener(const char *directive, const char *addr, const char *port, bool tls) {
  if (addr == nullptr || port == nullptr) {
    config_error("%s takes 2 argument\n", directive);
    return;
  }
  const int p = read_port(port);
  if (p < 0) {
    config_error("invalid port %s\n", port);
    return;
  }
  // Must come before the address is parsed, because that writes straight into the next slot of the
  // table.
  if (Config.num_listen >= CONFIG_MAX_LISTEN) {
    config_error("Too many listen declarations, maximum is %d\n", CONFIG_MAX_LISTEN);
    return;
  }
  // The slot at num_listen is scratch space until the count goes up at the end. A line refused
  // from here on leaves bytes there that the next accepted line overwrites.
  if (parse_ip(addr, static_cast<int>(std::strlen(addr)), &Config.listen[Config.num_listen], p) < 0) {
    config_error("invalid %s IP address %s\n", directive, addr);
    return;
  }
  const int taken = overlapped_listen(Config.listen[Config.num_listen]);
  if (taken >= 0) {
    config_error("%s %s %s overlaps the %s of line %d\n", directive, addr, port, listener_directive(taken),
                 listen_lines[taken]);
    return;
  }
  // The metrics listener is kept outside the table and needs a test of its own.
  // store_metrics_listen does the reverse one, so an overlap is found whichever line comes first.
  if (Config.metrics_on && listeners_overlap(Config.listen[Config.num_listen], Config.metrics_listen)) {
    config_error("%s %s %s overlaps the metrics_listen of line %d\n", directive, addr, port, metrics_line);
    return;
  }
  listen_lines[Config.num_listen] = linenumber;
  Config.listen_tls[Config.num_listen] = tls ? 1 : 0;
  Config.num_listen++;
}

}  // namespace

void store_listen(const char *addr, const char *port) { store_listener("listen", addr, port, false); }

void store_tls_listen(const char *addr, const char *port) { store_listener("tls_listen", addr, port, true); }

void store_metrics_listen(const char *addr, const char *port) {
  if (addr == nullptr || port == nullptr) {
    config_error("metrics_listen takes 2 arguments\n");
    return;
  }
  const int p = read_port(port);
  if (p < 0) {
    config_error("invalid metrics_listen port %s\n", port);
    return;
  }
  // Written into Config directly, but it takes part in overlap checks only once metrics_on is set
  // below. A second valid line replaces the first.
  if (parse_ip(addr, static_cast<int>(std::strlen(addr)), &Config.metrics_listen, p) < 0) {
    config_error("invalid metrics_listen IP address %s\n", addr);
    return;
  }
  const int taken = overlapped_listen(Config.metrics_listen);
  if (taken >= 0) {
    config_error("metrics_listen %s %s overlaps the %s of line %d\n", addr, port, listener_directive(taken),
                 listen_lines[taken]);
    return;
  }
  Config.metrics_on = 1;
  metrics_line = linenumber;
}

void store_backendip(const char *addr) {
  if (addr == nullptr) {
    config_error("backendip takes 1 argument\n");
    return;
  }
  // Parsed into a local first, so a bad address leaves the stored one alone. The directive takes
  // no port, and 0 is stored.
  struct sockaddr_in6 a;
  if (parse_ip(addr, static_cast<int>(std::strlen(addr)), &a, 0) < 0) {
    config_error("invalid backendip address %s\n", addr);
    return;
  }
  Config.backendip = a;
}

// Takes an address, a port and any number of host names up to CONFIG_MAX_HOSTNAMES. The entry
// counts once num_webservers goes up at the end.
void store_webserver(char **args, int nargs) {
  if (nargs < 2) {
    config_error("webserver takes 2 arguments\n");
    return;
  }
  const int port = read_port(args[1]);
  if (port < 0) {
    config_error("Invalid webserver port %s\n", args[1]);
    return;
  }
  if (Config.num_webservers >= CONFIG_MAX_WEBSERVERS) {
    config_error("too many webserver directives, maximum is %d\n", CONFIG_MAX_WEBSERVERS);
    return;
  }
  // The next free slot, zeroed by set_defaults, so num_hostnames starts at 0.
  webserver &ws = Config.webservers[Config.num_webservers];
  if (parse_ip(args[0], static_cast<int>(std::strlen(args[0])), &ws.addr, port) < 0) {
    config_error("Invalid webserver IP address %s\n", args[0]);
    return;
  }
  for (int i = 2; i < nargs && args[i][0] != '#'; i++) {
    if (ws.num_hostnames >= CONFIG_MAX_HOSTNAMES) {
      config_error("Too many webserver host names specified\n");
      // The slot is given back empty: a count left in it would make the next webserver line append
      // to this one's freed names.
      for (int j = 0; j < ws.num_hostnames; j++) std::free(ws.hostnames[j]);
      std::memset(&ws, 0, sizeof ws);
      return;
    }
    ws.hostnames[ws.num_hostnames++] = copy_string(args[i]);
  }
  Config.num_webservers++;
}

void store_cache_memory(const char *value) {
  if (value == nullptr) {
    config_error("cache_memory takes 1 argument\n");
    return;
  }
  // 0 is accepted. Text without a leading digit is refused first, as it could read as 0 too and
  // pass for a real zero.
  const long mb = read_number(value);
  if (!starts_with_digit(value) || mb < 0) {
    config_error("invalid cache_memory size %s\n", value);
    return;
  }
  if (mb > MAX_CACHE_MEMORY_MB) {
    config_error("cache_memory %s is too big\n", value);
    return;
  }
  Config.cache_memory = static_cast<int>(mb * MEGABYTE);
}

void store_max_cacheditem_size(const char *value) {
  if (value == nullptr) {
    config_error("max_cacheditem_size takes 1 argument\n");
    return;
  }
  const long kb = read_number(value);
  if (!starts_with_digit(value) || kb < 0 || kb > MAX_CACHEDITEM_KB) {
    config_error("invalid max_cacheditem_size %s\n", value);
    return;
  }
  // Cannot overflow: the bound above admits at most 2147482624 bytes.
  Config.max_cacheditem_size = static_cast<int>(kb * KILOBYTE);
}

void store_max_url_length(const char *value) {
  if (value == nullptr) {
    config_error("max_url_length takes 1 argument\n");
    return;
  }
  const long len = read_number(value);
  if (!starts_with_digit(value) || len < 0) {
    config_error("invalid max_url_length size %s\n", value);
    return;
  }
  // Unlike the other sizes, one that is too large is lowered to the maximum without a message.
  Config.max_url_length = len > CONFIG_MAX_URL_LENGTH ? CONFIG_MAX_URL_LENGTH : static_cast<int>(len);
}

// KiB from 1 to CONFIG_MAX_BODY_INSPECT_KB, digits only: "64k" would be a
// typo taken for 64.
void store_body_inspect_limit(const char *value) {
  if (value == nullptr) {
    config_error("body_inspect_limit takes 1 argument\n");
    return;
  }
  const size_t len = std::strlen(value);
  // Malformed text becomes 0, which the range test below refuses, so both kinds of mistake give
  // the same message.
  const long kb = len > 0 && len <= MAX_KB_DIGITS && std::strspn(value, "0123456789") == len ? read_number(value) : 0;
  if (kb < 1 || kb > CONFIG_MAX_BODY_INSPECT_KB) {
    config_error("invalid body_inspect_limit %s\n", value);
    return;
  }
  Config.body_inspect_limit = static_cast<int>(kb * KILOBYTE);
}

namespace {

// A directive that takes one of two words: "NAME must be A or B, not V".
template <typename E>
void store_choice(const char *name, const char *value, std::string_view a, E a_value, std::string_view b,
                  E b_value, E *field) {
  // E is deduced from both values and the field, so the three must have the same enum type. An
  // unknown word leaves *field as it was.
  if (value == nullptr) {
    config_error("%s takes 1 argument\n", name);
    return;
  }
  const std::string_view v(value);
  if (v == a) {
    *field = a_value;
  } else if (v == b) {
    *field = b_value;
  } else {
    // A string_view carries no promise of a terminator, so the lengths are passed with the words.
    config_error("%s must be %.*s or %.*s, not %s\n", name, static_cast<int>(a.size()), a.data(),
                 static_cast<int>(b.size()), b.data(), value);
  }
}

}  // namespace

void store_body_over_limit(const char *value) {
  store_choice("body_over_limit", value, "refuse", config_over_limit::refuse, "pass", config_over_limit::pass,
               &Config.body_over_limit);
}

namespace {

// The waits `timeout KIND SECONDS` sets. Only the queue may be 0 (no wait:
// 503 at once); every other wait of 0 would end before it began.
struct timeout_kind {
  const char *name;
  int config::*field;
  long min;
};

// In handle_line these words are not directives; they count only as the first argument of timeout.
constexpr std::array TIMEOUT_KINDS = {
    timeout_kind{"queue", &config::timeout_queue, 0},
    timeout_kind{"head", &config::timeout_head, 1},
    timeout_kind{"body", &config::timeout_body, 1},
    timeout_kind{"connect", &config::timeout_connect, 1},
    timeout_kind{"backend", &config::timeout_backend, 1},
    timeout_kind{"keepalive", &config::timeout_keepalive, 1},
    timeout_kind{"send", &config::timeout_send, 1},
    timeout_kind{"tunnel", &config::timeout_tunnel, 1},
    timeout_kind{"drain", &config::timeout_drain, 1},
};

// Arguments before a comment.
int count_arguments(char **args, int nargs) {
  int n = 0;
  while (n < nargs && args[n][0] != '#') n++;
  return n;
}

}  // namespace

// Expects exactly a kind and a number of seconds. An unknown kind and a bad number give different
// messages: the loop returns once the kind is found, so the last line is reached only when none
// fitted.
void store_timeout(char **args, int nargs) {
  const int n = count_arguments(args, nargs);
  if (n != 2) {
    config_error("timeout takes 2 arguments\n");
    return;
  }
  for (const auto &k : TIMEOUT_KINDS) {
    if (std::string_view(args[0]) != k.name) continue;
    const long seconds = read_count(args[1], k.min, MAX_TIMEOUT_SECONDS);
    if (seconds < 0) {
      config_error("invalid timeout %s %s\n", args[0], args[1]);
      return;
    }
    Config.*k.field = static_cast<int>(seconds);
    return;
  }
  config_error("invalid timeout %s\n", args[0]);
}

// healthcheck PATH [INTERVAL [TIMEOUT]]. The path goes into a request line
// of ours: it must be an origin-form path of visible characters.
void store_healthcheck(char **args, int nargs) {
  // All arguments are checked before the first is stored. An interval or timeout left out goes
  // back to its default even if an earlier healthcheck line had set it, so a later line replaces
  // the earlier one completely.
  const int n = count_arguments(args, nargs);
  if (n < 1 || n > 3) {
    config_error("healthcheck takes 1 to 3 arguments\n");
    return;
  }
  const char *path = args[0];
  // A space or line break in the path would end it early inside the request line. The accepted
  // bytes are 0x21 to 0x7e, so others have to be written as percent escapes.
  bool visible = path[0] == '/' && std::strlen(path) <= CONFIG_MAX_URL_LENGTH;
  for (const char *p = path; visible && *p != '\0'; p++)
    visible = static_cast<unsigned char>(*p) > ' ' && static_cast<unsigned char>(*p) < 0x7f;
  if (!visible) {
    config_error("invalid healthcheck path %s\n", path);
    return;
  }
  const long interval = n > 1 ? read_count(args[1], 1, MAX_TIMEOUT_SECONDS) : CONFIG_DEFAULT_HEALTHCHECK_INTERVAL;
  if (interval < 0) {
    config_error("invalid healthcheck interval %s\n", args[1]);
    return;
  }
  const long timeout = n > 2 ? read_count(args[2], 1, MAX_TIMEOUT_SECONDS) : CONFIG_DEFAULT_HEALTHCHECK_TIMEOUT;
  if (timeout < 0) {
    config_error("invalid healthcheck timeout %s\n", args[2]);
    return;
  }
  std::free(Config.healthcheck_path);
  Config.healthcheck_path = copy_string(path);
  Config.healthcheck_interval = static_cast<int>(interval);
  Config.healthcheck_timeout = static_cast<int>(timeout);
}

void store_cache_expires(const char *value) { store_hours("cache_expires", value, &Config.cache_expires); }

namespace {

// A page sent whole from memory (errorpage, blockpage_file): read once at
// start-up into owned bytes replacing *bytes_out.
void store_page_file(const char *directive, const char *path, char **bytes_out, int *size_out) {
  // On failure neither *bytes_out nor *size_out changes. On success the bytes have no terminator
  // and may hold NULs, so they must be used together with the size.
  if (path == nullptr) {
    config_error("%s takes 1 argument\n", directive);
    return;
  }
  struct stat st;
  int fd = -1;
  if (stat(path, &st) != 0 || (fd = open(path, O_RDONLY)) < 0) {
    config_error("Unable to open %s %s, %s\n", directive, path, std::strerror(errno));
    return;
  }
  // The page must fit the int length field.
  if (st.st_size < 0 || st.st_size > INT_MAX) {
    close(fd);
    config_error("Unable to read %s %s\n", directive, path);
    return;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // An empty file still gets one byte of memory, because malloc(0) may return null, which would
  // look like a failure.
  char *bytes = static_cast<char *>(std::malloc(size > 0 ? size : 1));
  size_t got = 0;
  // read may deliver less than was asked for, so the loop goes on from where it stopped and
  // repeats a call that a signal interrupted. An early end of the file, when it shrank since stat,
  // leaves got below size and is an error.
  while (bytes != nullptr && got < size) {
    const ssize_t n = read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (bytes == nullptr || got < size) {
    std::free(bytes);
    config_error("Unable to read %s %s\n", directive, path);
    return;
  }
  // The old page is released only now that the new one is complete.
  std::free(*bytes_out);
  *bytes_out = bytes;
  *size_out = static_cast<int>(size);
}

}  // namespace

void store_errorpage(const char *path) {
  store_page_file("errorpage", path, &Config.errorpage, &Config.errorpage_size);
}

void store_blockpage_file(const char *path) {
  store_page_file("blockpage_file", path, &Config.blockpage_body, &Config.blockpage_body_size);
}

// "redirect", or "status CODE" with a 4xx code.
void store_block_reply(char **args, int nargs) {
  // A missing argument becomes the empty word, which fits neither form and ends in the message at
  // the bottom.
  const std::string_view mode = nargs > 0 ? args[0] : "";
  if (mode == "redirect" && nargs == 1) {
    Config.block_reply = config_block_reply::redirect;
    return;
  }
  if (mode == "status" && nargs == 2) {
    const char *code = args[1];
    // Requiring exactly three digits keeps "4040" and "40x" out; such text becomes -1 and fails
    // the range test.
    const bool digits = std::strlen(code) == 3 && std::strspn(code, "0123456789") == 3;
    const long n = digits ? read_number(code) : -1;
    if (n < CONFIG_BLOCK_STATUS_MIN || n > CONFIG_BLOCK_STATUS_MAX) {
      config_error("block_reply status %s must be a code from 400 to 499\n", code);
      return;
    }
    Config.block_reply = config_block_reply::status;
    Config.block_status = static_cast<int>(n);
    return;
  }
  config_error("block_reply must be redirect or status CODE, not %s\n", nargs > 0 ? args[0] : "");
}

void store_attacklog_format(const char *value) {
  if (value == nullptr) {
    config_error("attacklog_format takes 1 argument\n");
    return;
  }
  const std::string_view v(value);
  if (v == "text") {
    Config.attacklog_format = log_format::text;
  } else if (v == "json") {
    Config.attacklog_format = log_format::json;
  } else {
    config_error("attacklog_format must be text or json, not %s\n", value);
  }
}

// One argument exactly: a second word would be a typo that silently picks
// the first one. A trailing comment is no argument.
void store_detection(char **args, int nargs) {
  if (nargs < 1 || (nargs > 1 && args[1][0] != '#')) {
    config_error("detection takes 1 argument\n");
    return;
  }
  const std::string_view v(args[0]);
  if (v == "patterns") {
    Config.detection = config_detection::patterns;
  } else if (v == "tokens") {
    Config.detection = config_detection::tokens;
  } else {
    config_error("detection must be patterns or tokens, not %s\n", args[0]);
  }
}

void store_filter_mode(const char *value) {
  store_choice("filter_mode", value, "block", config_filter_mode::block, "detect", config_filter_mode::detect,
               &Config.filter_mode);
}

namespace {

// The checks a filter_exception may name, at the bit of their filter_check
// value; `all` is every one of them. malformed and body_limit (bits 11 and
// 12) are framing: they always block and cannot be skipped.
constexpr const char *EXCEPTION_CHECKS[] = {"method",        "special",      "url_sql",    "xss",
                                            "cookie_sql",    "form_sql",     "header_sql", "header_xss",
                                            "websocket_sql", "websocket_xss"};
// Entry i of the table stands for bit i + 1: "method" is 0x002, "url_sql" is 0x008 and
// "websocket_xss" is 0x400. The order of the table is therefore part of its meaning, and `all`
// gives 0x7fe.
constexpr int EXCEPTION_FIRST_BIT = 1;
constexpr const char *FRAMING_CHECKS[] = {"malformed", "body_limit"};

}  // namespace

// Each line adds one exception; a bad line adds none. A token starting with
// '#' begins a comment.
void store_filter_exception(char **args, int nargs) {
  // All tests come before the slot is taken, so num_filter_exceptions counts complete entries
  // only.
  int n = 0;
  while (n < nargs && args[n][0] != '#') n++;
  if (n < 2) {
    config_error("filter_exception takes a path prefix, a check and at most %d names\n",
                 CONFIG_MAX_EXCEPTION_NAMES);
    return;
  }
  if (args[0][0] != '/') {
    config_error("invalid filter_exception path prefix %s\n", args[0]);
    return;
  }
  uint16_t checks = 0;
  const std::string_view check(args[1]);
  for (int i = 0; i < static_cast<int>(std::size(EXCEPTION_CHECKS)); i++)
    if (check == EXCEPTION_CHECKS[i] || check == "all")
      checks |= static_cast<uint16_t>(1u << (EXCEPTION_FIRST_BIT + i));
  // These two are real checks that are not open to exceptions, hence a message of their own
  // instead of the one for an unknown word.
  for (const char *framing : FRAMING_CHECKS)
    if (check == framing) {
      config_error("filter_exception cannot skip %s: it always blocks\n", args[1]);
      return;
    }
  if (!checks) {
    config_error("invalid filter_exception check %s\n", args[1]);
    return;
  }
  if (n - 2 > CONFIG_MAX_EXCEPTION_NAMES) {
    config_error("too many filter_exception names, maximum is %d\n", CONFIG_MAX_EXCEPTION_NAMES);
    return;
  }
  if (Config.num_filter_exceptions == CONFIG_MAX_FILTER_EXCEPTIONS) {
    config_error("too many filter_exception lines, maximum is %d\n", CONFIG_MAX_FILTER_EXCEPTIONS);
    return;
  }
  // Nothing can be refused from here on. The prefix and names are copies owned by the entry, and
  // free_owned_fields releases them.
  config_filter_exception &e = Config.filter_exceptions[Config.num_filter_exceptions++];
  e.prefix = copy_string(args[0]);
  e.prefix_len = static_cast<int>(std::strlen(args[0]));
  e.checks = checks;
  // The first two arguments are the prefix and the check; the rest are names.
  e.num_names = n - 2;
  for (int i = 0; i < e.num_names; i++) e.names[i] = copy_string(args[2 + i]);
}

namespace {

// Keys are read without a prompt: one that needs a passphrase does not parse.
int refuse_passphrase(char *, int, int, void *) { return -1; }

// What certificate x is for: its DNS subject alternative names, else its
// common name; lower case, separated by spaces.
std::string certificate_names(X509 *x) {
  std::string names;
  auto add = [&names](const ASN1_STRING *s) {
    // An ASN1 string is bytes with a length, not a terminated string, so both are read.
    const auto *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(s));
    const std::string_view name(data, static_cast<size_t>(ASN1_STRING_length(s)));
    // A NUL or space inside would make the name another one.
    if (name.empty() || name.find_first_of(std::string_view(" \0", 2)) != std::string_view::npos) return;
    if (!names.empty()) names += ' ';
    for (const char c : name) names += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Without the extension this is null. sk_GENERAL_NAME_num then returns -1, so the loop does not
  // run, and GENERAL_NAMES_free accepts null.
  auto *sans = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); i++) {
    const GENERAL_NAME *g = sk_GENERAL_NAME_value(sans, i);
    if (g->type == GEN_DNS) add(g->d.dNSName);
  }
  GENERAL_NAMES_free(sans);
  // The common name is consulted only when no DNS name was kept. A certificate with neither gives
  // the empty string.
  if (names.empty()) {
    const X509_NAME *subject = X509_get_subject_name(x);
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) add(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
  }
  return names;
}

// The leaf of a PEM chain file, null (with the message printed) when the
// file cannot be read or a certificate in it does not parse.
X509 *read_certificate_chain(const char *path) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    config_error("Unable to open tls_certificate %s, %s\n", path, std::strerror(errno));
    return nullptr;
  }
  // The reason the reading stops is taken from OpenSSL's error queue below, so errors left by
  // earlier calls must not be in it.
  ERR_clear_error();
  X509 *leaf = PEM_read_X509(f, nullptr, refuse_passphrase, nullptr);
  // The certificates after the leaf are parsed for validity alone and dropped at once; the leaf is
  // the one returned, and the caller must free it.
  while (leaf != nullptr)
    if (X509 *next = PEM_read_X509(f, nullptr, refuse_passphrase, nullptr)) {
      X509_free(next);
    } else {
      break;
    }
  // The chain ends where no further PEM block begins; any other failure is
  // a block that does not parse.
  const unsigned long e = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  std::fclose(f);
  // The missing start line at the end of a good file is an error to OpenSSL as well, and must not
  // be left for later calls to find.
  ERR_clear_error();
  if (leaf == nullptr) {
    config_error("tls_certificate %s holds no PEM certificate\n", path);
  } else if (!clean_end) {
    config_error("tls_certificate %s: a certificate of its chain does not parse\n", path);
    X509_free(leaf);
    leaf = nullptr;
  }
  return leaf;
}

// Whether the PEM key at path parses and is the key of leaf.
bool key_fits(const char *path, X509 *leaf, const char *cert_file) {
  // leaf remains the caller's. Each way to fail prints its own message, so the caller has only to
  // return.
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    config_error("Unable to open tls_certificate key %s, %s\n", path, std::strerror(errno));
    return false;
  }
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, refuse_passphrase, nullptr);
  std::fclose(f);
  // Compares the public key in the certificate with that of the private key, so a pair mixed up
  // between two sites is found now and not at a handshake.
  const bool fits = key != nullptr && X509_check_private_key(leaf, key) == 1;
  ERR_clear_error();
  if (key == nullptr) {
    config_error("tls_certificate key %s is no PEM private key without a passphrase\n", path);
  } else if (!fits) {
    config_error("tls_certificate key %s does not match certificate %s\n", path, cert_file);
  }
  EVP_PKEY_free(key);
  return fits;
}

// An expiring certificate still serves: the operator is told, at start-up
// and by -t, while there is time to renew it.
void warn_if_expiring(const config_tls_certificate &t) {
  // Prints a warning but does not set configerror, so the configuration remains valid.
  const int64_t now = std::time(nullptr);
  // 14 days are 1209600 seconds. For a certificate that has expired the difference is negative, so
  // it gets past this test too.
  if (t.not_after - now >= TLS_EXPIRY_WARNING_SECONDS) return;
  const time_t end = static_cast<time_t>(t.not_after);
  struct tm tm_end{};
  gmtime_r(&end, &tm_end);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm_end);
  const std::string_view names(t.names);
  // Names the certificate by the first of its names; with no space find gives npos and substr
  // takes the whole text. Without names the file's path is used.
  std::string_view first = names.substr(0, names.find(' '));
  if (first.empty()) first = t.cert_file;
  std::fprintf(stderr, "Config WARNING (line %d): certificate %.*s %s %s\n", linenumber,
               static_cast<int>(first.size()), first.data(), t.not_after < now ? "expired" : "expires", when);
}

// Whether OpenSSL takes the list: the TLS 1.2 cipher string, or with
// `suites` the TLS 1.3 suites, of which OpenSSL skips unknown names, so
// each name is tried alone.
bool cipher_list_valid(const char *list, bool suites) {
  // A throwaway context used for the test; the list is stored as text by the caller.
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  bool valid = ctx != nullptr;
  if (valid && !suites) valid = SSL_CTX_set_cipher_list(ctx, list) == 1;
  for (std::string_view rest(list); valid && suites;) {
    const std::string name(rest.substr(0, rest.find(':')));
    valid = !name.empty() && SSL_CTX_set_ciphersuites(ctx, name.c_str()) == 1;
    const STACK_OF(SSL_CIPHER) *ciphers = valid ? SSL_CTX_get_ciphers(ctx) : nullptr;
    // SSL_CTX_get_ciphers puts the TLS 1.3 suites first. If the name was unknown no suite was set,
    // and the list begins with a TLS 1.2 cipher or is empty, which shows that the name was
    // skipped.
    valid = valid && sk_SSL_CIPHER_num(ciphers) > 0 &&
            std::string_view(SSL_CIPHER_get_version(sk_SSL_CIPHER_value(ciphers, 0))) == "TLSv1.3";
    // Ends after the last name. A trailing colon leaves an empty rest for one more round, where
    // the empty name makes the list invalid.
    if (rest.find(':') == std::string_view::npos) break;
    rest.remove_prefix(rest.find(':') + 1);
  }
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return valid;
}

void store_cipher_list(const char *directive, const char *value, bool suites, char **field) {
  if (value == nullptr) {
    config_error("%s takes 1 argument\n", directive);
    return;
  }
  if (!cipher_list_valid(value, suites)) {
    config_error("invalid %s %s\n", directive, value);
    return;
  }
  replace_string(field, value);
}

// The first tls_listen line while no certificate was given, or 0.
int tls_listen_without_certificate() {
  // Called after the last line, because the certificate may come later in the file than the
  // listener that needs it.
  if (Config.num_tls_certificates > 0) return 0;
  for (int i = 0; i < Config.num_listen; i++)
    if (Config.listen_tls[i]) return listen_lines[i];
  return 0;
}

}  // namespace

void store_tls_certificate(const char *cert_file, const char *key_file) {
  if (cert_file == nullptr || key_file == nullptr) {
    config_error("tls_certificate takes 2 arguments\n");
    return;
  }
  if (Config.num_tls_certificates >= CONFIG_MAX_TLS_CERTIFICATES) {
    config_error("Too many tls_certificate lines, maximum is %d\n", CONFIG_MAX_TLS_CERTIFICATES);
    return;
  }
  // Reading the chain and matching the key both print their own messages. leaf has to be freed on
  // each way out from here.
  X509 *leaf = read_certificate_chain(cert_file);
  if (leaf == nullptr) return;
  if (!key_fits(key_file, leaf, cert_file)) {
    X509_free(leaf);
    return;
  }
  // Taken only after both files have passed, so a refused pair uses up no slot.
  config_tls_certificate &t = Config.tls_certificates[Config.num_tls_certificates++];
  t.cert_file = copy_string(cert_file);
  t.key_file = copy_string(key_file);
  t.names = copy_string(certificate_names(leaf).c_str());
  struct tm tm_end{};
  // The end of validity is given in UTC, so timegm converts it; mktime would shift it by the local
  // time zone.
  ASN1_TIME_to_tm(X509_get0_notAfter(leaf), &tm_end);
  t.not_after = timegm(&tm_end);
  X509_free(leaf);
  warn_if_expiring(t);
}

// One or both of TLSv1.2 and TLSv1.3; the older versions are broken and
// refused. A token starting with '#' begins a comment.
void store_tls_protocols(char **args, int nargs) {
  // Collects into a local and stores at the end, so the line replaces the earlier choice as a
  // whole: TLSv1.3 alone switches TLSv1.2 off. Naming a version twice changes nothing, as its bit
  // is merely set again.
  uint8_t protocols = 0;
  int n = 0;
  for (; n < nargs && args[n][0] != '#'; n++) {
    const std::string_view v(args[n]);
    if (v == "TLSv1.2") {
      protocols |= CONFIG_TLS_V1_2;
    } else if (v == "TLSv1.3") {
      protocols |= CONFIG_TLS_V1_3;
    } else {
      config_error("tls_protocols must be TLSv1.2 and/or TLSv1.3, not %s\n", args[n]);
      return;
    }
  }
  if (n == 0) {
    config_error("tls_protocols takes 1 or 2 arguments\n");
    return;
  }
  Config.tls_protocols = protocols;
}

void store_tls_ciphers(const char *value) { store_cipher_list("tls_ciphers", value, false, &Config.tls_ciphers); }

void store_tls_ciphersuites(const char *value) {
  store_cipher_list("tls_ciphersuites", value, true, &Config.tls_ciphersuites);
}

void store_tls_ticket_key_file(const char *path) {
  // Read into locals so that a file of the wrong size cannot replace the key in Config. They start
  // empty, so store_page_file has nothing to free.
  char *bytes = nullptr;
  int size = 0;
  store_page_file("tls_ticket_key_file", path, &bytes, &size);
  // Still null means that store_page_file has reported the failure already. Even an empty file
  // gives a non-null pointer, and is refused by the size test.
  if (bytes == nullptr) return;
  if (size != CONFIG_TLS_TICKET_KEY_SIZE) {
    // The file may hold key material even when its size is wrong, so it is wiped like a real key.
    OPENSSL_cleanse(bytes, static_cast<size_t>(size));
    std::free(bytes);
    config_error("tls_ticket_key_file %s holds %d bytes, not %d\n", path, size, CONFIG_TLS_TICKET_KEY_SIZE);
    return;
  }
  if (Config.tls_ticket_key != nullptr) OPENSSL_cleanse(Config.tls_ticket_key, CONFIG_TLS_TICKET_KEY_SIZE);
  std::free(Config.tls_ticket_key);
  Config.tls_ticket_key = bytes;
}

// Returns 0 when Config is ready for use and -1 otherwise. After -1 Config holds what was read so
// far, without the derived settings; its memory is released by the next run or by config_release.
int config_init(const char *path) {
  set_defaults();
  FILE *f = std::fopen(path, "r");
  struct stat st;
  // A directory opens but reads as nothing; it must not pass for an empty file.
  if (f != nullptr && (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))) {
    std::fclose(f);
    f = nullptr;
  }
  if (f == nullptr) {
    std::fprintf(stderr, "ERROR: cannot open config file %s\n", path);
    return -1;
  }
  // Each piece that fgets returns is handled as a line of its own, so a line has to fit into 255
  // characters with its newline.
  char line[LINE_PIECE];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    handle_line(line);
    linenumber++;
  }
  // fgets returns null both at the end of the file and on a read error. Without this test a file
  // read halfway would be accepted as complete.
  const bool read_failed = std::ferror(f) != 0;
  std::fclose(f);
  if (read_failed) {
    std::fprintf(stderr, "ERROR: cannot open config file %s\n", path);
    return -1;
  }
  if (const int tls_line = tls_listen_without_certificate()) {
    // Set back to the listener's line, so that the message points there and not behind the end of
    // the file.
    linenumber = tls_line;
    config_error("tls_listen needs a tls_certificate\n");
  }
  if (configerror) return -1;
  apply_derived_settings();
  return 0;
}

// Works on any config record, not just this thread's. Resetting it afterwards leaves no pointer to
// freed memory behind.
void config_release(config *c) {
  free_owned_fields(*c);
  *c = config{};
}
