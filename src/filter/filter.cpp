// What every check shares: the patterns and how they match, the token
// detectors' verdict, and the attack log entry of a refusal.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <strings.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "base/buffer.h"
#include "base/relaxed.h"
#include "conf/conf.h"
#include "detect/detect.h"
#include "filter/filter_internal.h"
#include "http/http.h"
#include "log/log.h"

namespace {

// Only the pointer is compared, so a caller must pass one of the FILTER_LABEL_ arrays itself. A
// copy with the same text yields none, and filter_log_refusal then counts no detection for it. The
// cookie and form XSS labels share the plain xss check.
filter_check check_of(const char *label) {
  struct entry {
    const char *label;
    filter_check check;
  };
  static constexpr entry CHECKS[] = {
      {FILTER_LABEL_PUT, filter_check::method},
      {FILTER_LABEL_OVERFLOW, filter_check::special},
      {FILTER_LABEL_GETSQL, filter_check::url_sql},
      {FILTER_LABEL_XSS, filter_check::xss},
      {FILTER_LABEL_COOKIESQL, filter_check::cookie_sql},
      {FILTER_LABEL_POSTSQL, filter_check::form_sql},
      {FILTER_LABEL_COOKIEXSS, filter_check::xss},
      {FILTER_LABEL_POSTXSS, filter_check::xss},
      {FILTER_LABEL_HEADERSQL, filter_check::header_sql},
      {FILTER_LABEL_HEADERXSS, filter_check::header_xss},
      {FILTER_LABEL_WEBSOCKETSQL, filter_check::websocket_sql},
      {FILTER_LABEL_WEBSOCKETXSS, filter_check::websocket_xss},
      {FILTER_LABEL_TOOLARGE, filter_check::body_limit},
  };
  // The labels are these very arrays, so their addresses tell them apart.
  for (const entry &e : CHECKS)
    if (e.label == label) return e.check;
  return filter_check::none;
}

}  // namespace

// A matching error is returned as a hit at start, so a pattern that could not be run to its end
// counts against the text. Other results pass through unchanged.
int filter_match_from(const config_pattern *pattern, const char *subject, int len, int start, uint32_t mode,
                      bool *partial) {
  int at = config_pattern_find(pattern, subject, static_cast<size_t>(len), static_cast<size_t>(start), mode,
                               partial);
  return at == CONFIG_MATCH_ERROR ? start : at;
}

// Keeps a window of the text around the hit when the log entry would be too long. With a budget of
// 1000, len 5000 and at 4900, start is 4836, then pulled back to 4000 so the window ends with the
// text. The request keeps a pointer into text, not a copy, so text must outlive the logging.
void filter_set_attack(http_request *r, const char *label, const char *text, int len, int at) {
  constexpr int LEAD = 64;
  int budget = LOG_ENTRY_MAX - LOG_ENTRY_ROOM - static_cast<int>(strlen(label)) - r->host_len - r->url_len;
  if (len > budget && budget >= LEAD) {
    int start = at - LEAD;
    if (start > len - budget) start = len - budget;
    if (start < 0) start = 0;
    text += start;
    len = budget;
  }
  r->attack = text;
  r->attack_len = len;
}

// Returns whether the request is to be refused. A body over the limit blocks even when the mode
// only detects. The attack fields are read here, so filter_set_attack has to come first.
bool filter_log_refusal(http_request *r, const char *label, const filter_context &ctx) {
  const filter_check check = check_of(label);
  const bool blocks = Config.filter_mode == config_filter_mode::block || check == filter_check::body_limit;
  if (blocks && ctx.refused) *ctx.refused = check;
  // The counters have no slot for none, hence the guard and the minus one.
  if (!blocks && ctx.detected && check != filter_check::none)
    relaxed_add<uint64_t>(ctx.detected[static_cast<int>(check) - 1], 1);
  if (ctx.log && ctx.log_dropped) {
    const long room =
        static_cast<long>(strlen(label)) + r->host_len + r->url_len + r->attack_len + LOG_ENTRY_ROOM;
    // An entry of exactly LOG_ENTRY_MAX still fits, which is the size filter_set_attack trims to.
    if (room > LOG_ENTRY_MAX || std::atomic_ref<int>(ctx.log->fd).load(std::memory_order_relaxed) == -1)
      relaxed_add<uint64_t>(*ctx.log_dropped, 1);  // a scrape on another loop may read it
  }
  attacklog_printf(ctx.log, r, ctx.client, label, blocks ? log_action::blocked : log_action::detected,
                   ctx.request_id);
  return blocks;
}

