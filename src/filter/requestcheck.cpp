// The checks of a request's head, URL and Cookie headers, with the patterns
// or the token detectors.

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter_internal.h"
#include "http/http.h"

namespace {

constexpr std::string_view PUT_METHOD = "PUT";  // compared as a prefix, any case

bool starts_nocase(const char *s, int len, std::string_view prefix) {
  if (len < static_cast<int>(prefix.size())) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The text, URL-decoded into b.
void decode_into(buffer *b, const char *text, int len) {
  if (b->capacity <= len) buffer_grow(b, len + 1);  // urldecode writes a NUL after
  memcpy(b->buf, text, len);
  b->size = urldecode(b->buf, len);
}

// A pooled copy of the text, URL-decoded.
buffer *decoded_copy(bufferpool *filterpool, const char *text, int len) {
  buffer *copy = buffer_alloc(filterpool);
  decode_into(copy, text, len);
  return copy;
}

// Logs the refusal with the decoded copy as the attack text, then gives the
// copy back; `attack` must not point at released storage afterwards. What
// filter_log_refusal decided: attack, or pass in detect mode.
filter_result refuse_with_copy(http_request *r, buffer *copy, const char *label, const filter_context &ctx,
                               int at = 0) {
  filter_set_attack(r, label, copy->buf, copy->size, at);
  const bool blocks = filter_log_refusal(r, label, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
  buffer_unref(copy);
  return blocks ? filter_result::attack : filter_result::pass;
}

// Logs a head refusal with the given attack text, then clears it; true when
// it refuses.
bool log_head_attack(http_request *r, const char *label, const char *text, int len,
                     const filter_context &ctx) {
  r->attack = text;
  r->attack_len = len;
  const bool blocks = filter_log_refusal(r, label, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
  return blocks;
}

// What one text is checked for, and with what: the detector bits (or the
// switches, with the patterns) and the labels of a refusal.
struct value_checks {
  uint8_t checks;  // FILTER_TOKEN_*
  const char *sql_label;
  const char *xss_label;
  filter_check sql_check;  // what an exception names
  filter_check xss_check;
};

// The checks of the inspected headers; with the patterns they are matched
// against the Cookie patterns.
value_checks header_checks() {
  return {static_cast<uint8_t>((Config.enable_sec_headersql ? FILTER_TOKEN_SQL : 0) |
                               (Config.enable_sec_headerxss ? FILTER_TOKEN_XSS : 0)),
          FILTER_LABEL_HEADERSQL, FILTER_LABEL_HEADERXSS, filter_check::header_sql, filter_check::header_xss};
}

value_checks cookie_checks() {
  return {static_cast<uint8_t>((Config.enable_sec_cookiesql ? FILTER_TOKEN_SQL : 0) |
                               (Config.enable_sec_cookiexss ? FILTER_TOKEN_XSS : 0)),
          FILTER_LABEL_COOKIESQL, FILTER_LABEL_COOKIEXSS, filter_check::cookie_sql, filter_check::xss};
}

bool is_cookie(const http_header &h) { return h.id == HEADER_COOKIE; }

// One of the names of inspect_headers, in any case.
bool is_inspected(const http_header &h) {
  for (int i = 0; i < Config.num_inspect_headers; i++) {
    const char *name = Config.inspect_headers[i];
    if (strncasecmp(h.name, name, static_cast<size_t>(h.name_len)) == 0 && name[h.name_len] == '\0') return true;
  }
  return false;
}

// The label of the check that refuses the decoded text, null when all pass;
// *at is where the refused match begins.
const char *value_refusal(const buffer *text, const value_checks &c, int *at) {
  *at = 0;
  if (Config.detection == config_detection::tokens)
    return filter_token_refusal(std::string_view(text->buf, static_cast<size_t>(text->size)), c.checks, false,
                                c.sql_label, c.xss_label);
  *at = (c.checks & FILTER_TOKEN_SQL) ? filter_match_from(Config.cookie_sqlfilter, text->buf, text->size, 0)
                                      : CONFIG_MATCH_NONE;
  if (*at >= 0) return c.sql_label;
  if (c.checks & FILTER_TOKEN_XSS) *at = filter_match_from(Config.cookie_xssfilter, text->buf, text->size, 0);
  return *at >= 0 ? c.xss_label : nullptr;
}

// The decoded value of every header `wanted` picks, whatever its length: a
// second header or a long value must not carry an attack past the check.
// One decoded copy of a header serves both checks. `by_name`: exceptions
// name these headers (the inspected ones; a Cookie's fields are its pairs).
filter_result check_header_values(http_request *r, const filter_context &ctx,
                                  bool (*wanted)(const http_header &), value_checks c, const filter_exempt &e,
                                  bool by_name) {
  c.checks = filter_request_checks(e, c.checks, c.sql_check, c.xss_check);
  if (!c.checks) return filter_result::pass;
  for (int i = 0; i < r->num_headers; i++) {
    const http_header &h = r->headers[i];
    if (h.value_len < 1 || !wanted(h)) continue;
    value_checks field = c;
    if (by_name && e.lines)
      field.checks = filter_field_checks(e, c.checks, c.sql_check, c.xss_check, h.name, h.name_len, true);
    buffer *copy = decoded_copy(ctx.filterpool, h.value, h.value_len);
    int at;
    if (const char *label = field.checks ? value_refusal(copy, field, &at) : nullptr)
      return refuse_with_copy(r, copy, label, ctx, at);
    buffer_unref(copy);
  }
  return filter_result::pass;
}

// The text before the first `sep` and what follows it (empty when there is
// no `sep`).
std::string_view cut(std::string_view *rest, char sep) {
  const size_t at = rest->find(sep);
  const std::string_view head = rest->substr(0, at);
  *rest = at == std::string_view::npos ? std::string_view() : rest->substr(at + 1);
  return head;
}

// What the patterns of `check` match when exceptions name fields: `raw`
// split at raw `sep` into fields (a field's name before its first raw '=',
// a Cookie's after its leading blanks), each kept field decoded on its own
// and appended to b joined by `sep`; the fields named for `check` are left
// out. A field name is decoded where the field would go, then kept or not.
void decode_kept_fields(buffer *b, std::string_view raw, char sep, const filter_exempt &e,
                        filter_check check) {
  constexpr int ROOM_PAST = 2;  // a separator and urldecode's NUL
  const int need = b->size + static_cast<int>(raw.size()) + ROOM_PAST;
  if (b->capacity < need) buffer_grow(b, need);
  bool first = true;
  while (!raw.empty()) {
    const std::string_view field = cut(&raw, sep);
    std::string_view name = field.substr(0, field.find('='));
    if (name.size() < field.size()) {
      name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
      char *at = b->buf + b->size + (first ? 0 : 1);
      memcpy(at, name.data(), name.size());
      if (filter_field_exempt(e, check, at, urldecode(at, static_cast<int>(name.size())), false)) continue;
    }
    if (!first) b->buf[b->size++] = sep;
    first = false;
    memcpy(b->buf + b->size, field.data(), field.size());
    b->size += urldecode(b->buf + b->size, static_cast<int>(field.size()));
  }
}

// The decoded URL without the query fields named for `check`.
buffer *url_kept_copy(const http_request *r, bufferpool *filterpool, const filter_exempt &e,
                      filter_check check) {
  std::string_view query(r->url, static_cast<size_t>(r->url_len));
  const std::string_view path = cut(&query, '?');
  buffer *copy = decoded_copy(filterpool, path.data(), static_cast<int>(path.size()));
  if (path.size() < static_cast<size_t>(r->url_len)) {
    if (copy->capacity < copy->size + 2) buffer_grow(copy, copy->size + 2);
    copy->buf[copy->size++] = '?';
    decode_kept_fields(copy, query, '&', e, check);
  }
  return copy;
}

// One piece of the URL or a Cookie, decoded into `piece` and checked.
const char *token_piece_refusal(buffer *piece, std::string_view raw, uint8_t checks, const char *sql_label,
                                const char *xss_label) {
  if (raw.empty()) return nullptr;
  decode_into(piece, raw.data(), static_cast<int>(raw.size()));
  return filter_token_refusal(std::string_view(piece->buf, static_cast<size_t>(piece->size)), checks, false,
                              sql_label, xss_label);
}

bool url_piece_refused(buffer *piece, std::string_view raw, uint8_t check) {
  return token_piece_refusal(piece, raw, check, FILTER_LABEL_GETSQL, FILTER_LABEL_XSS) != nullptr;
}

// The whole path, then each segment: a router hands a segment to the
// application as a value of its own.
bool path_refused(buffer *piece, std::string_view path, uint8_t check) {
  if (url_piece_refused(piece, path, check)) return true;
  while (!path.empty())
    if (url_piece_refused(piece, cut(&path, '/'), check)) return true;
  return false;
}

// Each parameter's name and value, each read on its own so that a quote
// in one does not pair up with one in the next; a parameter an exception of
// `which` names is not read.
bool params_refused(buffer *piece, std::string_view query, uint8_t check, const filter_exempt &e,
                    filter_check which) {
  while (!query.empty()) {
    std::string_view value = cut(&query, '&');
    if (value.find('=') != std::string_view::npos) {
      const std::string_view name = cut(&value, '=');
      if (e.lines) {
        decode_into(piece, name.data(), static_cast<int>(name.size()));
        if (filter_field_exempt(e, which, piece->buf, piece->size, false)) continue;
      }
      if (url_piece_refused(piece, name, check)) return true;
    }
    if (url_piece_refused(piece, value, check)) return true;
  }
  return false;
}

// A named query parameter as the grouping of same-name values sees it.
struct query_param {
  uint16_t name_at;  // its decoded name in the names buffer
  uint16_t name_len;
  uint16_t value_at;  // its raw value in the query
  uint16_t value_len;
};
static_assert(FILTER_TEXT_MAX < UINT16_MAX, "query offsets fit query_param");

// The parameters that share a name, ASCII case ignored: their records
// (in a filterpool buffer) sorted by name, then by place in the query, so
// that each name's values lie together in their order. Sorting keeps the
// cost at n log n however many parameters there are; the names are decoded
// once into their own buffer, at most as long as the query.
struct query_groups {
  buffer *names;
  buffer *params;
  int count;
};

bool name_before(const char *names, const query_param &a, const query_param &b) {
  const int n = a.name_len < b.name_len ? a.name_len : b.name_len;
  for (int i = 0; i < n; i++) {
    const int ca = std::tolower(static_cast<unsigned char>(names[a.name_at + i]));
    const int cb = std::tolower(static_cast<unsigned char>(names[b.name_at + i]));
    if (ca != cb) return ca < cb;
  }
  return a.name_len < b.name_len;
}

bool same_name(const char *names, const query_param &a, const query_param &b) {
  return !name_before(names, a, b) && !name_before(names, b, a);
}

query_param *params_of(const query_groups &g) { return reinterpret_cast<query_param *>(g.params->buf); }

void group_params(query_groups *g, std::string_view query) {
  const int most = static_cast<int>(std::count(query.begin(), query.end(), '&')) + 1;
  const int record_bytes = most * static_cast<int>(sizeof(query_param));
  if (g->params->capacity < record_bytes) buffer_grow(g->params, record_bytes);
  if (g->names->capacity <= static_cast<int>(query.size())) buffer_grow(g->names, static_cast<int>(query.size()) + 1);
  const char *base = query.data();
  query_param *params = params_of(*g);
  g->count = 0;
  while (!query.empty()) {
    std::string_view value = cut(&query, '&');
    if (value.find('=') == std::string_view::npos) continue;
    const std::string_view name = cut(&value, '=');
    buffer *names = g->names;
    memcpy(names->buf + names->size, name.data(), name.size());
    const int len = urldecode(names->buf + names->size, static_cast<int>(name.size()));
    params[g->count++] = {static_cast<uint16_t>(names->size), static_cast<uint16_t>(len),
                          static_cast<uint16_t>(value.data() - base), static_cast<uint16_t>(value.size())};
    names->size += len;
  }
  g->params->size = g->count * static_cast<int>(sizeof(query_param));
  if (g->params->size < g->params->capacity) g->params->buf[g->params->size] = 0;
  const char *names = g->names->buf;
  std::sort(params, params + g->count, [names](const query_param &a, const query_param &b) {
    return name_before(names, a, b) || (!name_before(names, b, a) && a.value_at < b.value_at);
  });
}

// The values of each name given more than once, decoded one by one and
// joined with ',' into `piece`: at most as long as the query.
bool groups_refused(buffer *piece, const query_groups &g, std::string_view query, uint8_t check,
                    const filter_exempt &e, filter_check which) {
  const query_param *params = params_of(g);
  if (piece->capacity <= static_cast<int>(query.size())) buffer_grow(piece, static_cast<int>(query.size()) + 1);
  for (int i = 0; i < g.count;) {
    int end = i + 1;
    while (end < g.count && same_name(g.names->buf, params[i], params[end])) end++;
    if (end - i >= 2 && !(e.lines && filter_field_exempt(e, which, g.names->buf + params[i].name_at,
                                                         params[i].name_len, false))) {
      piece->size = 0;
      for (int k = i; k < end; k++) {
        if (k > i) piece->buf[piece->size++] = ',';
        memcpy(piece->buf + piece->size, query.data() + params[k].value_at, params[k].value_len);
        piece->size += urldecode(piece->buf + piece->size, params[k].value_len);
      }
      if (filter_token_refusal(std::string_view(piece->buf, static_cast<size_t>(piece->size)), check, false,
                               FILTER_LABEL_GETSQL, FILTER_LABEL_XSS))
        return true;
    }
    i = end;
  }
  return false;
}

// The texts of the URL a backend reads (filter_check_request), SQL before
// XSS over all of them; the label of the refusal or null.
const char *token_url_refusal(const http_request *r, bufferpool *filterpool, const filter_exempt &e) {
  const uint8_t sql =
      Config.enable_sec_getsql && !filter_exempt_skips(e, filter_check::url_sql) ? FILTER_TOKEN_SQL : 0;
  const uint8_t xss =
      Config.enable_sec_xss && !filter_exempt_skips(e, filter_check::xss) ? FILTER_TOKEN_XSS : 0;
  std::string_view query(r->url, static_cast<size_t>(r->url_len));
  const std::string_view path = cut(&query, '?');
  buffer *piece = buffer_alloc(filterpool);
  // Only a query of two parameters or more can repeat a name.
  query_groups groups{nullptr, nullptr, 0};
  if (query.find('&') != std::string_view::npos) {
    groups = {buffer_alloc(filterpool), buffer_alloc(filterpool), 0};
    group_params(&groups, query);
  }
  const char *label = nullptr;
  for (const uint8_t check : {sql, xss}) {
    const filter_check which = check == FILTER_TOKEN_SQL ? filter_check::url_sql : filter_check::xss;
    if (check && (path_refused(piece, path, check) || params_refused(piece, query, check, e, which) ||
                  (groups.count > 1 && groups_refused(piece, groups, query, check, e, which)))) {
      label = check == FILTER_TOKEN_SQL ? FILTER_LABEL_GETSQL : FILTER_LABEL_XSS;
      break;
    }
  }
  buffer_unref(groups.params);
  buffer_unref(groups.names);
  buffer_unref(piece);
  return label;
}

// Every Cookie header, every pair in it: each name and each value by
// itself, so that a quote in one pair does not pair up with one in the next.
filter_result token_check_cookies(http_request *r, const filter_context &ctx, const filter_exempt &e) {
  value_checks c = cookie_checks();
  c.checks = filter_request_checks(e, c.checks, c.sql_check, c.xss_check);
  if (!c.checks) return filter_result::pass;
  for (int i = 0; i < r->num_headers; i++) {
    const http_header &h = r->headers[i];
    if (h.id != HEADER_COOKIE || h.value_len < 1) continue;
    std::string_view pairs(h.value, static_cast<size_t>(h.value_len));
    while (!pairs.empty()) {
      std::string_view value = cut(&pairs, ';');
      std::string_view name;
      if (value.find('=') != std::string_view::npos) {
        name = cut(&value, '=');
        name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
      }
      buffer *piece = buffer_alloc(ctx.filterpool);
      uint8_t checks = c.checks;
      if (e.lines) {
        decode_into(piece, name.data(), static_cast<int>(name.size()));
        checks = filter_field_checks(e, checks, c.sql_check, c.xss_check, piece->buf, piece->size, false);
      }
      for (const std::string_view text : {name, value})
        if (const char *label = token_piece_refusal(piece, text, checks, c.sql_label, c.xss_label))
          return refuse_with_copy(r, piece, label, ctx);
      buffer_unref(piece);
    }
  }
  return filter_result::pass;
}

// With exceptions naming fields the patterns match a URL of their own each,
// without the fields named for their check; the one refused is logged.
filter_result pattern_url_fields(http_request *r, const filter_context &ctx, const filter_exempt &e) {
  struct url_pattern {
    bool on;
    filter_check check;
    const config_pattern *pattern;
    const char *label;
  };
  const url_pattern patterns[] = {
      {Config.enable_sec_getsql != 0, filter_check::url_sql, Config.get_sqlfilter, FILTER_LABEL_GETSQL},
      {Config.enable_sec_xss != 0, filter_check::xss, Config.xss_filter, FILTER_LABEL_XSS},
  };
  for (const url_pattern &p : patterns) {
    if (!p.on || filter_exempt_skips(e, p.check)) continue;
    buffer *copy = url_kept_copy(r, ctx.filterpool, e, p.check);
    if (filter_match(p.pattern, copy->buf, copy->size)) return refuse_with_copy(r, copy, p.label, ctx);
    buffer_unref(copy);
  }
  return filter_result::pass;
}

// The Cookie headers the same way: each check matches every Cookie header
// without the pairs named for it.
filter_result pattern_cookie_fields(http_request *r, const filter_context &ctx, value_checks c,
                                    const filter_exempt &e) {
  for (const uint8_t bit : {FILTER_TOKEN_SQL, FILTER_TOKEN_XSS}) {
    value_checks one = c;
    one.checks = c.checks & bit;
    if (!one.checks) continue;
    const filter_check check = bit == FILTER_TOKEN_SQL ? c.sql_check : c.xss_check;
    for (int i = 0; i < r->num_headers; i++) {
      const http_header &h = r->headers[i];
      if (h.id != HEADER_COOKIE || h.value_len < 1) continue;
      buffer *copy = buffer_alloc(ctx.filterpool);
      decode_kept_fields(copy, std::string_view(h.value, static_cast<size_t>(h.value_len)), ';', e, check);
      int at;
      if (const char *label = value_refusal(copy, one, &at)) return refuse_with_copy(r, copy, label, ctx, at);
      buffer_unref(copy);
    }
  }
  return filter_result::pass;
}

// The decoded URL as one text, against the SQL pattern, then the XSS one.
const char *pattern_url_refusal(const buffer *copy, const filter_exempt &e) {
  if (Config.enable_sec_getsql && !filter_exempt_skips(e, filter_check::url_sql) &&
      filter_match(Config.get_sqlfilter, copy->buf, copy->size))
    return FILTER_LABEL_GETSQL;
  if (Config.enable_sec_xss && !filter_exempt_skips(e, filter_check::xss) &&
      filter_match(Config.xss_filter, copy->buf, copy->size))
    return FILTER_LABEL_XSS;
  return nullptr;
}

}  // namespace

filter_head_verdict filter_check_head(http_request *r, const filter_context &ctx) {
  const filter_exempt e = filter_exempt_of(r, ctx.filterpool);
  if (Config.enable_sec_method && !filter_exempt_skips(e, filter_check::method) &&
      starts_nocase(r->method, r->method_len, PUT_METHOD)) {
    // A longer method would not fit one log entry; it is refused all the
    // same, in either mode: no backend is meant to read such a head.
    if (r->method_len > FILTER_TEXT_MAX) {
      if (ctx.refused) *ctx.refused = filter_check::method;
      return filter_head_verdict::attack;
    }
    if (log_head_attack(r, FILTER_LABEL_PUT, FILTER_PUT_TEXT, sizeof FILTER_PUT_TEXT - 1, ctx))
      return filter_head_verdict::attack;
  }
  if (r->url_len > Config.max_url_length) return filter_head_verdict::bad;
  // The raw URL: "%5c" and "%00" are refused as they were sent.
  if (Config.enable_sec_overflow && !filter_exempt_skips(e, filter_check::special) && r->url_len >= 1 &&
      r->url_len <= FILTER_TEXT_MAX && filter_match(Config.overflow_filter, r->url, r->url_len) &&
      log_head_attack(r, FILTER_LABEL_OVERFLOW, r->url, r->url_len, ctx))
    return filter_head_verdict::attack;
  // A body on GET or HEAD means nothing a backend agrees on: one may take it
  // for the next request.
  const bool has_body = r->content_length > 0 || r->chunked;
  if (has_body && !Config.allow_get_body &&
      ((r->method_len == 3 && starts_nocase(r->method, 3, "GET")) ||
       (r->method_len == 4 && starts_nocase(r->method, 4, "HEAD"))))
    return filter_head_verdict::bad;
  r->form_post = (Config.enable_sec_postsql || Config.enable_sec_postxss) && r->body_type != http_body_type::other;
  if (r->form_post && !r->chunked && r->content_length > Config.body_inspect_limit &&
      Config.body_over_limit == config_over_limit::refuse) {
    char length[FILTER_NUMBER_TEXT];
    const int n = std::snprintf(length, sizeof length, "%d", r->content_length);
    log_head_attack(r, FILTER_LABEL_TOOLARGE, length, n, ctx);
    return filter_head_verdict::attack;
  }
  return filter_head_verdict::pass;
}

filter_result filter_check_request(http_request *r, const filter_context &ctx) {
  const bool tokens = Config.detection == config_detection::tokens;
  const filter_exempt e = filter_exempt_of(r, ctx.filterpool);
  const bool url_checked = (Config.enable_sec_getsql || Config.enable_sec_xss) &&
                           r->url_len >= FILTER_URL_MIN && r->url_len <= FILTER_TEXT_MAX;
  if (url_checked && !tokens && e.lines) {
    if (pattern_url_fields(r, ctx, e) == filter_result::attack) return filter_result::attack;
  } else if (url_checked) {
    // One decoded copy serves both pattern checks. The tokens read the URL
    // piece by piece; for them the copy is only the logged text (the whole
    // decoded URL, as the patterns log it), made once a piece is refused.
    buffer *copy = tokens ? nullptr : decoded_copy(ctx.filterpool, r->url, r->url_len);
    if (const char *label = tokens ? token_url_refusal(r, ctx.filterpool, e) : pattern_url_refusal(copy, e)) {
      if (!copy) copy = decoded_copy(ctx.filterpool, r->url, r->url_len);
      if (refuse_with_copy(r, copy, label, ctx) == filter_result::attack) return filter_result::attack;
    } else {
      buffer_unref(copy);
    }
  }
  value_checks cookies = cookie_checks();
  cookies.checks = filter_request_checks(e, cookies.checks, cookies.sql_check, cookies.xss_check);
  const filter_result cookie_verdict = tokens    ? token_check_cookies(r, ctx, e)
                                       : e.lines ? pattern_cookie_fields(r, ctx, cookies, e)
                                                 : check_header_values(r, ctx, is_cookie, cookies, e, false);
  if (cookie_verdict == filter_result::attack) return filter_result::attack;
  return check_header_values(r, ctx, is_inspected, header_checks(), e, true);
}
