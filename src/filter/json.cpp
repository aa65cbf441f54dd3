// The reader of application/json and the +json types: a resumable parser of
// a JSON text (RFC 8259) that hands every object key and every string value,
// unescaped, to the checks. Numbers, true, false and null are validated as
// tokens and not examined.
//
// What the checks read:
//   - patterns: the body as one text in the shape the form patterns were
//     written for: a key is written followed by '=', a value that is not an
//     object or array followed by '&' (a string as its decoded text, any
//     other as nothing). {"a":"x","n":1,"l":["y",2]} reads
//     "a=x&n=&l=y&&". A key is a field's name, its string value the value.
//   - tokens: each key and each string value is one field.
// Escapes decode as JSON defines them, \uXXXX (surrogate pairs joined) to
// UTF-8; raw bytes of a string are written as they are (not checked as
// UTF-8).
//
// Malformed, refused as such: anything the grammar does not accept (a bad
// or lone-surrogate escape, a control byte in a string, nesting deeper than
// JSON_DEPTH_MAX, bytes other than whitespace after the text), and a body
// that ends before its text does, whitespace alone included. A body with no
// data at all passes, as a Content-Length: 0 body (never examined) does. A
// body cut by the examined limit is judged by what was read: the rest was
// not examined, so an unfinished text there is not malformed. A body of
// exactly the examined limit counts as cut.

#include <emmintrin.h>

#include "base/buffer.h"
#include "filter/formreader.h"

namespace {

constexpr int JSON_DEPTH_MAX = 64;
static_assert(JSON_DEPTH_MAX <= 8 * sizeof filter_json::stack);

// filter_json.state; all zero is the start of the text.
enum : uint8_t {
  JSON_VALUE,         // a value must come: the text's start, after ':' or an array's ','
  JSON_ARRAY_FIRST,   // after '[': a value or ']'
  JSON_OBJECT_FIRST,  // after '{': a key or '}'
  JSON_KEY,           // after an object's ',': a key
  JSON_COLON,         // after a key
  JSON_AFTER_VALUE,   // ',' or the close of the container; at the top, only whitespace
  JSON_STRING,
  JSON_ESCAPE,         // after a backslash
  JSON_HEX,            // in the digits of \u
  JSON_LOW_BACKSLASH,  // after a high surrogate: its low half's backslash
  JSON_LOW_U,          // and its 'u'
  JSON_LITERAL,        // in true, false or null
  JSON_MINUS,          // a number: after its '-'
  JSON_ZERO,           // its integer part is 0
  JSON_INT,            // in its integer digits
  JSON_POINT,          // after its '.'
  JSON_FRACTION,       // in its fraction digits
  JSON_EXP_MARK,       // after its 'e'
  JSON_EXP_SIGN,       // after the exponent's sign
  JSON_EXPONENT,       // in the exponent's digits
};

constexpr const char *LITERALS[] = {"true", "false", "null"};
constexpr int HEX_DIGITS = 4;
constexpr unsigned HIGH_FIRST = 0xD800, LOW_FIRST = 0xDC00, LOW_LAST = 0xDFFF;
constexpr unsigned SUPPLEMENTARY_FIRST = 0x10000;
constexpr int SURROGATE_BITS = 10;
constexpr unsigned char LAST_CONTROL = 0x1F;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// A number may end here: the byte after it decides, so the end of the text can too.
bool number_complete(uint8_t state) {
  return state == JSON_ZERO || state == JSON_INT || state == JSON_FRACTION || state == JSON_EXPONENT;
}

int hexvalue(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool malformed(formpost_feed &f) {
  f.malformed = true;
  return false;
}

// One span of data on its way into the window, with the room formcheck_room
// last gave: the checks are asked again only once it is used up.
struct writer {
  formpost_feed &f;
  int room;
};

// False when a full window was matched and refused.
bool put(writer &w, char c) {
  if (w.room == 0 && (w.room = formcheck_room(w.f)) < 0) return false;
  buffer *b = w.f.fp->window;
  b->buf[b->size++] = c;
  if (b->size < b->capacity) b->buf[b->size] = 0;
  w.room--;
  return true;
}

// Copies the bytes of a string up to its next quote, backslash or control
// byte (at most the room there is); returns how many, or -1 as put. Most of
// a string is such a run: sixteen bytes at a time, no call per byte.
int put_run(writer &w, const char *s, int n) {
  if (w.room == 0 && (w.room = formcheck_room(w.f)) < 0) return -1;
  buffer *b = w.f.fp->window;
  char *out = b->buf + b->size;
  const int max = n < w.room ? n : w.room;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(static_cast<char>(LAST_CONTROL));
  int i = 0;
  for (; i + 16 <= max; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    if (_mm_movemask_epi8(stop) != 0) break;
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
  }
  for (; i < max; i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c <= LAST_CONTROL) break;
    out[i] = static_cast<char>(c);
  }
  b->size += i;
  if (b->size < b->capacity) b->buf[b->size] = 0;
  w.room -= i;
  return i;
}

bool put_utf8(writer &w, unsigned cp) {
  if (cp < 0x80) return put(w, static_cast<char>(cp));
  if (cp < 0x800)
    return put(w, static_cast<char>(0xC0 | cp >> 6)) && put(w, static_cast<char>(0x80 | (cp & 0x3F)));
  if (cp < SUPPLEMENTARY_FIRST)
    return put(w, static_cast<char>(0xE0 | cp >> 12)) && put(w, static_cast<char>(0x80 | (cp >> 6 & 0x3F))) &&
           put(w, static_cast<char>(0x80 | (cp & 0x3F)));
  return put(w, static_cast<char>(0xF0 | cp >> 18)) && put(w, static_cast<char>(0x80 | (cp >> 12 & 0x3F))) &&
         put(w, static_cast<char>(0x80 | (cp >> 6 & 0x3F))) && put(w, static_cast<char>(0x80 | (cp & 0x3F)));
}

// The four digits of a \u escape are in: a code point, or a surrogate that
// must pair.
bool end_hex(writer &w, filter_json &j) {
  const unsigned code = j.code;
  j.state = JSON_STRING;
  if (j.high) {
    if (code < LOW_FIRST || code > LOW_LAST) return malformed(w.f);
    const unsigned cp = SUPPLEMENTARY_FIRST + ((j.high - HIGH_FIRST) << SURROGATE_BITS) + (code - LOW_FIRST);
    j.high = 0;
    return put_utf8(w, cp);
  }
  if (code >= LOW_FIRST && code <= LOW_LAST) return malformed(w.f);
  if (code < HIGH_FIRST || code > LOW_LAST) return put_utf8(w, code);
  j.high = static_cast<uint16_t>(code);
  j.state = JSON_LOW_BACKSLASH;
  return true;
}

// The byte after a backslash.
bool escape(writer &w, filter_json &j, unsigned char c) {
  char out;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      out = static_cast<char>(c);
      break;
    case 'b':
      out = '\b';
      break;
    case 'f':
      out = '\f';
      break;
    case 'n':
      out = '\n';
      break;
    case 'r':
      out = '\r';
      break;
    case 't':
      out = '\t';
      break;
    case 'u':
      j.state = JSON_HEX;
      j.pos = 0;
      j.code = 0;
      return true;
    default:
      return malformed(w.f);
  }
  j.state = JSON_STRING;
  return put(w, out);
}

