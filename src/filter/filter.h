#pragma once
// The attack checks the proxy core runs on a request, in this order:
//   - right after the head parsed: filter_check_head (PUT method, URL
//     length, special characters, then the form-post decision);
//   - then, in the intake: filter_check_request (decoded URL against the SQL
//     and XSS patterns, then every Cookie header, then every header named in
//     inspect_headers, each against the SQL and XSS patterns);
//   - from the backend connect on, for each request body piece before it is
//     forwarded: filter_formpost_add with the piece's body data (the
//     request-body stage takes chunk framing off), then
//     filter_formpost_piece_end;
//   - after an upgrade to WebSocket, for each piece the client sends through
//     the tunnel before it is forwarded: filter_websocket_feed
//     (filter/websocket.h).
// A check that refuses as an attack has written the attack log entry; the
// caller answers with the block redirect. With filter_mode detect a check
// writes the entry and passes (filter_context), and filter_exception lines
// (filter_exempt) keep checks from reading what they name. The checks work on the parsed
// request only, so they need no connection.

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

#include "conf/conf.h"

struct accesslog;
struct buffer;
struct bufferpool;
struct http_request;

enum class filter_result : uint8_t { pass, attack };

// Which check refused a request, for the metrics; none until one has.
// `malformed` is no filter's: the request did not parse or broke a limit.
enum class filter_check : uint8_t {
  none,
  method,
  special,
  url_sql,
  xss,
  cookie_sql,
  form_sql,
  header_sql,
  header_xss,
  websocket_sql,
  websocket_xss,
  malformed,
  body_limit,
};

// What every check needs besides the request: decoded copies come from
// filterpool, refusals go to log with the client's address and the
// request's id. When set, `refused` receives the check that refused, and
// `log_dropped` counts the refusals whose attack log entry could not be
// queued. With filter_mode
// detect an attack is logged (action "detected") and counted in
// detected[check - 1] (when set), and the check passes; the framing
// refusals (malformed, body_limit, a method too long to log) block in
// either mode.
struct filter_context {
  bufferpool *filterpool;
  accesslog *log;
  const sockaddr_in6 *client;
  filter_check *refused = nullptr;
  uint64_t *log_dropped = nullptr;
  uint64_t *detected = nullptr;
  std::string_view request_id = {};
};

// The filter_exception lines that apply to one request, found from its
// decoded path: `checks` (bits at filter_check values) are skipped for the
// whole request, `lines` (bit i: line i) are those with field names. A path
// with a "." or ".." segment or a backslash gets none: a backend may
// resolve it to a path no exception covers. All zero when no exception is
// configured.
struct filter_exempt {
  uint16_t checks;
  uint64_t lines;
};
static_assert(CONFIG_MAX_FILTER_EXCEPTIONS <= 64, "filter_exempt.lines holds a bit per line");
static_assert(static_cast<int>(filter_check::body_limit) < 16, "filter_exempt.checks holds a bit per check");
filter_exempt filter_exempt_of(const http_request *r, bufferpool *filterpool);
// True when `check` is skipped for the field `name` (a query, form or JSON
// field or a Cookie name, compared exactly; a header name, ASCII case
// ignored, with nocase).
bool filter_field_exempt(const filter_exempt &e, filter_check check, const char *name, int len, bool nocase);

// pass; attack: refused and logged; bad: malformed, refused the same way
// but not logged.
enum class filter_head_verdict : uint8_t { pass, attack, bad };

