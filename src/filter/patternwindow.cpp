// The pattern window of the form check: the decoded body matched against
// the configured patterns as it arrives, in windows that slide with PCRE2's
// partial matching keeping every match still in progress, and grow while
// one spans most of them.

#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter_internal.h"

namespace {

// Bytes kept before a window's first match position so that \b and other
// lookbehinds see the real text before it.
constexpr int WINDOW_CONTEXT = 32;
constexpr int WINDOW_KEEP = FILTER_OVERLAP + WINDOW_CONTEXT;
static_assert(WINDOW_KEEP < FILTER_WINDOW);
// The most text a slide may keep: even the largest window must then take as
// many new bytes as a plain slide does, so the matching work per body byte
// stays bounded. A match pending over more than this is refused.
constexpr int WINDOW_KEEP_MAX = FILTER_WINDOW_MAX - (FILTER_WINDOW - WINDOW_KEEP);
static_assert(FILTER_WINDOW_MAX >= 2 * FILTER_WINDOW && WINDOW_KEEP_MAX > FILTER_WINDOW_MAX / 2);

// The patterns of the form check, in the order they decide: the index is
// that of filter_formpost.scans.
struct form_pattern {
  uint8_t config::*enabled;
  config_pattern *config::*pattern;
  const char *label;
  uint8_t bit;  // in filter_formpost.token_checks and the exempt spans
  filter_check check;  // that exceptions name
};
constexpr form_pattern FORM_PATTERNS[FILTER_FORM_PATTERNS] = {
    {&config::enable_sec_postsql, &config::post_sqlfilter, FILTER_LABEL_POSTSQL, FILTER_TOKEN_SQL,
     filter_check::form_sql},
    {&config::enable_sec_postxss, &config::post_xssfilter, FILTER_LABEL_POSTXSS, FILTER_TOKEN_XSS,
     filter_check::xss},
};

// Match modes of a window.
constexpr uint32_t BODY_END = 0;
// More text follows: a match that needed bytes past the window's end comes
// back partial, so a window boundary never invents a match and every
// complete one is real. The soft mode would let a complete match found
// later hide where an earlier, longer one is still in progress.
constexpr uint32_t MORE_FOLLOWS = PCRE2_PARTIAL_HARD;

// Where the pattern's next match starts.
int scan_from(const filter_formpost *fp, const filter_formpost_scan &s) {
  return s.pending > fp->match_start ? s.pending : fp->match_start;
}

// True when the complete match of `p` found at `at` lies wholly inside a
// value exempt from it. A value still in progress ends at the window's end,
// past which a complete match never reaches. For an ended value the pattern
// is matched again from `at` over the text up to the value's end, hard
// partial: it completes there only if the match it found never looked past
// that end, lookarounds included. Anything else, a matching error too,
// leaves the match counting.
bool match_exempt(const filter_formpost *fp, const form_pattern &p, const config_pattern *pattern, int at) {
  for (int i = 0; i < fp->num_spans; i++) {
    const filter_exempt_span &x = fp->spans[i];
    if (!(x.checks & p.bit) || at < x.start || at >= x.end) continue;
    if (x.end == FILTER_SPAN_OPEN) return true;
    bool partial;
    return config_pattern_find(pattern, fp->window->buf, static_cast<size_t>(x.end), static_cast<size_t>(at),
                               PCRE2_PARTIAL_HARD, &partial) == at &&
           !partial;
  }
  return false;
}

// Matches the window against one pattern from its `pending` on; true on a
// complete match that counts. Otherwise `pending` moves to the earliest
// match still in progress, or past the window's end when none is: the
// partial modes have tried every start before it against whatever may
// follow, so the next match (at the next piece's end, say) only looks at new
// text and the match still pending. A complete match no following text can
// change, so one an exemption ignores is passed over for good.
bool scan_matches(formpost_feed &f, const form_pattern &p, filter_formpost_scan &s, uint32_t mode) {
  buffer *w = f.fp->window;
  int from = scan_from(f.fp, s);
  bool partial = false;
  int at = -1;
  while (from <= w->size) {
    at = filter_match_from(s.pattern, w->buf, w->size, from, mode, &partial);
    if (at < 0 || partial || !f.fp->num_spans || !match_exempt(f.fp, p, s.pattern, at)) break;
    from = at + 1;
    at = -1;
  }
  s.checked = w->size;
  if (at >= 0 && !partial) {
    f.at = at;
    return true;
  }
  s.pending = at >= 0 ? at : w->size;
  return false;
}

// Matches the window against each pattern of the request in order, all of
// them or only those with bytes they have not seen; true on the first
// complete match, whose label f then carries.
bool window_matches(formpost_feed &f, uint32_t mode, bool unseen_only) {
  for (int i = 0; i < FILTER_FORM_PATTERNS; i++) {
    filter_formpost_scan &s = f.fp->scans[i];
    if (!s.pattern || (unseen_only && s.checked == f.fp->window->size)) continue;
    if (scan_matches(f, FORM_PATTERNS[i], s, mode)) {
      f.label = FORM_PATTERNS[i].label;
      return true;
    }
  }
  return false;
}

// The marks follow the text a slide keeps; a value wholly slid out is gone,
// and a name that began before the cut can no longer be read.
void slide_marks(filter_formpost *fp, int drop) {
  fp->name_at = fp->name_at >= drop ? fp->name_at - drop : -1;
  int kept = 0;
  for (int i = 0; i < fp->num_spans; i++) {
    filter_exempt_span x = fp->spans[i];
    if (x.end <= drop) continue;
    x.start = x.start > drop ? x.start - drop : 0;
    if (x.end != FILTER_SPAN_OPEN) x.end -= drop;
    fp->spans[kept++] = x;
  }
  fp->num_spans = kept;
}

// Makes room in a full window for more text. It keeps the text from the
// earliest match in progress of any pattern (with lookbehind context before
// it), and grows while that fills more than half of it. False when refused.
bool slide_window(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  buffer *w = fp->window;
  if (window_matches(f, MORE_FOLLOWS, true)) return false;
  // The last FILTER_OVERLAP bytes stay, and the next match sees them again
  // with the text that follows: a margin on top of the partial matching.
  const int margin = w->size - FILTER_OVERLAP;
  int earliest = margin;
  const char *holder = nullptr;  // the pattern whose match in progress begins there
  for (int i = 0; i < FILTER_FORM_PATTERNS; i++) {
    filter_formpost_scan &s = fp->scans[i];
    if (!s.pattern) continue;
    if (s.pending > margin) s.pending = margin;
    if (!holder || s.pending < earliest) {
      earliest = s.pending;
      holder = FORM_PATTERNS[i].label;
    }
  }
  BR_ASSERT(holder != nullptr);  // an examined body has a pattern
  int drop = earliest > WINDOW_CONTEXT ? earliest - WINDOW_CONTEXT : 0;
  int keep = w->size - drop;
  if (keep > WINDOW_KEEP_MAX) {
    f.at = earliest;
    f.label = holder;
    return false;
  }
  if (drop > 0) {
    memmove(w->buf, w->buf + drop, keep);
    w->size = keep;
    for (filter_formpost_scan &s : fp->scans) {
      if (!s.pattern) continue;
      s.pending -= drop;
      s.checked = s.checked > drop ? s.checked - drop : 0;
    }
    fp->match_start = WINDOW_CONTEXT;
    slide_marks(fp, drop);
  }
  int capacity = w->capacity;
  while (keep > capacity / 2 && capacity < FILTER_WINDOW_MAX) capacity *= 2;
  if (capacity > w->capacity) buffer_grow(w, capacity);
  w->buf[w->size] = 0;
  return true;
}

}  // namespace