// A value other than an object or array has ended.
bool end_scalar(writer &w, filter_json &j) {
  j.state = JSON_AFTER_VALUE;
  tokenfields_field_done(w.f.fp);
  return w.f.fp->checks == filter_formchecks::tokens || put(w, '&');
}

// A string's closing quote: a key or a value is complete.
bool end_string(writer &w, filter_json &j) {
  if (w.f.fp->checks == filter_formchecks::tokens) {
    j.state = j.in_key ? JSON_COLON : JSON_AFTER_VALUE;
    w.room = 0;  // the field's end empties the window
    if (j.in_key) return tokenfields_name_end(w.f);
    if (!tokenfields_field_end(w.f)) return false;
    tokenfields_field_done(w.f.fp);
    return true;
  }
  if (!j.in_key) {
    patternwindow_value_end(w.f);
    return end_scalar(w, j);
  }
  patternwindow_name_end(w.f);
  j.state = JSON_COLON;
  return put(w, '=');
}

bool open_container(writer &w, filter_json &j, bool object) {
  if (j.depth == JSON_DEPTH_MAX) return malformed(w.f);
  const uint64_t bit = uint64_t{1} << j.depth;
  j.stack = object ? j.stack | bit : j.stack & ~bit;
  j.depth++;
  // A key's exceptions cover its string value, not what a container holds.
  tokenfields_field_done(w.f.fp);
  j.state = object ? JSON_OBJECT_FIRST : JSON_ARRAY_FIRST;
  return true;
}

bool in_object(const filter_json &j) { return (j.stack >> (j.depth - 1) & 1) != 0; }

// '}' or ']': it must close the container open.
bool close_container(writer &w, filter_json &j, bool object) {
  if (j.depth == 0 || in_object(j) != object) return malformed(w.f);
  j.depth--;
  j.state = JSON_AFTER_VALUE;
  return true;
}

bool start_string(writer &w, filter_json &j, bool key) {
  j.state = JSON_STRING;
  j.in_key = key;
  if (w.f.fp->checks == filter_formchecks::tokens || !w.f.fp->exempt.lines) return true;
  if (!key) return patternwindow_value_start(w.f);
  patternwindow_name_start(w.f);
  return true;
}