inline constexpr char FILTER_LABEL_PUT[] = "HTTP PUT Attack:";
inline constexpr char FILTER_LABEL_OVERFLOW[] = "Overflow Or Special Attack:";
inline constexpr char FILTER_LABEL_GETSQL[] = "GET SQL Attack:";
inline constexpr char FILTER_LABEL_XSS[] = "XSS Attack:";
inline constexpr char FILTER_LABEL_COOKIESQL[] = "Cookie SQL Attack:";
inline constexpr char FILTER_LABEL_POSTSQL[] = "Post SQL Attack:";
inline constexpr char FILTER_LABEL_COOKIEXSS[] = "Cookie XSS Attack:";
inline constexpr char FILTER_LABEL_POSTXSS[] = "Post XSS Attack:";
inline constexpr char FILTER_LABEL_HEADERSQL[] = "Header SQL Attack:";
inline constexpr char FILTER_LABEL_HEADERXSS[] = "Header XSS Attack:";
// A text message of an upgraded WebSocket connection (filter/websocket.h).
inline constexpr char FILTER_LABEL_WEBSOCKETSQL[] = "WebSocket SQL Attack:";
inline constexpr char FILTER_LABEL_WEBSOCKETXSS[] = "WebSocket XSS Attack:";
// A form body over body_inspect_limit with body_over_limit refuse; the core
// answers it with "413 Content Too Large" instead of the block redirect.
inline constexpr char FILTER_LABEL_TOOLARGE[] = "Post Body Too Large:";

inline constexpr int FILTER_URL_MIN = 2;      // "/" alone is never examined
inline constexpr int FILTER_TEXT_MAX = 4095;  // longest URL (and logged method) examined
// The attack text of a refused PUT.
inline constexpr char FILTER_PUT_TEXT[] = "HTTP PUT Method";
// A form body is decoded into windows of FILTER_WINDOW bytes that overlap by
// at least FILTER_OVERLAP; the first Config.body_inspect_limit bytes of body
// data (chunk framing not counted; FILTER_FORM_LIMIT by default) are
// examined. Before a window slides, partial
// matching finds where a match may still be in progress at its end, and the
// window keeps the text from there.
// When that text fills more than half the window, the window doubles, up to
// FILTER_WINDOW_MAX: a match still pending over nearly that much text is
// refused as an attack. So one connection's check holds at most one buffer
// of FILTER_WINDOW_MAX bytes.
inline constexpr int FILTER_WINDOW = 8192;
inline constexpr int FILTER_OVERLAP = 1024;
inline constexpr int FILTER_WINDOW_MAX = 65536;
inline constexpr int FILTER_FORM_LIMIT = CONFIG_DEFAULT_BODY_INSPECT_KB * 1024;
// While a match in progress spans more than this, a piece end is matched
// only once the new text reaches an eighth of that span (see
// patternwindow.cpp).
inline constexpr int FILTER_RECHECK_SPAN = 2048;

// How far one pattern has matched the window. Each pattern keeps its own:
// a match in progress for one says nothing about the other.
struct filter_formpost_scan {
  const config_pattern *pattern;  // null: not examined for this request
  // Window offset where the next match must start: no match can begin
  // before it, whatever bytes follow (the earliest match in progress, or the
  // end of the text matched so far).
  int pending;
  int checked;  // window size when it was last matched; below it, bytes no match has seen
};

// The body is matched against the SQL pattern, then the XSS pattern, each
// when its switch is on; when both match at once the SQL one is logged.
inline constexpr int FILTER_FORM_PATTERNS = 2;

// The body's reader, by its content type (filter/formreader.h); none: no
// reader, nothing examined.
enum class filter_formreader : uint8_t { none, urlencoded, json, multipart };

// What the decoded body goes to: the pattern window (filter/patternwindow.cpp)
// takes it as one text, the token fields (filter/tokenfields.cpp) field by
// field.
enum class filter_formchecks : uint8_t { patterns, tokens };

// Where the urlencoded reader is in the body (filter/urlencoded.cpp).
struct filter_urlencoded {
  uint8_t carry_len;  // bytes of a percent escape cut by the end of the last data
  char carry[6];
  uint8_t in_value;  // fields: the field in progress has had its '='
};

