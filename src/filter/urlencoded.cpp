// The reader of application/x-www-form-urlencoded bodies: percent escapes
// (%XX and %u00XX) and '+' decoded as urldecode decodes the whole text, an
// escape cut by the end of one span of data carried over to the next.

#include <emmintrin.h>

#include <cstring>

#include "base/buffer.h"
#include "filter/formreader.h"

namespace {

constexpr int LONGEST_ESCAPE = 6;  // %uXXXX
static_assert(sizeof filter_urlencoded::carry == LONGEST_ESCAPE);
constexpr int NEED_MORE = -1;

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

// One span of data on its way into the window, with the room formcheck_room
// last gave: the checks are asked again only once it is used up.
struct decoding {
  formpost_feed &f;
  int room;
};

// Room for at least one more byte; false when a full window had to be
// matched and was refused.
bool make_room(decoding &d) {
  if (d.room == 0) d.room = formcheck_room(d.f);
  return d.room > 0;
}

// Appends one decoded byte; false as make_room.
bool put_decoded(decoding &d, char c) {
  if (!make_room(d)) return false;
  buffer *w = d.f.fp->window;
  w->buf[w->size++] = c;
  if (w->size < w->capacity) w->buf[w->size] = 0;
  d.room--;
  return true;
}

// Appends the bytes of s up to its first '%' (at most the room there is),
// '+' read as a space; returns how many it took, or -1 when make_room fails.
// Most of a form body is such runs: one pass over them, no call per byte.
int put_plain_run(decoding &d, const char *s, int n) {
  if (!make_room(d)) return -1;
  buffer *w = d.f.fp->window;
  char *out = w->buf + w->size;
  const int max = n < d.room ? n : d.room;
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
  d.room -= i;
  return i;
}

bool put_escape_result(decoding &d, int out) { return out < 0 || put_decoded(d, static_cast<char>(out)); }

// URL-decodes body bytes into the window exactly as urldecode would decode
// the whole body, carrying an escape cut by the end of one span of data
// over to the next. False when a window was refused.
bool decode_into_window(formpost_feed &f, const char *s, int n, bool final) {
  filter_urlencoded *u = &f.fp->urlencoded;
  decoding d{f, 0};
  int i = 0;
  if (u->carry_len > 0) {
    char joined[2 * LONGEST_ESCAPE];
    int extra = n < LONGEST_ESCAPE ? n : LONGEST_ESCAPE;
    int carried = u->carry_len;
    memcpy(joined, u->carry, carried);
    memcpy(joined + carried, s, extra);
    int joined_len = carried + extra;
    // When the data is longer than `extra`, no escape that starts in the
    // carry can reach past `joined`, so nothing is missing from view.
    bool joined_final = final || extra < n;
    u->carry_len = 0;
    int p = 0;
    while (p < carried) {
      int out = joined[p] == '+' ? ' ' : static_cast<unsigned char>(joined[p]);
      int used = 1;
      if (joined[p] == '%') {
        used = decode_escape(joined + p, joined_len - p, joined_final, &out);
        if (used == NEED_MORE) {
          u->carry_len = static_cast<uint8_t>(joined_len - p);
          memcpy(u->carry, joined + p, u->carry_len);
          return true;
        }
      }
      if (!put_escape_result(d, out)) return false;
      p += used;
    }
    i = p - carried;
  }
  while (i < n) {
    if (s[i] != '%') {
      const int took = put_plain_run(d, s + i, n - i);
      if (took < 0) return false;
      i += took;
      continue;
    }
    int out;
    int used = decode_escape(s + i, n - i, final, &out);
    if (used == NEED_MORE) {
      u->carry_len = static_cast<uint8_t>(n - i);
      memcpy(u->carry, s + i, n - i);
      return true;
    }
    if (!put_escape_result(d, out)) return false;
    i += used;
  }
  return true;
}

// The name or value in progress has ended: its last escape decodes as at
// the end of the text, and the whole text goes to the checks.
bool end_field(formpost_feed &f, bool name) {
  filter_urlencoded &u = f.fp->urlencoded;
  if (u.carry_len > 0 && !decode_into_window(f, "", 0, true)) return false;
  if (!(name ? tokenfields_name_end(f) : tokenfields_field_end(f))) return false;
  if (!name) tokenfields_field_done(f.fp);
  u.in_value = 0;
  return true;
}

// The patterns read a separator as text of the one body; around it the
// pattern window learns where the name or value in progress ends and the
// next begins. Neither '&' nor '=' is ever part of an escape, so with no
// escape held back the window ends exactly where the raw text has reached:
// a name is read only when that holds at both its ends, and a value's bytes
// still held back at its '&' (a cut escape) are matched as outside it.
bool put_separator(formpost_feed &f, char c) {
  const filter_urlencoded &u = f.fp->urlencoded;
  const bool name = c == '=';
  if (name && u.carry_len == 0) patternwindow_name_end(f);
  if (!name) {
    patternwindow_value_end(f);
    tokenfields_field_done(f.fp);
  }
  if (!decode_into_window(f, &c, 1, false)) return false;
  if (name) return patternwindow_value_start(f);
  if (u.carry_len == 0)
    patternwindow_name_start(f);
  else
    f.fp->name_at = -1;
  return true;
}

}  // namespace

// For the patterns the body is one text. The raw bytes are split at '&' into
// fields and at a field's first '=' into name and value: for the tokens each
// URL-decoded into the window as a text of its own, for the patterns (only
// when exceptions name fields) to mark where each lies in the one text.
bool urlencoded_take(formpost_feed &f, const char *s, int n) {
  const bool patterns = f.fp->checks == filter_formchecks::patterns;
  if (patterns && !f.fp->exempt.lines) return decode_into_window(f, s, n, false);
  filter_urlencoded &u = f.fp->urlencoded;
  int i = 0;
  while (i < n) {
    int d = i;
    while (d < n && s[d] != '&' && (u.in_value || s[d] != '=')) d++;
    if (d > i && !decode_into_window(f, s + i, d - i, false)) return false;
    if (d == n) break;
    // For the tokens the name is a text of its own, read whole before the
    // value starts.
    const bool name = s[d] == '=';
    if (!(patterns ? put_separator(f, s[d]) : end_field(f, name))) return false;
    u.in_value = name;
    i = d + 1;
  }
  return true;
}

bool urlencoded_end(formpost_feed &f) {
  if (f.fp->checks == filter_formchecks::tokens) return end_field(f, false);
  return f.fp->urlencoded.carry_len == 0 || decode_into_window(f, "", 0, true);
}