// The first byte of a value.
bool start_value(writer &w, filter_json &j, unsigned char c) {
  switch (c) {
    case '"':
      return start_string(w, j, false);
    case '{':
      return open_container(w, j, true);
    case '[':
      return open_container(w, j, false);
    case '-':
      j.state = JSON_MINUS;
      return true;
    case '0':
      j.state = JSON_ZERO;
      return true;
    default:
      break;
  }
  if (is_digit(c)) {
    j.state = JSON_INT;
    return true;
  }
  for (uint8_t i = 0; i < sizeof LITERALS / sizeof LITERALS[0]; i++) {
    if (c != static_cast<unsigned char>(LITERALS[i][0])) continue;
    j.state = JSON_LITERAL;
    j.literal = i;
    j.pos = 1;
    return true;
  }
  return malformed(w.f);
}

// One byte outside the runs of a string's plain bytes. *again: the byte
// ended a number and must be read again in the state after it.
bool step(writer &w, filter_json &j, unsigned char c, bool *again) {
  switch (j.state) {
    case JSON_VALUE:
      return is_space(c) || start_value(w, j, c);
    case JSON_ARRAY_FIRST:
      if (c == ']') return close_container(w, j, false);
      return is_space(c) || start_value(w, j, c);
    case JSON_OBJECT_FIRST:
      if (c == '}') return close_container(w, j, true);
      [[fallthrough]];
    case JSON_KEY:
      if (c == '"') return start_string(w, j, true);
      return is_space(c) || malformed(w.f);
    case JSON_COLON:
      if (c == ':') {
        j.state = JSON_VALUE;
        return true;
      }
      return is_space(c) || malformed(w.f);
    case JSON_AFTER_VALUE:
      if (is_space(c)) return true;
      if (j.depth > 0 && c == ',') {
        j.state = in_object(j) ? JSON_KEY : JSON_VALUE;
        return true;
      }
      if (c == '}' || c == ']') return close_container(w, j, c == '}');
      return malformed(w.f);
    case JSON_STRING:
      if (c == '"') return end_string(w, j);
      if (c == '\\') {
        j.state = JSON_ESCAPE;
        return true;
      }
      return malformed(w.f);  // a control byte: the runs take every other
    case JSON_ESCAPE:
      return escape(w, j, c);
    case JSON_HEX: {
      const int v = hexvalue(c);
      if (v < 0) return malformed(w.f);
      j.code = static_cast<uint16_t>(j.code << 4 | v);
      return ++j.pos < HEX_DIGITS || end_hex(w, j);
    }
    case JSON_LOW_BACKSLASH:
      if (c != '\\') return malformed(w.f);
      j.state = JSON_LOW_U;
      return true;
    case JSON_LOW_U:
      if (c != 'u') return malformed(w.f);
      j.state = JSON_HEX;
      j.pos = 0;
      j.code = 0;
      return true;
    case JSON_LITERAL: {
      const char *word = LITERALS[j.literal];
      if (c != static_cast<unsigned char>(word[j.pos])) return malformed(w.f);
      return word[++j.pos] != 0 || end_scalar(w, j);
    }
    case JSON_MINUS:
      if (!is_digit(c)) return malformed(w.f);
      j.state = c == '0' ? JSON_ZERO : JSON_INT;
      return true;
    case JSON_POINT:
    case JSON_EXP_SIGN:
      if (!is_digit(c)) return malformed(w.f);
      j.state = j.state == JSON_POINT ? JSON_FRACTION : JSON_EXPONENT;
      return true;
    case JSON_EXP_MARK:
      if (c == '+' || c == '-') {
        j.state = JSON_EXP_SIGN;
        return true;
      }
      if (!is_digit(c)) return malformed(w.f);
      j.state = JSON_EXPONENT;
      return true;
    default:
      break;
  }
  // In the digits of a number.
  if (is_digit(c) && j.state != JSON_ZERO) return true;
  if (c == '.' && (j.state == JSON_ZERO || j.state == JSON_INT)) {
    j.state = JSON_POINT;
    return true;
  }
  if ((c == 'e' || c == 'E') && j.state != JSON_EXPONENT) {
    j.state = JSON_EXP_MARK;
    return true;
  }
  *again = true;
  return end_scalar(w, j);
}

}  // namespace

bool json_take(formpost_feed &f, const char *s, int n) {
  filter_json &j = f.fp->json;
  writer w{f, 0};
  int i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (j.state == JSON_STRING && c != '"' && c != '\\' && c > LAST_CONTROL) {
      const int took = put_run(w, s + i, n - i);
      if (took < 0) return false;
      i += took;
      continue;
    }
    bool again = false;
    if (!step(w, j, c, &again)) return false;
    if (!again) i++;
  }
  return true;
}

bool json_end(formpost_feed &f) {
  const filter_json &j = f.fp->json;
  if (f.fp->examined == 0) return true;
  if (formcheck_at_limit(f.fp)) {
    // Cut, not broken: a string in progress goes to the checks as it is; an
    // escape cut with it is dropped.
    const bool in_string = j.state >= JSON_STRING && j.state <= JSON_LOW_U;
    return !in_string || f.fp->checks == filter_formchecks::patterns || tokenfields_field_end(f);
  }
  if (j.depth == 0 && (j.state == JSON_AFTER_VALUE || number_complete(j.state))) return true;
  return malformed(f);
}
