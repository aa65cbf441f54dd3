// What every check shares: the patterns and how they match, the token
// detectors' verdict, and the attack log entry of a refusal.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <atomic>
#include <cstring>

#include "base/relaxed.h"
#include "conf/conf.h"
#include "detect/detect.h"
#include "filter/filter_internal.h"
#include "http/http.h"
#include "log/log.h"

namespace {

filter_check check_of(const char *label) {
  struct entry {
    const char *label;
    filter_check check;
  };
  static constexpr entry CHECKS[] = {
      {FILTER_LABEL_PUT, filter_check::method},           {FILTER_LABEL_OVERFLOW, filter_check::special},
      {FILTER_LABEL_GETSQL, filter_check::url_sql},       {FILTER_LABEL_XSS, filter_check::xss},
      {FILTER_LABEL_COOKIESQL, filter_check::cookie_sql}, {FILTER_LABEL_POSTSQL, filter_check::form_sql},
      {FILTER_LABEL_COOKIEXSS, filter_check::xss},        {FILTER_LABEL_POSTXSS, filter_check::xss},
      {FILTER_LABEL_HEADERSQL, filter_check::header_sql}, {FILTER_LABEL_HEADERXSS, filter_check::header_xss},
      {FILTER_LABEL_TOOLARGE, filter_check::body_limit},
  };
  // The labels are these very arrays, so their addresses tell them apart.
  for (const entry &e : CHECKS)
    if (e.label == label) return e.check;
  return filter_check::none;
}

}  // namespace

int filter_match_from(const config_pattern *pattern, const char *subject, int len, int start, uint32_t mode,
                      bool *partial) {
  int at = config_pattern_find(pattern, subject, static_cast<size_t>(len), static_cast<size_t>(start), mode,
                               partial);
  return at == CONFIG_MATCH_ERROR ? start : at;
}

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

void filter_log_refusal(http_request *r, const char *label, const filter_context &ctx) {
  if (ctx.refused) *ctx.refused = check_of(label);
  if (ctx.log && ctx.log_dropped) {
    const long room =
        static_cast<long>(strlen(label)) + r->host_len + r->url_len + r->attack_len + LOG_ENTRY_ROOM;
    if (room > LOG_ENTRY_MAX || std::atomic_ref<int>(ctx.log->fd).load(std::memory_order_relaxed) == -1)
      relaxed_add<uint64_t>(*ctx.log_dropped, 1);  // a scrape on another loop may read it
  }
  attacklog_printf(ctx.log, r, ctx.client, label, ctx.request_id);
}

const char *filter_token_refusal(std::string_view text, uint8_t checks, bool more_follows,
                                 const char *sql_label, const char *xss_label) {
  if ((checks & FILTER_TOKEN_SQL) && detect_sql(text, more_follows) == detect_result::attack)
    return sql_label;
  if ((checks & FILTER_TOKEN_XSS) && detect_html(text, more_follows) == detect_result::attack)
    return xss_label;
  return nullptr;
}

void filter_init() {
  for (config_pattern *p :
       {Config.get_sqlfilter, Config.post_sqlfilter, Config.cookie_sqlfilter, Config.xss_filter,
        Config.overflow_filter, Config.post_xssfilter, Config.cookie_xssfilter})
    if (p) pcre2_jit_compile(p, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT | PCRE2_JIT_PARTIAL_HARD);
}

bool filter_match(const config_pattern *pattern, const char *subject, int len) {
  return config_pattern_match(pattern, subject, static_cast<size_t>(len));
}
