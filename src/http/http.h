#pragma once
// HTTP messages as the proxy keeps them: a parsed request or reply is a set
// of pointers and lengths into the one buffer that holds its raw head, plus a
// fixed header index. Nothing is copied apart and parsing allocates nothing,
// so a record is only valid while it holds its buffer and that buffer's
// storage is not grown or replaced after parsing.

#include <netinet/in.h>

#include <cstdint>
#include <string_view>

struct buffer;

// Header ids of the names the proxy acts on; every other header is id 0 and
// is carried along untouched.
enum http_header_id : int {
  HEADER_OTHER = 0,
  HEADER_ACCEPT_ENCODING = 1,
  HEADER_AUTHORIZATION = 2,
  HEADER_CACHE_CONTROL = 3,
  HEADER_CONNECTION = 4,
  HEADER_CONTENT_ENCODING = 5,
  HEADER_CONTENT_LENGTH = 6,
  HEADER_CONTENT_RANGE = 7,
  HEADER_CONTENT_TYPE = 8,
  HEADER_COOKIE = 9,
  HEADER_DATE = 10,
  HEADER_EXPECT = 11,
  HEADER_EXPIRES = 12,
  HEADER_HOST = 13,
  HEADER_IF_MODIFIED_SINCE = 14,
  HEADER_IF_RANGE = 15,
  HEADER_LAST_MODIFIED = 16,
  HEADER_PRAGMA = 17,
  HEADER_PROXY_CONNECTION = 18,
  HEADER_RANGE = 19,
  HEADER_REFERER = 20,
  HEADER_SET_COOKIE = 21,
  HEADER_TE = 22,
  HEADER_TRANSFER_ENCODING = 23,
  HEADER_USER_AGENT = 24,
  HEADER_VARY = 25,
  HEADER_X_REQUEST_ID = 26,
  HEADER_UPGRADE = 27,
  HEADER_X_FORWARDED_PROTO = 28,
};
constexpr int HTTP_NUM_HEADER_IDS = 29;  // ids 0..28

// Known names indexed by id; entry 0 is "".
inline constexpr const char *HeaderStrings[HTTP_NUM_HEADER_IDS] = {
    "",
    "Accept-Encoding",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Cookie",
    "Date",
    "Expect",
    "Expires",
    "Host",
    "If-Modified-Since",
    "If-Range",
    "Last-Modified",
    "Pragma",
    "Proxy-Connection",
    "Range",
    "Referer",
    "Set-Cookie",
    "TE",
    "Transfer-Encoding",
    "User-Agent",
    "Vary",
    "X-Request-Id",
    "Upgrade",
    "X-Forwarded-Proto",
};

// Fixed protocol numbers, named once for the whole program.
constexpr int HTTP_DEFAULT_PORT = 80;
constexpr int HTTP_STATUS_CONTINUE = 100;
constexpr int HTTP_STATUS_SWITCHING_PROTOCOLS = 101;
constexpr int HTTP_STATUS_OK = 200;
constexpr int HTTP_STATUS_NO_CONTENT = 204;
constexpr int HTTP_STATUS_PARTIAL_CONTENT = 206;
constexpr int HTTP_STATUS_FOUND = 302;
constexpr int HTTP_STATUS_NOT_MODIFIED = 304;
constexpr int HTTP_STATUS_BAD_REQUEST = 400;
constexpr int HTTP_STATUS_NOT_FOUND = 404;
constexpr int HTTP_STATUS_INTERNAL_SERVER_ERROR = 500;
constexpr int HTTP_STATUS_BAD_GATEWAY = 502;
constexpr int HTTP_STATUS_SERVICE_UNAVAILABLE = 503;
// The proxy's own status page, served to local clients.
inline constexpr std::string_view HTTP_STATUS_PAGE_PATH = "/cache_status";

// The request method as far as the proxy tells methods apart; the text stays
// in http_request.method for the writer and the log.
// What a request body is, by its Content-Type: multipart/form-data;
// JSON (application/json or a +json type); URL-encoded form data, also a
// body that names no type; or any other type, which is not read.
enum class http_body_type : uint8_t { other, urlencoded, json, multipart };

enum class http_method : uint8_t { other, get, head, post, put, options, delete_, trace, connect, patch };

// Parser results. The parsers only parse: refusing a well-formed message on
// policy (methods, URL checks, server errors) is left to their callers.
enum class http_parse_result : uint8_t {
  ok,    // head complete and accepted
  bad,   // malformed, or over a parser limit
  more,  // head not complete yet: call again after the next read
  // Replies only: a head whose framing a client could read another way than
  // we do. It is never relayed.
  bad_framing,
};

// http_parse.state values.
constexpr uint8_t HTTP_STATE_PARSED = 1;
constexpr uint8_t HTTP_STATE_COMPLETE = 2;  // head complete, or failed
constexpr uint8_t HTTP_STATE_SCANNING = 3;

constexpr int HTTP_MAX_LINES = 100;
constexpr int HTTP_REQUEST_MAX_HEADERS = 100;
constexpr int HTTP_REPLY_MAX_HEADERS = 32;