// Where the JSON reader is in the body (filter/json.cpp).
struct filter_json {
  uint8_t state;    // JSON_* in json.cpp: what the next byte may be
  uint8_t in_key;   // the string in progress is an object's key
  uint8_t depth;    // objects and arrays open
  uint8_t pos;      // hex digits of a \u escape read, or letters of true/false/null
  uint8_t literal;  // which of those
  uint16_t code;    // the \u escape read so far
  uint16_t high;    // a high surrogate waiting for its low half; 0: none
  uint64_t stack;   // bit d: the container at depth d (from 0) is an object
};

// Where the multipart reader is in the body (filter/multipart.cpp): the
// delimiter (CRLF "--" and the boundary of the Content-Type, at most
// FILTER_MULTIPART_BOUNDARY_MAX bytes), how much of it the data so far ends
// with, and the place in the part headers.
inline constexpr int FILTER_MULTIPART_BOUNDARY_MAX = 70;
inline constexpr int FILTER_MULTIPART_DELIMITER_MAX = 4 + FILTER_MULTIPART_BOUNDARY_MAX;
// Longest header name, parameter name or keyword the reader tells apart.
inline constexpr int FILTER_MULTIPART_WORD_MAX = 32;
struct filter_multipart {
  uint8_t state;
  uint8_t delimiter_len;
  uint8_t matched;  // delimiter bytes held back at the end of the data so far
  uint8_t bare;     // the match held back began at a LF without its CR
  uint8_t part;     // what the part (before it, the Content-Type) has shown
  uint8_t header;   // the header whose value is being read
  uint8_t param;    // the parameter whose value is being read
  uint8_t word_len;
  uint16_t line_len;
  char word[FILTER_MULTIPART_WORD_MAX];
  char delimiter[FILTER_MULTIPART_DELIMITER_MAX];
};

// The decoded text of a field value in the pattern window that exceptions
// naming its field keep some patterns from refusing (patternwindow.cpp):
// window offsets, `end` FILTER_SPAN_OPEN while the value is in progress.
inline constexpr int FILTER_EXEMPT_SPANS = 32;
inline constexpr int FILTER_SPAN_OPEN = INT32_MAX;
struct filter_exempt_span {
  int start;
  int end;
  uint8_t checks;  // the patterns it is exempt from, as FILTER_TOKEN_* bits
};

// Per-request state of the form-body check. All zero is "not started": the
// first call of a request decides from r->form_post and the switches
// whether there is anything to examine. filter_formpost_reset must run
// before the record is cleared for the next request or the connection
// closes (it gives back the window buffer).
struct filter_formpost {
  buffer *window;  // URL-decoded body under examination; a filterpool buffer held while set
  int examined;    // body data bytes taken so far
  uint8_t state;   // FORMPOST_* in formcheck.cpp
  filter_formreader reader;
  filter_formchecks checks;
  // The reader's place: only the member of `reader` is used.
  filter_urlencoded urlencoded;
  filter_json json;
  filter_multipart multipart;
  // The pattern window.
  int match_start;  // window bytes before this offset are only lookbehind context
  filter_formpost_scan scans[FILTER_FORM_PATTERNS];  // SQL, XSS
  // With exceptions naming fields: where the name in progress begins in the
  // window (-1: unknown, never exempt), and the exempt values still in it,
  // in window order.
  int name_at;
  int num_spans;
  filter_exempt_span spans[FILTER_EXEMPT_SPANS];
  // The token fields: the body is split at raw '&' into fields and a field
  // at its first raw '=' into name and value (a field without one is all
  // value); the window holds the decoded name or value in progress, each a
  // text of its own. A text longer than the window is checked as complete
  // text each time the window fills, then the window keeps its last
  // FILTER_OVERLAP bytes.
  // With the patterns these two hold the patterns on, as the same bits.
  uint8_t token_checks;  // the detectors on for this body (FILTER_TOKEN_* in filter_internal.h)
  uint8_t field_checks;  // those left for the field in progress by the exceptions naming it
  filter_exempt exempt;  // the exceptions of the request, found when the body starts
  int token_checked;     // window size at the last piece-end check of the field
};

// JIT-compiles the configured patterns for partial matching too. Call once
// after the configuration is read; matching works without it, only slower.
void filter_init();

