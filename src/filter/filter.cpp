#include "filter/filter.h"

#include <emmintrin.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "base/assert.h"
#include "base/relaxed.h"
#include "base/buffer.h"
#include "conf/conf.h"
#include "detect/detect.h"
#include "http/http.h"
#include "log/log.h"

namespace {

// filter_formpost.state
constexpr uint8_t FORMPOST_NEW = 0;  // the first call decides
constexpr uint8_t FORMPOST_EXAMINING = 1;
constexpr uint8_t FORMPOST_OFF = 2;  // nothing (more) to examine
constexpr uint8_t FORMPOST_REFUSED = 3;

// filter_formpost.token_checks, and the checks of one URL or Cookie piece
constexpr uint8_t TOKEN_SQL = 1;
constexpr uint8_t TOKEN_XSS = 2;

constexpr std::string_view PUT_METHOD = "PUT";  // compared as a prefix, any case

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

constexpr int LONGEST_ESCAPE = 6;  // %uXXXX
constexpr int NEED_MORE = -1;

// The patterns of the form check, in the order they decide: the index is
// that of filter_formpost.scans.
struct form_pattern {
  uint8_t config::*enabled;
  config_pattern *config::*pattern;
  const char *label;
};
constexpr form_pattern FORM_PATTERNS[FILTER_FORM_PATTERNS] = {
    {&config::enable_sec_postsql, &config::post_sqlfilter, FILTER_LABEL_POSTSQL},
    {&config::enable_sec_postxss, &config::post_xssfilter, FILTER_LABEL_POSTXSS},
};

bool starts_nocase(const char *s, int len, std::string_view prefix) {
  if (len < static_cast<int>(prefix.size())) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Offset where the first match at or after `start` begins, or -1. Matching
// that fails for another reason than "no match" (resource limits) is taken
// as a match at `start`: what exhausts the matcher must not pass. With a
// partial `mode`, *partial tells that the match found is one the end of the
// subject cut short; the offset is where it begins.
int match_from(const pcre2_code *pattern, const char *subject, int len, int start, uint32_t mode = 0,
               bool *partial = nullptr) {
  int at = config_pattern_find(pattern, subject, static_cast<size_t>(len), static_cast<size_t>(start), mode,
                               partial);
  return at == CONFIG_MATCH_ERROR ? start : at;
}

// A pooled copy of the text, URL-decoded in place.
buffer *decoded_copy(bufferpool *filterpool, const char *text, int len) {
  buffer *copy = buffer_alloc(filterpool);
  if (copy->capacity <= len) buffer_grow(copy, len + 1);  // urldecode writes a NUL after
  memcpy(copy->buf, text, len);
  copy->size = urldecode(copy->buf, len);
  return copy;
}

// Points `attack` at the matched text. The log drops an entry larger than
// LOG_ENTRY_MAX, and a refused body window or long Cookie would then leave no
// trace at all; such a text is cut to what fits, starting a little before
// the match so the entry still shows what was refused.
void set_attack(http_request *r, const char *label, const char *text, int len, int at) {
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
  };
  // The labels are these very arrays, so their addresses tell them apart.
  for (const entry &e : CHECKS)
    if (e.label == label) return e.check;
  return filter_check::none;
}

// The attack log entry of a refusal, and what the metrics learn of it. An
// entry is dropped by the writer when its texts are over LOG_ENTRY_MAX or
// the log could not be reopened; the same test counts it here.
void log_refusal(http_request *r, const char *label, const filter_context &ctx) {
  if (ctx.refused) *ctx.refused = check_of(label);
  if (ctx.log && ctx.log_dropped) {
    const long room =
        static_cast<long>(strlen(label)) + r->host_len + r->url_len + r->attack_len + LOG_ENTRY_ROOM;
    if (room > LOG_ENTRY_MAX || std::atomic_ref<int>(ctx.log->fd).load(std::memory_order_relaxed) == -1)
      relaxed_add<uint64_t>(*ctx.log_dropped, 1);  // a scrape on another loop may read it
  }
  attacklog_printf(ctx.log, r, ctx.client, label);
}

// Logs the refusal with the decoded copy as the attack text, then gives the
// copy back; `attack` must not point at released storage afterwards.
void refuse_with_copy(http_request *r, buffer *copy, const char *label, const filter_context &ctx,
                      int at = 0) {
  set_attack(r, label, copy->buf, copy->size, at);
  log_refusal(r, label, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
  buffer_unref(copy);
}

// Logs a head refusal with the given attack text, then clears it.
void log_head_attack(http_request *r, const char *label, const char *text, int len,
                     const filter_context &ctx) {
  r->attack = text;
  r->attack_len = len;
  log_refusal(r, label, ctx);
  r->attack = nullptr;
  r->attack_len = 0;
}

int hexvalue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One step of urldecode at a '%' with `avail` bytes from it (the '%'
// included). Sets *out to the byte to write, or -1 when the '%' is dropped;
// returns the bytes consumed, or NEED_MORE when the outcome depends on bytes
// not here yet (only when not `final`).
int decode_escape(const char *s, int avail, bool final, int *out) {
  int after = avail - 1;
  if (after >= 1 && (s[1] == 'u' || s[1] == 'U')) {
    if (after < 5) {
      if (!final) return NEED_MORE;
      *out = '%';
      return 1;
    }
    int hi = hexvalue(static_cast<unsigned char>(s[4]));
    int lo = hexvalue(static_cast<unsigned char>(s[5]));
    if (s[2] == '0' && s[3] == '0' && hi >= 0 && lo >= 0) {
      *out = hi * 16 + lo;
      return LONGEST_ESCAPE;
    }
    *out = '%';
    return 1;
  }
  if (after < 2) {
    if (!final) return NEED_MORE;
    *out = '%';
    return 1;
  }
  int hi = hexvalue(static_cast<unsigned char>(s[1]));
  int lo = hexvalue(static_cast<unsigned char>(s[2]));
  if (hi >= 0 && lo >= 0) {
    *out = hi * 16 + lo;
    return 3;
  }
  *out = -1;
  return 1;
}

// Everything one call needs besides the record.
struct formpost_feed {
  filter_formpost *fp;
  http_request *r;
  const filter_context &ctx;
  int at;             // where the last window match begins
  const char *label;  // that of the pattern that refuses
};

void refuse_window(formpost_feed &f) {
  set_attack(f.r, f.label, f.fp->window->buf, f.fp->window->size, f.at);
  log_refusal(f.r, f.label, f.ctx);
  f.fp->state = FORMPOST_REFUSED;
}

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

// Matches the window against one pattern from its `pending` on; true on a
// complete match. Otherwise `pending` moves to the earliest match still in
// progress, or past the window's end when none is: the partial modes have
// tried every start before it against whatever may follow, so the next
// match (at the next piece's end, say) only looks at new text and the match
// still pending.
bool scan_matches(formpost_feed &f, filter_formpost_scan &s, uint32_t mode) {
  buffer *w = f.fp->window;
  bool partial;
  int at = match_from(s.pattern, w->buf, w->size, scan_from(f.fp, s), mode, &partial);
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
    if (scan_matches(f, s, mode)) {
      f.label = FORM_PATTERNS[i].label;
      return true;
    }
  }
  return false;
}

// Makes room in a full window for more text. It keeps the text from the
// earliest match in progress of any pattern (with lookbehind context before
// it), and grows while that fills more than half of it. False when refused.
bool slide_window(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  buffer *w = fp->window;
  if (window_matches(f, MORE_FOLLOWS, true)) {
    refuse_window(f);
    return false;
  }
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
    refuse_window(f);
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
  }
  int capacity = w->capacity;
  while (keep > capacity / 2 && capacity < FILTER_WINDOW_MAX) capacity *= 2;
  if (capacity > w->capacity) buffer_grow(w, capacity);
  w->buf[w->size] = 0;
  return true;
}

bool slide_token_window(formpost_feed &f);

// Makes room in the window for at least one more decoded byte: takes the
// window, grows it, or slides it (matching it first). Returns the bytes that
// may be appended before this must run again, or -1 when a full window had
// to be matched and was refused.
int window_room(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (fp->token_checks && fp->window && fp->window->size == FILTER_WINDOW && !slide_token_window(f))
    return -1;
  if (!fp->window) {
    fp->window = buffer_alloc(f.ctx.filterpool);
    // With a known length one growth serves the whole body.
    int want = f.r->content_length < FILTER_WINDOW ? f.r->content_length : FILTER_WINDOW;
    if (!f.r->chunked && want > fp->window->capacity) buffer_grow(fp->window, want);
  }
  buffer *w = fp->window;
  if (w->size == w->capacity) {
    if (w->capacity < FILTER_WINDOW) {
      int grown = w->capacity * 2 < FILTER_WINDOW ? w->capacity * 2 : FILTER_WINDOW;
      buffer_grow(w, grown);
    } else if (!slide_window(f)) {
      return -1;
    }
  }
  int room = w->capacity - w->size;
  // The token window is looked at whenever it holds FILTER_WINDOW bytes.
  if (fp->token_checks && w->size < FILTER_WINDOW && FILTER_WINDOW - w->size < room)
    room = FILTER_WINDOW - w->size;
  return room;
}

// Appends one decoded byte; false when a full window had to be matched and refused.
bool put_decoded(formpost_feed &f, char c) {
  if (window_room(f) < 0) return false;
  buffer *w = f.fp->window;
  w->buf[w->size++] = c;
  if (w->size < w->capacity) w->buf[w->size] = 0;
  return true;
}

// Appends the bytes of s up to its first '%' (at most the room there is),
// '+' read as a space; returns how many it took, or -1 as window_room.
// Most of a form body is such runs: one pass over them, no call per byte.
int put_plain_run(formpost_feed &f, const char *s, int n) {
  const int room = window_room(f);
  if (room < 0) return -1;
  buffer *w = f.fp->window;
  char *out = w->buf + w->size;
  const int max = n < room ? n : room;
  int i = 0;
  // Sixteen bytes at a time up to the first '%': '+' becomes ' ' by a blend.
  const __m128i percent = _mm_set1_epi8('%');
  const __m128i plus = _mm_set1_epi8('+');
  const __m128i space = _mm_set1_epi8(' ');
  for (; i + 16 <= max; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(v, percent)) != 0) break;
    const __m128i is_plus = _mm_cmpeq_epi8(v, plus);
    const __m128i decoded = _mm_or_si128(_mm_andnot_si128(is_plus, v), _mm_and_si128(is_plus, space));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), decoded);
  }
  for (; i < max; i++) {
    const char c = s[i];
    if (c == '%') break;
    out[i] = c == '+' ? ' ' : c;
  }
  w->size += i;
  if (w->size < w->capacity) w->buf[w->size] = 0;
  return i;
}

