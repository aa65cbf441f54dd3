// The checks of a request's head, URL and Cookie headers, with the patterns
// or the token detectors.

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
// copy back; `attack` must not point at released storage afterwards.
void refuse_with_copy(http_request *r, buffer *copy, const char *label, const filter_context &ctx,
                      int at = 0) {
  filter_set_attack(r, label, copy->buf, copy->size, at);
  filter_log_refusal(r, label, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
  buffer_unref(copy);
}

// Logs a head refusal with the given attack text, then clears it.
void log_head_attack(http_request *r, const char *label, const char *text, int len,
                     const filter_context &ctx) {
  r->attack = text;
  r->attack_len = len;
  filter_log_refusal(r, label, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
}

// One piece of the URL or a Cookie, decoded into `piece` and checked.
const char *token_piece_refusal(buffer *piece, const char *raw, int len, uint8_t checks,
                                const char *sql_label, const char *xss_label) {
  if (len <= 0) return nullptr;
  decode_into(piece, raw, len);
  return filter_token_refusal(std::string_view(piece->buf, static_cast<size_t>(piece->size)), checks, false,
                              sql_label, xss_label);
}

// The decoded path and each decoded query value, SQL before XSS over all
// of them; the label of the refusal or null.
const char *token_url_refusal(const http_request *r, buffer *piece) {
  const uint8_t sql = Config.enable_sec_getsql ? FILTER_TOKEN_SQL : 0;
  const uint8_t xss = Config.enable_sec_xss ? FILTER_TOKEN_XSS : 0;
  const std::string_view url(r->url, static_cast<size_t>(r->url_len));
  const size_t q = url.find('?');
  const std::string_view path = url.substr(0, q);
  for (const uint8_t check : {sql, xss}) {
    if (!check) continue;
    if (token_piece_refusal(piece, path.data(), static_cast<int>(path.size()), check, FILTER_LABEL_GETSQL,
                            FILTER_LABEL_XSS))
      return check == FILTER_TOKEN_SQL ? FILTER_LABEL_GETSQL : FILTER_LABEL_XSS;
    if (q == std::string_view::npos) continue;
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      std::string_view param = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const size_t eq = param.find('=');
      if (eq != std::string_view::npos) param = param.substr(eq + 1);
      if (token_piece_refusal(piece, param.data(), static_cast<int>(param.size()), check, FILTER_LABEL_GETSQL,
                              FILTER_LABEL_XSS))
        return check == FILTER_TOKEN_SQL ? FILTER_LABEL_GETSQL : FILTER_LABEL_XSS;
    }
  }
  return nullptr;
}

filter_result token_check_request(http_request *r, const filter_context &ctx) {
  if ((Config.enable_sec_getsql || Config.enable_sec_xss) && r->url_len >= FILTER_URL_MIN &&
      r->url_len <= FILTER_TEXT_MAX) {
    buffer *piece = buffer_alloc(ctx.filterpool);
    const char *label = token_url_refusal(r, piece);
    buffer_unref(piece);
    if (label) {
      // The entry shows the whole decoded URL, as with the patterns.
      refuse_with_copy(r, decoded_copy(ctx.filterpool, r->url, r->url_len), label, ctx);
      return filter_result::attack;
    }
  }
  const uint8_t checks = (Config.enable_sec_cookiesql ? FILTER_TOKEN_SQL : 0) |
                         (Config.enable_sec_cookiexss ? FILTER_TOKEN_XSS : 0);
  if (!checks) return filter_result::pass;
  // Every Cookie header, every pair in it: each value by itself, so that a
  // quote in one pair does not pair up with one in the next.
  for (int i = 0; i < r->num_headers; i++) {
    const http_header &h = r->headers[i];
    if (h.id != HEADER_COOKIE || h.value_len < 1) continue;
    std::string_view pairs(h.value, static_cast<size_t>(h.value_len));
    while (!pairs.empty()) {
      const size_t semi = pairs.find(';');
      std::string_view pair = pairs.substr(0, semi);
      pairs = semi == std::string_view::npos ? std::string_view() : pairs.substr(semi + 1);
      const size_t eq = pair.find('=');
      const std::string_view value = eq == std::string_view::npos ? pair : pair.substr(eq + 1);
      buffer *piece = buffer_alloc(ctx.filterpool);
      const char *label = token_piece_refusal(piece, value.data(), static_cast<int>(value.size()), checks,
                                              FILTER_LABEL_COOKIESQL, FILTER_LABEL_COOKIEXSS);
      if (label) {
        refuse_with_copy(r, piece, label, ctx);
        return filter_result::attack;
      }
      buffer_unref(piece);
    }
  }
  return filter_result::pass;
}

}  // namespace