// The patterns an exception without names skips are not matched at all.
bool patternwindow_start(filter_formpost *fp) {
  fp->token_checks = 0;
  for (int i = 0; i < FILTER_FORM_PATTERNS; i++) {
    const form_pattern &p = FORM_PATTERNS[i];
    const bool on = Config.*p.enabled && !filter_exempt_skips(fp->exempt, p.check);
    fp->scans[i].pattern = on ? Config.*p.pattern : nullptr;
    if (fp->scans[i].pattern) fp->token_checks |= p.bit;
  }
  fp->field_checks = fp->token_checks;
  return fp->token_checks != 0;
}

void patternwindow_name_start(formpost_feed &f) { f.fp->name_at = f.fp->window ? f.fp->window->size : 0; }

void patternwindow_name_end(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (fp->name_at < 0 || !fp->exempt.lines) return;
  const char *name = fp->window ? fp->window->buf + fp->name_at : "";
  const int len = fp->window ? fp->window->size - fp->name_at : 0;
  fp->field_checks =
      filter_field_checks(fp->exempt, fp->token_checks, filter_check::form_sql, filter_check::xss, name, len, false);
}

// Each exempt value in the window holds a span. When all are taken, the
// window is matched first, as at a piece end, and the values no match can
// reach again go: those before every pattern's next start and before the
// text a slide keeps to match again. Only when none can go does the oldest
// lose its exemption: its text is then matched as any other, which may
// refuse but never lets more through. False when the match refused.
bool patternwindow_value_start(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  const auto exempt = static_cast<uint8_t>(fp->token_checks & ~fp->field_checks);
  if (!exempt) return true;
  const int size = fp->window ? fp->window->size : 0;
  if (fp->num_spans == FILTER_EXEMPT_SPANS) {
    if (!patternwindow_piece_end(f)) return false;
    int passed = size - FILTER_OVERLAP;
    for (const filter_formpost_scan &s : fp->scans)
      if (s.pattern && scan_from(fp, s) < passed) passed = scan_from(fp, s);
    int kept = 0;
    for (int i = 0; i < fp->num_spans; i++)
      if (fp->spans[i].end > passed) fp->spans[kept++] = fp->spans[i];
    fp->num_spans = kept;
  }
  if (fp->num_spans == FILTER_EXEMPT_SPANS) {
    memmove(fp->spans, fp->spans + 1, (FILTER_EXEMPT_SPANS - 1) * sizeof fp->spans[0]);
    fp->num_spans--;
  }
  fp->spans[fp->num_spans++] = {size, FILTER_SPAN_OPEN, exempt};
  return true;
}