bool put_escape_result(formpost_feed &f, int out) {
  return out < 0 || put_decoded(f, static_cast<char>(out));
}

// URL-decodes body bytes into the window exactly as urldecode would decode
// the whole body, carrying an escape cut by the end of one span of data
// over to the next. False when a window was refused.
bool decode_into_window(formpost_feed &f, const char *s, int n, bool final) {
  filter_formpost *fp = f.fp;
  int i = 0;
  if (fp->carry_len > 0) {
    char joined[2 * LONGEST_ESCAPE];
    int extra = n < LONGEST_ESCAPE ? n : LONGEST_ESCAPE;
    int carried = fp->carry_len;
    memcpy(joined, fp->carry, carried);
    memcpy(joined + carried, s, extra);
    int joined_len = carried + extra;
    // When the data is longer than `extra`, no escape that starts in the
    // carry can reach past `joined`, so nothing is missing from view.
    bool joined_final = final || extra < n;
    fp->carry_len = 0;
    int p = 0;
    while (p < carried) {
      int out = joined[p] == '+' ? ' ' : static_cast<unsigned char>(joined[p]);
      int used = 1;
      if (joined[p] == '%') {
        used = decode_escape(joined + p, joined_len - p, joined_final, &out);
        if (used == NEED_MORE) {
          fp->carry_len = static_cast<uint8_t>(joined_len - p);
          memcpy(fp->carry, joined + p, fp->carry_len);
          return true;
        }
      }
      if (!put_escape_result(f, out)) return false;
      p += used;
    }
    i = p - carried;
  }
  while (i < n) {
    if (s[i] != '%') {
      const int took = put_plain_run(f, s + i, n - i);
      if (took < 0) return false;
      i += took;
      continue;
    }
    int out;
    int used = decode_escape(s + i, n - i, final, &out);
    if (used == NEED_MORE) {
      fp->carry_len = static_cast<uint8_t>(n - i);
      memcpy(fp->carry, s + i, n - i);
      return true;
    }
    if (!put_escape_result(f, out)) return false;
    i += used;
  }
  return true;
}