// True when the pattern matches anywhere in the `len` bytes (NULs included).
// No pattern never matches. A match that fails for lack of resources counts
// as a match: an input that exhausts the matcher is not let through.
bool filter_match(const config_pattern *pattern, const char *subject, int len);

// The checks of a head just parsed, in order: PUT method (any method whose
// first three letters are "PUT" in any case; logged only when the method is
// at most FILTER_TEXT_MAX bytes), URL longer than max_url_length (bad), raw
// URL against the special-character pattern, a body on GET or HEAD (bad,
// unless allow_get_body). When all pass, sets r->form_post: the body is
// examined when a form check (SQL or XSS) is on and its type has a reader.
// A form body whose Content-Length is over body_inspect_limit is then, with
// body_over_limit refuse, an attack labelled "Post Body Too Large:" (the
// logged text is the length). `attack` is cleared again.
filter_head_verdict filter_check_head(http_request *r, const filter_context &ctx);

// The intake checks of a parsed request: decoded URL (SQL, then XSS), then
// the decoded value of every Cookie header, then that of every header named
// in inspect_headers (every header of such a name), each header in turn
// against the SQL pattern, then the XSS pattern; the inspected headers are
// matched against the Cookie patterns (cookie_sqlfilter, cookie_xssfilter).
// With detection tokens the detectors of detect/detect.h read, SQL before
// XSS over all of them: the decoded path, and each of its segments (split
// at raw '/'); each query parameter's decoded name and value (split at raw
// '&' and the first raw '='; a parameter without '=' is all value); the
// decoded values of the parameters that share a name (ASCII case ignored),
// joined with ',' in their order, as some frameworks hand them on; each
// Cookie pair's decoded name and value (split at raw ';'); each inspected
// header's decoded value whole. The logged text is the decoded URL, or the
// refused Cookie name or value, or the header's decoded value. Decoded
// copies come from ctx.filterpool and are released before returning;
// `attack` is cleared again.
filter_result filter_check_request(http_request *r, const filter_context &ctx);

// The form check sees the body as the client sends it: per piece that
// arrived, its data bytes (no chunk framing) through filter_formpost_add,
// in order and split anywhere, then filter_formpost_piece_end. The body is
// examined over its first Config.body_inspect_limit data bytes when
// r->form_post is set and the request has a body; otherwise every call
// passes. With body_over_limit refuse, data past that limit (a chunked body:
// a longer Content-Length was refused with its head) is refused as "Post
// Body Too Large:", the logged text being the data bytes seen, and *ctx.refused
// is filter_check::body_limit.
// Contract: the decoded text is matched at the end of every piece, when a
// window fills and when the body ends (or the limit is reached). Before the
// body ends only complete matches that no following text can undo refuse,
// so the result does not depend on how the client splits its reads; a piece
// that carries an attack is refused before it is forwarded, whatever length
// the body announces. A piece costs the matching of its own bytes and of a
// match still in progress, not of the whole window again.
// With detection tokens each field's name is checked when it ends (at its
// first raw '='), its value when the field ends (at its raw '&', the body's
// end or the limit), and the text in progress at each piece end, with more
// text to follow; the same limits and contract hold.
// attack has logged "Post SQL Attack:" or "Post XSS Attack:" and leaves
// r->attack pointing at the decoded window that matched until
// filter_formpost_reset; every later call of the request also says attack.

// Body data, in order, any split. May refuse when a window fills.
filter_result filter_formpost_add(filter_formpost *fp, http_request *r, const char *data, int len,
                                  const filter_context &ctx);
// The end of one piece as it arrived from the client. With body_end the body
// is complete, or its framing broke and nothing more will be examined: what
// has come is matched as the whole body. The piece may be forwarded only
// when this passes.
filter_result filter_formpost_piece_end(filter_formpost *fp, http_request *r, bool body_end,
                                        const filter_context &ctx);

// Releases the window and zeroes the record.
void filter_formpost_reset(filter_formpost *fp);