void patternwindow_value_end(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (fp->num_spans == 0) return;
  filter_exempt_span &last = fp->spans[fp->num_spans - 1];
  if (last.end != FILTER_SPAN_OPEN) return;
  last.end = fp->window ? fp->window->size : 0;
  if (last.end == last.start) fp->num_spans--;  // an empty value holds no match
}

// A full window at FILTER_WINDOW or beyond slides, matched first.
int patternwindow_room(formpost_feed &f) {
  buffer *w = formcheck_window(f);
  if (w->size == w->capacity && !slide_window(f)) return -1;
  return w->capacity - w->size;
}

// The end of a piece that does not end the body: what has come so far is
// decided before the piece may go on to the backend, so an attack is refused
// before the rest of the body follows it. Matching starts at the earliest
// match still in progress (else at the new bytes), so tiny pieces do not
// each rescan the window. False when refused.
//
// A long match in progress is matched again from its start at every check,
// so a body trickled a byte at a time would pay for the whole span per byte.
// While the span is long, a piece end is matched only once the new text is
// an eighth of it: the cost per byte stays bounded. Bytes in between may go
// on before they are matched, but the body never ends unexamined: the piece
// that ends it is always matched first, so no backend receives a whole body
// that carries an attack. Each pattern is held back by its own span only.
bool patternwindow_piece_end(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (!fp->window) return true;
  const int size = fp->window->size;
  for (int i = 0; i < FILTER_FORM_PATTERNS; i++) {
    filter_formpost_scan &s = fp->scans[i];
    if (!s.pattern || s.checked == size) continue;
    int span = size - scan_from(fp, s);
    int fresh_bytes = size - s.checked;
    if (span > FILTER_RECHECK_SPAN && fresh_bytes * 8 < span) continue;
    if (scan_matches(f, FORM_PATTERNS[i], s, MORE_FOLLOWS)) {
      f.label = FORM_PATTERNS[i].label;
      return false;
    }
  }
  return true;
}

// Even with no new bytes: the partial matches at piece ends left open what
// the end of the text would complete.
bool patternwindow_body_end(formpost_feed &f) { return !f.fp->window || !window_matches(f, BODY_END, false); }