filter_head_verdict filter_check_head(http_request *r, const filter_context &ctx) {
  if (Config.enable_sec_method && starts_nocase(r->method, r->method_len, PUT_METHOD)) {
    // A longer method would not fit one log entry; it is refused all the same.
    if (r->method_len <= FILTER_TEXT_MAX)
      log_head_attack(r, FILTER_LABEL_PUT, FILTER_PUT_TEXT, sizeof FILTER_PUT_TEXT - 1, ctx);
    return filter_head_verdict::attack;
  }
  if (r->url_len > Config.max_url_length) return filter_head_verdict::bad;
  // The raw URL: "%5c" and "%00" are refused as they were sent.
  if (Config.enable_sec_overflow && r->url_len >= 1 && r->url_len <= FILTER_TEXT_MAX &&
      filter_match(Config.overflow_filter, r->url, r->url_len)) {
    log_head_attack(r, FILTER_LABEL_OVERFLOW, r->url, r->url_len, ctx);
    return filter_head_verdict::attack;
  }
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
  if (Config.detection == config_detection::tokens) return token_check_request(r, ctx);
  if ((Config.enable_sec_getsql || Config.enable_sec_xss) && r->url_len >= FILTER_URL_MIN &&
      r->url_len <= FILTER_TEXT_MAX) {
    // One decoded copy serves both URL checks.
    buffer *copy = decoded_copy(ctx.filterpool, r->url, r->url_len);
    const char *label = nullptr;
    if (Config.enable_sec_getsql && filter_match(Config.get_sqlfilter, copy->buf, copy->size))
      label = FILTER_LABEL_GETSQL;
    else if (Config.enable_sec_xss && filter_match(Config.xss_filter, copy->buf, copy->size))
      label = FILTER_LABEL_XSS;
    if (label) {
      refuse_with_copy(r, copy, label, ctx);
      return filter_result::attack;
    }
    buffer_unref(copy);
  }
  if (Config.enable_sec_cookiesql || Config.enable_sec_cookiexss) {
    // Every Cookie header, whatever its length: a second header or a long
    // value must not carry an attack past the check. One decoded copy of a
    // header serves both Cookie checks.
    for (int i = 0; i < r->num_headers; i++) {
      const http_header &h = r->headers[i];
      if (h.id != HEADER_COOKIE || h.value_len < 1) continue;
      buffer *copy = decoded_copy(ctx.filterpool, h.value, h.value_len);
      const char *label = FILTER_LABEL_COOKIESQL;
      int at = Config.enable_sec_cookiesql
                   ? filter_match_from(Config.cookie_sqlfilter, copy->buf, copy->size, 0)
                   : CONFIG_MATCH_NONE;
      if (at < 0 && Config.enable_sec_cookiexss) {
        label = FILTER_LABEL_COOKIEXSS;
        at = filter_match_from(Config.cookie_xssfilter, copy->buf, copy->size, 0);
      }
      if (at >= 0) {
        refuse_with_copy(r, copy, label, ctx, at);
        return filter_result::attack;
      }
      buffer_unref(copy);
    }
  }
  return filter_result::pass;
}