filter_exempt filter_exempt_of(const http_request *r, bufferpool *filterpool) {
  filter_exempt e{0, 0};
  if (Config.num_filter_exceptions == 0) return e;
  std::string_view url(r->url, static_cast<size_t>(r->url_len));
  url = url.substr(0, url.find('?'));
  buffer *path = buffer_alloc(filterpool);
  // Decoding happens in place, so the buffer needs room for the undecoded path, plus one byte.
  if (path->capacity <= static_cast<int>(url.size())) buffer_grow(path, static_cast<int>(url.size()) + 1);
  memcpy(path->buf, url.data(), url.size());
  const std::string_view decoded(path->buf,
                                 static_cast<size_t>(urldecode(path->buf, static_cast<int>(url.size()))));
  // These tests run on the decoded path, so an encoded dot segment is seen too. Without them,
  // /static/../admin would gain the exemption of the prefix /static/.
  const bool plain =
      decoded.find('\\') == std::string_view::npos && decoded.find("/./") == std::string_view::npos &&
      decoded.find("/../") == std::string_view::npos && !decoded.ends_with("/.") && !decoded.ends_with("/..");
  for (int i = 0; plain && i < Config.num_filter_exceptions; i++) {
    const config_filter_exception &x = Config.filter_exceptions[i];
    if (!decoded.starts_with(std::string_view(x.prefix, static_cast<size_t>(x.prefix_len)))) continue;
    // An exception without names lifts its checks for the whole request. One with names only sets
    // bit i, to be resolved per field later, so i must stay below 64.
    if (x.num_names == 0)
      e.checks |= x.checks;
    else
      e.lines |= uint64_t{1} << i;
  }
  buffer_unref(path);
  return e;
}

bool filter_field_exempt(const filter_exempt &e, filter_check check, const char *name, int len, bool nocase) {
  if (filter_exempt_skips(e, check)) return true;
  // Each round clears the lowest set bit: for binary 1010 it visits exceptions 1 and 3.
  for (uint64_t lines = e.lines; lines; lines &= lines - 1) {
    const config_filter_exception &x = Config.filter_exceptions[__builtin_ctzll(lines)];
    if (!((x.checks >> static_cast<int>(check)) & 1)) continue;
    for (int i = 0; i < x.num_names; i++) {
      const char *want = x.names[i];
      // Lengths are compared first, so name needs no terminator and a mere prefix does not count.
      if (static_cast<int>(strlen(want)) == len &&
          (nocase ? strncasecmp(want, name, static_cast<size_t>(len))
                  : memcmp(want, name, static_cast<size_t>(len))) == 0)
        return true;
    }
  }
  return false;
}

uint8_t filter_field_checks(const filter_exempt &e, uint8_t checks, filter_check sql, filter_check xss,
                            const char *name, int len, bool nocase) {
  // With no name-bound exceptions, the answer is the same for each field and the name is not
  // needed.
  if (!e.lines) return filter_request_checks(e, checks, sql, xss);
  if ((checks & FILTER_TOKEN_SQL) && filter_field_exempt(e, sql, name, len, nocase))
    checks &= static_cast<uint8_t>(~FILTER_TOKEN_SQL);
  if ((checks & FILTER_TOKEN_XSS) && filter_field_exempt(e, xss, name, len, nocase))
    checks &= static_cast<uint8_t>(~FILTER_TOKEN_XSS);
  return checks;
}

// SQL is tried first, so text that trips both detectors is reported under sql_label. The label
// pointer is returned as given, which keeps it usable for check_of; nullptr means neither detector
// reported an attack.
const char *filter_token_refusal(std::string_view text, uint8_t checks, bool more_follows,
                                 const char *sql_label, const char *xss_label) {
  if ((checks & FILTER_TOKEN_SQL) && detect_sql(text, more_follows) == detect_result::attack)
    return sql_label;
  if ((checks & FILTER_TOKEN_XSS) && detect_html(text, more_follows) == detect_result::attack)
    return xss_label;
  return nullptr;
}

// Needs the patterns in Config to be loaded, and must finish before other threads match with them,
// since JIT compiling modifies the pattern. The partial modes are compiled as well because JIT
// code serves only the modes it was built for.
void filter_init() {
  for (config_pattern *p :
       {Config.get_sqlfilter, Config.post_sqlfilter, Config.cookie_sqlfilter, Config.xss_filter,
        Config.overflow_filter, Config.post_xssfilter, Config.cookie_xssfilter})
    if (p) pcre2_jit_compile(p, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT | PCRE2_JIT_PARTIAL_HARD);
}

bool filter_match(const config_pattern *pattern, const char *subject, int len) {
  return config_pattern_match(pattern, subject, static_cast<size_t>(len));
}