// One header line; all pointers point into the message buffer.
struct http_header {
  int id;
  const char *name;
  // Bytes before the ':'; nothing trimmed, but in a reply the blanks
  // between the name and the colon, which are no part of the name.
  int name_len;
  const char *value;  // after the ':' and the spaces that follow it
  int value_len;      // up to the line feed, less a carriage return before it
};

// Scanner state that accumulates across reads; keeps offsets only, so the
// caller may grow (move) the buffer between calls.
struct http_parse {
  uint8_t state;
  int offset;
  int8_t num_lines;
  int lines[HTTP_MAX_LINES];
};

struct http_request {
  struct buffer *buffer;  // one reference, held by the record
  int headers_start;
  int body_start;
  int content_length;
  int port;
  const char *method;
  int method_len;
  http_method method_id;  // exact, case-sensitive match of the method text
  const char *host;       // without IPv6 brackets; host_len 0 means no host
  int host_len;
  const char *url;
  int url_len;
  const char *attack;
  int attack_len;
  struct buffer *cache_key;  // one reference when set, released with the record
  int session_id;
  int8_t num_headers;
  http_header headers[HTTP_REQUEST_MAX_HEADERS];
  int range_start;
  int range_end;
  uint8_t http11;
  uint8_t cacheable;
  uint8_t accept_gzip;
  uint8_t range;
  uint8_t form_post;  // set by the filters: the form check examines the body
  // How the body is read, whatever the method (see http_body_type).
  http_body_type body_type;
  uint8_t proxy_connection;
  uint8_t keepalive;
  uint8_t expect_continue;
  // The body comes in chunked transfer coding (Transfer-Encoding: chunked);
  // content_length is then 0 and the body is relayed with its framing.
  uint8_t chunked;
  // An HTTP/1.1 request whose Connection names "upgrade" beside an Upgrade
  // header asks to switch protocols; upgrade_websocket: to WebSocket. The
  // core clears `upgrade` when it lets no switch through: the request then
  // goes on without its Upgrade header.
  uint8_t upgrade;
  uint8_t upgrade_websocket;
  // Set by the core: the request goes on without Sec-WebSocket-Extensions,
  // so that no extension (compression) hides the messages from the checks.
  uint8_t drop_ws_extensions;
  // Set by the core: the request came over TLS. It goes on with
  // "X-Forwarded-Proto: https" in place of any the client sent.
  uint8_t via_tls;
};

struct http_reply {
  struct buffer *buffer;  // one reference, held by the record
  int headers_start;
  int body_start;
  int status;
  uint32_t content_length;     // 0 when absent or beside a transfer coding
  uint8_t has_content_length;  // a Content-Length frames the body
  uint8_t http11;
  int expires;
  int last_modified;  // 0 absent, -1 unreadable
  int8_t num_headers;
  http_header headers[HTTP_REPLY_MAX_HEADERS];
  uint8_t cacheable;
  uint8_t compressible;
  uint8_t content_encoded;
  uint8_t gzipped;  // set by the reply relay when the proxy gzips the body
  uint8_t chunked;  // the last transfer coding is chunked: chunks end the body
  // A Transfer-Encoding frames the body: by its chunks, or else (another
  // coding last) by the backend closing. Content-Length is then dropped.
  uint8_t transfer_coded;
  uint8_t keepalive;
};

// What the reply parser and the writers take from the configuration: set by
// http_init on each thread that parses or writes (start-up, then every
// event loop's thread as it starts), and read-only after. All zero until
// then.
struct http_settings {
  int cache_expires;  // seconds; the longest lifetime a parsed reply is given
  // No backend is configured: a request goes to the host it names, so its
  // Host keeps a port other than 80, and replies carry a Via header.
  bool direct;
  const char *hostname;  // this host's name in that Via header; not owned, lives for the run
  bool sessions;         // replies carry the session cookie http_write_reply is given
};
void http_init(const http_settings &settings);

// Lookups. A missing header gives an empty view with a null data pointer.
int http_get_headerid(const char *name, int len);
int http_hasheader(const http_header *h, int count, int id);
std::string_view http_getheader(const http_header *h, int count, int id);
// strtoul of the value, 0 when absent or empty; "-1" and values that do not
// fit 32 bits give all ones (0xffffffff).
uint32_t http_getheader_int(const http_header *h, int count, int id);
// parse_date of the value; 0 when absent or empty, -1 when unreadable.
int http_getheader_date(const http_header *h, int count, int id);
std::string_view http_get_request_header(const http_request *r, const char *name);
std::string_view http_get_reply_header(const http_reply *r, const char *name);

// Zero the record (entries of `headers` are left as they are: nothing reads
// past num_headers), take over the caller's reference on b, reset p.
void http_init_request(http_request *r, buffer *b, http_parse *p);
void http_init_reply(http_reply *r, buffer *b, http_parse *p);
// Drop the record's references and clear it as http_clear_request does; a
// cleared record is fine.
void http_free_request(http_request *r);
void http_free_reply(http_reply *r);
// Every field zero but the header entries, which are never read past
// num_headers: the arrays are most of a record, and a record is cleared
// for every request.
void http_clear_request(http_request *r);
void http_clear_reply(http_reply *r);

