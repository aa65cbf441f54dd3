// The form check's entry points: a body's data goes to the reader of its
// content type, which decodes it into the window of the checks (the pattern
// window or the token fields); a refusal of either is logged here.

#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter_internal.h"
#include "filter/formreader.h"
#include "http/http.h"

namespace {

// filter_formpost.state
constexpr uint8_t FORMPOST_NEW = 0;  // the first call decides
constexpr uint8_t FORMPOST_EXAMINING = 1;
constexpr uint8_t FORMPOST_OFF = 2;  // nothing (more) to examine
constexpr uint8_t FORMPOST_REFUSED = 3;

filter_formreader reader_of(http_body_type type) {
  switch (type) {
    case http_body_type::urlencoded:
      return filter_formreader::urlencoded;
    case http_body_type::json:
      return filter_formreader::json;
    case http_body_type::multipart:
      return filter_formreader::multipart;
    case http_body_type::other:
      break;
  }
  return filter_formreader::none;
}

// The reader and the checks are taken once, so that the whole body is
// examined the same way.
void start_formpost(filter_formpost *fp, const http_request *r, const filter_context &ctx) {
  fp->reader = reader_of(r->body_type);
  if (r->form_post) fp->exempt = filter_exempt_of(r, ctx.filterpool);
  fp->checks =
      Config.detection == config_detection::tokens ? filter_formchecks::tokens : filter_formchecks::patterns;
  const bool any = fp->checks == filter_formchecks::tokens ? tokenfields_start(fp) : patternwindow_start(fp);
  fp->state =
      any && r->form_post && fp->reader != filter_formreader::none && (r->chunked || r->content_length > 0)
          ? FORMPOST_EXAMINING
          : FORMPOST_OFF;
}

bool take(formpost_feed &f, const char *data, int len) {
  switch (f.fp->reader) {
    case filter_formreader::urlencoded:
      return urlencoded_take(f, data, len);
    case filter_formreader::json:
      return json_take(f, data, len);
    case filter_formreader::multipart:
      return multipart_take(f, data, len);
    case filter_formreader::none:
      break;
  }
  return true;
}

// The body is over for the check: the reader decodes what it held back, the
// checks judge the whole text, and the window goes back to the pool.
bool finish(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  bool passed = true;
  switch (fp->reader) {
    case filter_formreader::urlencoded:
      passed = urlencoded_end(f);
      break;
    case filter_formreader::json:
      passed = json_end(f);
      break;
    case filter_formreader::multipart:
      passed = multipart_end(f);
      break;
    case filter_formreader::none:
      break;
  }
  // The token fields have judged every field as it ended.
  if (passed && fp->checks == filter_formchecks::patterns) passed = patternwindow_body_end(f);
  if (!passed) return false;
  buffer_unref(fp->window);
  fp->window = nullptr;
  fp->state = FORMPOST_OFF;
  return true;
}

// Logs the refusal f carries with the window as its text; the window stays
// until filter_formpost_reset, for r->attack points into it. A body its
// reader could not read is refused as malformed, without an entry; but what
// the reader had decoded is judged first as complete text, so that a stray
// byte behind an attack does not keep the attack out of the log.
filter_result refuse(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  const bool attack =
      !f.malformed || (fp->window && !(fp->checks == filter_formchecks::tokens ? tokenfields_field_end(f)
                                                                               : patternwindow_body_end(f)));
  fp->state = FORMPOST_REFUSED;
  if (attack) {
    filter_set_attack(f.r, f.label, fp->window->buf, fp->window->size, f.at);
    if (filter_log_refusal(f.r, f.label, f.ctx)) return filter_result::attack;
    // Detected only: the rest of the body goes on unexamined, unless the
    // reader could not read it.
    f.r->attack = nullptr;
    f.r->attack_len = 0;
    buffer_unref(fp->window);
    fp->window = nullptr;
    if (!f.malformed) {
      fp->state = FORMPOST_OFF;
      return filter_result::pass;
    }
  }
  if (f.ctx.refused) *f.ctx.refused = filter_check::malformed;
  return filter_result::attack;
}

// Data past the limit: logged with the data bytes seen so far as its text.
filter_result refuse_too_large(filter_formpost *fp, http_request *r, int len, const filter_context &ctx) {
  fp->state = FORMPOST_REFUSED;
  char seen[FILTER_NUMBER_TEXT];
  const int n = std::snprintf(seen, sizeof seen, "%lld", static_cast<long long>(fp->examined) + len);
  r->attack = seen;
  r->attack_len = n;
  filter_log_refusal(r, FILTER_LABEL_TOOLARGE, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
  return filter_result::attack;
}

}  // namespace

buffer *formcheck_window(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (!fp->window) {
    fp->window = buffer_alloc(f.ctx.filterpool);
    // With a known length one growth serves the whole body.
    int want = f.r->content_length < FILTER_WINDOW ? f.r->content_length : FILTER_WINDOW;
    if (!f.r->chunked && want > fp->window->capacity) buffer_grow(fp->window, want);
  }
  buffer *w = fp->window;
  if (w->size == w->capacity && w->capacity < FILTER_WINDOW) {
    int grown = w->capacity * 2 < FILTER_WINDOW ? w->capacity * 2 : FILTER_WINDOW;
    buffer_grow(w, grown);
  }
  return w;
}

bool formcheck_at_limit(const filter_formpost *fp) { return fp->examined >= Config.body_inspect_limit; }

int formcheck_room(formpost_feed &f) {
  return f.fp->checks == filter_formchecks::tokens ? tokenfields_room(f) : patternwindow_room(f);
}

filter_result filter_formpost_add(filter_formpost *fp, http_request *r, const char *data, int len,
                                  const filter_context &ctx) {
  if (fp->state == FORMPOST_NEW) start_formpost(fp, r, ctx);
  if (fp->state == FORMPOST_REFUSED) return filter_result::attack;
  if (fp->state != FORMPOST_EXAMINING || len <= 0) return filter_result::pass;
  formpost_feed f{fp, r, ctx, 0, nullptr, false};
  const int room = Config.body_inspect_limit - fp->examined;
  if (len > room && Config.body_over_limit == config_over_limit::refuse) return refuse_too_large(fp, r, len, ctx);
  // Otherwise reaching the examined limit ends the body for the check; when
  // over-limit bodies are refused, data after the limit still must come.
  const bool limit = len >= room && Config.body_over_limit == config_over_limit::pass;
  if (limit) len = room;
  fp->examined += len;
  if (!take(f, data, len) || (limit && !finish(f))) return refuse(f);
  return filter_result::pass;
}

filter_result filter_formpost_piece_end(filter_formpost *fp, http_request *r, bool body_end,
                                        const filter_context &ctx) {
  if (fp->state == FORMPOST_NEW) start_formpost(fp, r, ctx);
  if (fp->state == FORMPOST_REFUSED) return filter_result::attack;
  if (fp->state != FORMPOST_EXAMINING) return filter_result::pass;
  formpost_feed f{fp, r, ctx, 0, nullptr, false};
  bool passed;
  if (body_end)
    passed = finish(f);
  else
    passed = fp->checks == filter_formchecks::tokens ? tokenfields_piece_end(f) : patternwindow_piece_end(f);
  return passed ? filter_result::pass : refuse(f);
}

void filter_formpost_reset(filter_formpost *fp) {
  buffer_unref(fp->window);
  memset(static_cast<void *>(fp), 0, sizeof *fp);
}