// The last match of a body (or of its examined part); afterwards nothing
// more is looked at and the window goes back to the pool.
bool finish_body(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  // An escape cut by the end of the body decodes as it would at the end of the text.
  if (fp->carry_len > 0 && !decode_into_window(f, "", 0, true)) return false;
  // Even with no new bytes: the partial matches at piece ends left open what
  // the end of the text would complete.
  if (fp->window && window_matches(f, BODY_END, false)) {
    refuse_window(f);
    return false;
  }
  buffer_unref(fp->window);
  fp->window = nullptr;
  fp->state = FORMPOST_OFF;
  return true;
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
bool piece_end_passes(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (fp->state != FORMPOST_EXAMINING || !fp->window) return true;
  const int size = fp->window->size;
  for (int i = 0; i < FILTER_FORM_PATTERNS; i++) {
    filter_formpost_scan &s = fp->scans[i];
    if (!s.pattern || s.checked == size) continue;
    int span = size - scan_from(fp, s);
    int fresh_bytes = size - s.checked;
    if (span > FILTER_RECHECK_SPAN && fresh_bytes * 8 < span) continue;
    if (scan_matches(f, s, MORE_FOLLOWS)) {
      f.label = FORM_PATTERNS[i].label;
      refuse_window(f);
      return false;
    }
  }
  return true;
}

// Body data bytes, up to the examined limit: reaching it ends the body for
// the check. False when refused.
bool take_data(formpost_feed &f, const char *s, int n) {
  filter_formpost *fp = f.fp;
  int room = FILTER_FORM_LIMIT - fp->examined;
  bool limit = n >= room;
  if (limit) n = room;
  fp->examined += n;
  if (!decode_into_window(f, s, n, limit)) return false;
  return limit ? finish_body(f) : true;
}

// The patterns are taken once, so that the whole body is matched against the same ones.
void start_formpost(filter_formpost *fp, const http_request *r) {
  if (Config.detection == config_detection::tokens) {
    fp->token_checks = static_cast<uint8_t>((Config.enable_sec_postsql ? TOKEN_SQL : 0) |
                                            (Config.enable_sec_postxss ? TOKEN_XSS : 0));
    fp->state = fp->token_checks && r->form_post && (r->chunked || r->content_length > 0) ? FORMPOST_EXAMINING
                                                                                          : FORMPOST_OFF;
    return;
  }
  bool any = false;
  for (int i = 0; i < FILTER_FORM_PATTERNS; i++) {
    const form_pattern &p = FORM_PATTERNS[i];
    fp->scans[i].pattern = Config.*p.enabled ? Config.*p.pattern : nullptr;
    any = any || fp->scans[i].pattern != nullptr;
  }
  fp->state =
      any && r->form_post && (r->chunked || r->content_length > 0) ? FORMPOST_EXAMINING : FORMPOST_OFF;
}

// ---- detection tokens

// The first detector of `checks` that refuses the text, as its label; null
// when all pass. SQL decides before XSS, as with the patterns.
const char *token_refusal(std::string_view text, uint8_t checks, bool more_follows, const char *sql_label,
                          const char *xss_label) {
  if ((checks & TOKEN_SQL) && detect_sql(text, more_follows) == detect_result::attack) return sql_label;
  if ((checks & TOKEN_XSS) && detect_html(text, more_follows) == detect_result::attack) return xss_label;
  return nullptr;
}

// Checks the window's text; on a refusal logs it and refuses the body.
bool token_window_refused(formpost_feed &f, bool more_follows) {
  buffer *w = f.fp->window;
  if (!w || w->size == 0) return false;
  f.label = token_refusal(std::string_view(w->buf, static_cast<size_t>(w->size)), f.fp->token_checks,
                          more_follows, FILTER_LABEL_POSTSQL, FILTER_LABEL_POSTXSS);
  if (!f.label) return false;
  f.at = 0;
  refuse_window(f);
  return true;
}

// A full window of one long value: checked as complete text (a cut that
// looks like an end refuses no less than the end would), then it keeps its
// last FILTER_OVERLAP bytes so that a shape across the cut is seen whole.
bool slide_token_window(formpost_feed &f) {
  if (token_window_refused(f, false)) return false;
  buffer *w = f.fp->window;
  memmove(w->buf, w->buf + w->size - FILTER_OVERLAP, FILTER_OVERLAP);
  w->size = FILTER_OVERLAP;
  f.fp->token_checked = 0;
  return true;
}

// A new field, or the value after its '=': the window starts empty.
void start_token_text(filter_formpost *fp) {
  if (fp->window) fp->window->size = 0;
  fp->carry_len = 0;
  fp->token_checked = 0;
}

// The field in progress has ended: its last escape decodes as at the end
// of the text, and the whole value is checked. False when refused.
bool end_token_field(formpost_feed &f) {
  if (f.fp->carry_len > 0 && !decode_into_window(f, "", 0, true)) return false;
  if (token_window_refused(f, false)) return false;
  start_token_text(f.fp);
  f.fp->in_value = 0;
  return true;
}

// Raw body bytes: split at '&' into fields and at a field's first '=' into
// name and value, each span URL-decoded into the window. False when refused.
bool take_token_data(formpost_feed &f, const char *s, int n) {
  filter_formpost *fp = f.fp;
  int room = FILTER_FORM_LIMIT - fp->examined;
  bool limit = n >= room;
  if (limit) n = room;
  fp->examined += n;
  int i = 0;
  while (i < n) {
    int d = i;
    while (d < n && s[d] != '&' && (fp->in_value || s[d] != '=')) d++;
    if (d > i && !decode_into_window(f, s + i, d - i, false)) return false;
    if (d == n) break;
    if (s[d] == '&') {
      if (!end_token_field(f)) return false;
    } else {
      fp->in_value = 1;
      start_token_text(fp);
    }
    i = d + 1;
  }
  if (!limit) return true;
  if (!end_token_field(f)) return false;
  buffer_unref(fp->window);
  fp->window = nullptr;
  fp->state = FORMPOST_OFF;
  return true;
}

// The end of a piece: the field in progress is checked with more to come.
// A long field is checked again only once its new text is an eighth of it,
// so a trickled body costs a bounded amount per byte; its end is always
// checked before the piece that carries it goes on.
bool token_piece_end_passes(formpost_feed &f) {
  filter_formpost *fp = f.fp;
  if (fp->state != FORMPOST_EXAMINING || !fp->window) return true;
  const int size = fp->window->size;
  if (size == fp->token_checked) return true;
  if (size > FILTER_RECHECK_SPAN && (size - fp->token_checked) * 8 < size) return true;
  fp->token_checked = size;
  return !token_window_refused(f, true);
}

bool token_finish_body(formpost_feed &f) {
  if (!end_token_field(f)) return false;
  buffer_unref(f.fp->window);
  f.fp->window = nullptr;
  f.fp->state = FORMPOST_OFF;
  return true;
}

// One piece of the URL or a Cookie, decoded into `piece` and checked.
const char *token_piece_refusal(buffer *piece, const char *raw, int len, uint8_t checks,
                                const char *sql_label, const char *xss_label) {
  if (len <= 0) return nullptr;
  if (piece->capacity <= len) buffer_grow(piece, len + 1);  // urldecode writes a NUL after
  memcpy(piece->buf, raw, len);
  piece->size = urldecode(piece->buf, len);
  return token_refusal(std::string_view(piece->buf, static_cast<size_t>(piece->size)), checks, false,
                       sql_label, xss_label);
}

// The decoded path and each decoded query value, SQL before XSS over all
// of them; the label of the refusal or null.
const char *token_url_refusal(const http_request *r, buffer *piece) {
  const uint8_t sql = Config.enable_sec_getsql ? TOKEN_SQL : 0;
  const uint8_t xss = Config.enable_sec_xss ? TOKEN_XSS : 0;
  const std::string_view url(r->url, static_cast<size_t>(r->url_len));
  const size_t q = url.find('?');
  const std::string_view path = url.substr(0, q);
  for (const uint8_t check : {sql, xss}) {
    if (!check) continue;
    if (token_piece_refusal(piece, path.data(), static_cast<int>(path.size()), check, FILTER_LABEL_GETSQL,
                            FILTER_LABEL_XSS))
      return check == TOKEN_SQL ? FILTER_LABEL_GETSQL : FILTER_LABEL_XSS;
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
        return check == TOKEN_SQL ? FILTER_LABEL_GETSQL : FILTER_LABEL_XSS;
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
  const uint8_t checks =
      (Config.enable_sec_cookiesql ? TOKEN_SQL : 0) | (Config.enable_sec_cookiexss ? TOKEN_XSS : 0);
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

void filter_init() {
  for (config_pattern *p :
       {Config.get_sqlfilter, Config.post_sqlfilter, Config.cookie_sqlfilter, Config.xss_filter,
        Config.overflow_filter, Config.post_xssfilter, Config.cookie_xssfilter})
    if (p) pcre2_jit_compile(p, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_SOFT | PCRE2_JIT_PARTIAL_HARD);
}

bool filter_match(const pcre2_code *pattern, const char *subject, int len) {
  return config_pattern_match(pattern, subject, static_cast<size_t>(len));
}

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
  r->form_post = (Config.enable_sec_postsql || Config.enable_sec_postxss) && r->form_urlencoded;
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
      int at = Config.enable_sec_cookiesql ? match_from(Config.cookie_sqlfilter, copy->buf, copy->size, 0)
                                           : CONFIG_MATCH_NONE;
      if (at < 0 && Config.enable_sec_cookiexss) {
        label = FILTER_LABEL_COOKIEXSS;
        at = match_from(Config.cookie_xssfilter, copy->buf, copy->size, 0);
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

filter_result filter_formpost_add(filter_formpost *fp, http_request *r, const char *data, int len,
                                  const filter_context &ctx) {
  if (fp->state == FORMPOST_NEW) start_formpost(fp, r);
  if (fp->state == FORMPOST_REFUSED) return filter_result::attack;
  if (fp->state != FORMPOST_EXAMINING || len <= 0) return filter_result::pass;
  formpost_feed f{fp, r, ctx, 0, nullptr};
  if (fp->token_checks) return take_token_data(f, data, len) ? filter_result::pass : filter_result::attack;
  return take_data(f, data, len) ? filter_result::pass : filter_result::attack;
}

filter_result filter_formpost_piece_end(filter_formpost *fp, http_request *r, bool body_end,
                                        const filter_context &ctx) {
  if (fp->state == FORMPOST_NEW) start_formpost(fp, r);
  if (fp->state == FORMPOST_REFUSED) return filter_result::attack;
  if (fp->state != FORMPOST_EXAMINING) return filter_result::pass;
  formpost_feed f{fp, r, ctx, 0, nullptr};
  if (fp->token_checks) {
    const bool passed = body_end ? token_finish_body(f) : token_piece_end_passes(f);
    return passed ? filter_result::pass : filter_result::attack;
  }
  const bool passed = body_end ? finish_body(f) : piece_end_passes(f);
  return passed ? filter_result::pass : filter_result::attack;
}

void filter_formpost_reset(filter_formpost *fp) {
  buffer_unref(fp->window);
  memset(static_cast<void *>(fp), 0, sizeof *fp);
}