// Builds the header index from the recorded line feeds of a complete head;
// a line without a colon is left out of it and the lines after it are
// indexed. Result: the entries made, at most max.
int getheaders(const char *buf, const http_parse *p, http_header *out, int max);
int http_can_keepalive(const http_header *h, int count, int http11);
// Whether a comma-separated list (a Connection or Upgrade value) holds
// `token`, ASCII case ignored; a token of Upgrade may carry a "/version".
bool http_lists_token(std::string_view list, std::string_view token);
// User name of a "Basic" Authorization header; dst is always NUL-terminated.
void http_get_username(const http_request *r, char *dst, int dstsize);

// Offset of the first case-insensitive occurrence of needle wholly inside
// s[from..end), or -1.
int findstring(const char *s, int from, int end, const char *needle);

// Parsers: call after every read into r->buffer until the result is not
// http_parse_result::more; the buffer may be grown (moved) between calls.
// For both, only an empty line ("\n" or "\r\n") ends a head.
// They record facts and take no policy decision: the request parser sets
// method_id and body_type but refuses no method, URL length or URL
// content, and does not ask for a host; the reply parser treats every status
// alike.
// The request parser answers http_parse_result::bad for a malformed head,
// more than 100 lines, and for framings a backend could read differently: a
// Content-Length that is not one plain decimal int (or repeated with another
// value), Content-Length with Transfer-Encoding, a Transfer-Encoding other
// than a single "chunked" (or on HTTP/1.0), a NUL or bare carriage return in
// the head, a header line without a colon, a header name that is empty or
// holds a byte outside the token characters (so also white space before the
// colon and a line folded onto the one before it), more than one Host
// header, several Content-Type headers that differ, a control byte in the
// method or URL, a host (absolute URL or Host header) that is not letters,
// digits, '-', '.' and '_' or a bracketed IPv6 literal, an absolute URL with
// an empty host, and a port that is not a decimal number from 1 to 65535.
// An absolute URL's host ends at '/', '?' or ' '; when a query follows the
// host directly, `url` starts with that '?' (the filters see it) and the
// request writer sends it as "/?...".
http_parse_result http_parse_request(http_request *r, http_parse *p);
// The reply parser answers http_parse_result::bad for a malformed status line,
// a status outside 1 to 700, more than 100 lines or 32 or more header lines.
// It refuses no header line: one without a colon is left out of the index
// (and so out of the head the reply writer sends), and the headers after it
// still frame the body. Blanks between a name and its colon are left out of
// the name (the writer sends "name: value").
// Once the status line is read, it answers http_parse_result::bad_framing
// (before bad) for a head a client could frame another way: a NUL or a
// carriage return not followed by a line feed anywhere in the head,
// Content-Length values (on several lines or in one comma-separated list)
// that differ, or one that is not a plain decimal number under 2^32 - 1.
// Equal values count as one (the first Content-Length entry then holds the
// first value alone, and the writer sends that entry only). A
// Transfer-Encoding whose last coding is chunked frames the body by its
// chunks; with another coding last, the backend's close ends the body;
// either way a Content-Length beside it is dropped.
// `status` is set as soon as the status line is read, also when the rest of
// the head then turns out bad.
// With for_cache false (no reply cache to store it in) the reply is taken as
// not cacheable, and its dates and lifetime, which only the cache reads, are
// not parsed: expires and last_modified stay 0.
http_parse_result http_parse_reply(http_reply *r, http_parse *p, bool for_cache = true);

// In-place URL decoding; writes a NUL after the result, returns its length.
int urldecode(char *s, int len);

// Writers append a complete head, blank line included. `client` is the
// client's IPv4 or IPv6 socket address (family first). The request goes out
// with "X-Request-Id: request_id" in place of any the client sent (none when
// request_id is empty).
void http_write_request(const http_request *r, buffer *out, const sockaddr_in6 *client,
                        std::string_view request_id);
// `out` must be empty. from_cache: reply comes from the reply cache;
// chunked: the proxy sends the body chunk-encoded; session_id 0 for none.
// True when the head it wrote says the connection persists. A 101 to a
// request with `upgrade` says "Connection: Upgrade" (and false).
// A cached byte range goes out as 206 with the range's own Content-Length
// and "Content-Range: bytes START-END/TOTAL" (END cut to the stored body).
bool http_write_reply(const http_reply *rep, const http_request *req, buffer *out, bool from_cache,
                      bool chunked, int session_id);
// Whether a cache hit for req is served as the byte range it asks for: a
// range that starts at or past the end of the stored body is ignored and the
// whole reply is sent as stored. The reply writer decides the head with this,
// and the caller must send the body bytes by the same answer.
bool http_cached_range_applies(const http_reply *rep, const http_request *req);
