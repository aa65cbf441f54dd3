#pragma once
// The attack checks the proxy core runs on a parsed request. The parse-time
// checks (PUT method, special characters, form-post detection) and the
// backend-500 rule live in the HTTP parsers; what is here runs later:
//   - after http_parse_request returned 4 or 5: filter_log_parse_result;
//   - after it returned 1, in the intake: filter_check_request (decoded URL
//     against the SQL and XSS patterns, then every Cookie header);
//   - from the backend connect on, for each request body piece before it is
//     forwarded: filter_formpost_feed.
// A check that refuses has written the attack log entry; the caller answers
// with the block redirect. The checks work on the parsed request only, so
// they need no connection.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <netinet/in.h>
#include <pcre2.h>

#include <cstdint>

struct accesslog;
struct buffer;
struct bufferpool;
struct http_request;

enum class filter_result : uint8_t { pass, attack };

// What every check needs besides the request: decoded copies come from
// filterpool, refusals go to log with the client's address.
struct filter_context {
  bufferpool *filterpool;
  accesslog *log;
  const sockaddr_in6 *client;
};

inline constexpr int FILTER_PASS = 0;
inline constexpr int FILTER_ATTACK = 1;

// Parser results that are refusals the intake logs.
inline constexpr int FILTER_PARSE_PUT = 4;
inline constexpr int FILTER_PARSE_SPECIAL = 5;

inline constexpr char FILTER_LABEL_PUT[] = "HTTP PUT Attack:";
inline constexpr char FILTER_LABEL_OVERFLOW[] = "Overflow Or Special Attack:";
inline constexpr char FILTER_LABEL_GETSQL[] = "GET SQL Attack:";
inline constexpr char FILTER_LABEL_XSS[] = "XSS Attack:";
inline constexpr char FILTER_LABEL_COOKIESQL[] = "Cookie SQL Attack:";
inline constexpr char FILTER_LABEL_POSTSQL[] = "Post SQL Attack:";

inline constexpr int FILTER_URL_MIN = 2;       // "/" alone is never examined
inline constexpr int FILTER_TEXT_MAX = 4095;   // longest URL (and logged method) examined
// A form body is decoded into windows of FILTER_WINDOW bytes that overlap by
// at least FILTER_OVERLAP; the first FILTER_FORM_LIMIT body bytes are
// examined. Before a window slides, partial matching finds where a match may
// still be in progress at its end, and the window keeps the text from there.
// When that text fills more than half the window, the window doubles, up to
// FILTER_WINDOW_MAX: a match still pending over nearly that much text is
// refused as an attack. So one connection's check holds at most one buffer
// of FILTER_WINDOW_MAX bytes.
inline constexpr int FILTER_WINDOW = 8192;
inline constexpr int FILTER_OVERLAP = 1024;
inline constexpr int FILTER_WINDOW_MAX = 65536;
inline constexpr int FILTER_FORM_LIMIT = 1 << 20;
// While a match in progress spans more than this, a piece end is matched
// only once the new text reaches an eighth of that span (see filter.cpp).
inline constexpr int FILTER_RECHECK_SPAN = 2048;

// Per-connection state of the form-body check. All zero is "not started":
// the first filter_formpost_feed of a request decides from the request
// whether there is anything to examine. filter_formpost_reset must run
// before the record is cleared for the next request or the connection closes
// (it gives back the window buffer).
struct filter_formpost {
  buffer *window;     // decoded bytes under examination; a filterpool buffer held while set
  int remaining;      // body bytes still to come with Content-Length framing; -1 when chunked
  int examined;       // body bytes (without chunk framing) decoded so far
  int chunk_left;     // data bytes left in the current chunk
  uint8_t state;      // FORMPOST_* in filter.cpp
  uint8_t chunkstate; // where in the chunk framing the next byte falls
  uint8_t carry_len;  // bytes of a percent escape cut by the end of the last piece
  char carry[6];
  bool fresh;         // the window holds bytes no match has seen yet
  int match_start;    // window bytes before this offset are only lookbehind context
  // Window offset where the next match must start: no match can begin
  // before it, whatever bytes follow (the earliest match in progress, or the
  // end of the text matched so far).
  int pending;
  int checked;        // window size when it was last matched
  bool chunk_digits;  // the chunk size line had at least one digit
};

// JIT-compiles the configured patterns for partial matching too. Call once
// after the configuration is read; matching works without it, only slower.
void filter_init();

// True when the pattern matches anywhere in the `len` bytes (NULs included).
// No pattern never matches. A match that fails for lack of resources counts
// as a match: an input that exhausts the matcher is not let through.
bool filter_match(const pcre2_code *pattern, const char *subject, int len);

// Logs a parser refusal (result 4: PUT method, 5: special characters).
void filter_log_parse_result(const http_request *r, int result, accesslog *log,
                             const sockaddr_in6 *client);

// The intake checks of a parsed request: decoded URL (SQL, then XSS), then
// the decoded value of every Cookie header. FILTER_ATTACK when one refuses.
// Decoded copies come from filterpool and are released before returning;
// `attack` is cleared again.
int filter_check_request(http_request *r, bufferpool *filterpool, accesslog *log,
                         const sockaddr_in6 *client);

// Feeds the next piece of the request body as it arrives from the client
// (including chunk framing when the body is chunked; bytes past the body's
// end are ignored). The body is examined over its first FILTER_FORM_LIMIT
// bytes when the request is a form post and the check is on; otherwise every
// call passes.
// Contract: the decoded text is matched at the end of every piece, when a
// window fills and when the body ends (or the limit is reached). Before the
// body ends only complete matches that no following text can undo refuse
// (with chunk framing it cannot read, whose end is unknown, also a match the
// end of the piece would complete), so the result does not depend on how
// the client splits its reads; a piece
// that carries an attack is refused before it is forwarded, whatever length
// the body announces. A piece costs the matching of its own bytes and of a
// match still in progress, not of the whole window again.
// FILTER_PASS means the piece may be forwarded. FILTER_ATTACK has
// logged "Post SQL Attack:" and leaves r->attack pointing at the decoded
// window that matched until filter_formpost_reset; every later feed of the
// request also says FILTER_ATTACK.
int filter_formpost_feed(filter_formpost *fp, http_request *r, const char *data, int len,
                         bufferpool *filterpool, accesslog *log, const sockaddr_in6 *client);

// Releases the window and zeroes the record.
void filter_formpost_reset(filter_formpost *fp);
