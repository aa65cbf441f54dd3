#include "http/chunked.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"

namespace {

constexpr int HEX_RADIX = 16;
constexpr int BYTE_VALUES = 256;
constexpr unsigned char DEL = 0x7F;
constexpr unsigned char OBS_TEXT_FIRST = 0x80;

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Byte classes of the framing grammar.
constexpr uint8_t TCHAR = 1;   // token character
constexpr uint8_t FIELD = 2;   // VCHAR, obs-text, SP or HTAB: a field value or quoted-pair byte
constexpr uint8_t QDTEXT = 4;  // inside a quoted string without escape

constexpr bool is_tchar(int ch) {
  if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
  for (const char *p = "!#$%&'*+-.^_`|~"; *p; p++)
    if (ch == *p) return true;
  return false;
}

struct byte_classes {
  uint8_t of[BYTE_VALUES];
};

constexpr byte_classes make_classes() {
  byte_classes t{};
  for (int ch = 0; ch < BYTE_VALUES; ch++) {
    const bool field = ch == ' ' || ch == '\t' || (ch > ' ' && ch != DEL);
    uint8_t c = 0;
    if (is_tchar(ch)) c |= TCHAR;
    if (field) c |= FIELD;
    if (field && ch != '"' && ch != '\\') c |= QDTEXT;
    t.of[ch] = c;
  }
  return t;
}

constexpr byte_classes CLASSES = make_classes();
static_assert(CLASSES.of[OBS_TEXT_FIRST] == (FIELD | QDTEXT));

bool has(char ch, uint8_t cls) { return (CLASSES.of[static_cast<unsigned char>(ch)] & cls) != 0; }
bool blank(char ch) { return ch == ' ' || ch == '\t'; }

enum class byte_outcome : uint8_t { on, body_end, bad };

// One more digit of the size; a size beyond an int would make `remaining`
// meaningless.
byte_outcome add_digit(chunkdecoder *d, int digit) {
  if (d->size > (INT_MAX - digit) / HEX_RADIX) return byte_outcome::bad;
  d->size = d->size * HEX_RADIX + digit;
  return byte_outcome::on;
}

byte_outcome go(chunkdecoder *d, chunked_state next) {
  d->state = next;
  return byte_outcome::on;
}

// Where a size line may end or go on to an extension: ';' starts the next
// one, CR ends the line; any other byte is malformed.
byte_outcome ext_or_end(chunkdecoder *d, char ch) {
  if (ch == ';') return go(d, chunked_state::ext_name_start);
  if (ch == '\r') return go(d, chunked_state::size_lf);
  return byte_outcome::bad;
}

// One byte of a size line, of the line end after data or of the trailer
// section. Every transition of the framing grammar is here.
byte_outcome line_byte(chunkdecoder *d, char ch) {
  using st = chunked_state;
  switch (d->state) {
    case st::size_start: {
      const int digit = hex_value(ch);
      if (digit < 0) return byte_outcome::bad;  // no digits: nothing else may stand for a size
      d->size = digit;
      return go(d, st::size_digits);
    }
    case st::size_digits: {
      const int digit = hex_value(ch);
      if (digit >= 0) return add_digit(d, digit);
      if (blank(ch)) return go(d, st::size_blanks);
      return ext_or_end(d, ch);
    }
    case st::size_blanks:
      if (blank(ch)) return byte_outcome::on;
      return ext_or_end(d, ch);
    case st::ext_name_start:
      if (blank(ch)) return byte_outcome::on;
      if (!has(ch, TCHAR)) return byte_outcome::bad;
      return go(d, st::ext_name);
    case st::ext_name:
      if (has(ch, TCHAR)) return byte_outcome::on;
      if (blank(ch)) return go(d, st::ext_name_end);
      if (ch == '=') return go(d, st::ext_value_start);
      return ext_or_end(d, ch);
    case st::ext_name_end:
      if (blank(ch)) return byte_outcome::on;
      if (ch == '=') return go(d, st::ext_value_start);
      return ext_or_end(d, ch);
    case st::ext_value_start:
      if (blank(ch)) return byte_outcome::on;
      if (ch == '"') return go(d, st::ext_quoted);
      if (!has(ch, TCHAR)) return byte_outcome::bad;
      return go(d, st::ext_token);
    case st::ext_token:
      if (has(ch, TCHAR)) return byte_outcome::on;
      if (blank(ch)) return go(d, st::size_blanks);
      return ext_or_end(d, ch);
    case st::ext_quoted:
      if (has(ch, QDTEXT)) return byte_outcome::on;
      if (ch == '\\') return go(d, st::ext_quoted_pair);
      if (ch == '"') return go(d, st::size_blanks);
      return byte_outcome::bad;
    case st::ext_quoted_pair:
      if (!has(ch, FIELD)) return byte_outcome::bad;
      return go(d, st::ext_quoted);
    case st::size_lf:
      if (ch != '\n') return byte_outcome::bad;
      d->remaining = d->size;
      return go(d, d->size > 0 ? st::data : st::trailer_start);
    case st::data_cr:
      if (ch != '\r') return byte_outcome::bad;  // data longer than its chunk
      return go(d, st::data_lf);
    case st::data_lf:
      if (ch != '\n') return byte_outcome::bad;
      d->size = 0;
      return go(d, st::size_start);
    case st::trailer_start:
      if (ch == '\r') return go(d, st::end_lf);
      // A leading blank would fold the line into the one before.
      if (!has(ch, TCHAR)) return byte_outcome::bad;
      return go(d, st::trailer_name);
    case st::trailer_name:
      if (has(ch, TCHAR)) return byte_outcome::on;
      if (ch != ':') return byte_outcome::bad;
      return go(d, st::trailer_value);
    case st::trailer_value:
      if (has(ch, FIELD)) return byte_outcome::on;
      if (ch != '\r') return byte_outcome::bad;
      return go(d, st::trailer_lf);
    case st::trailer_lf:
      if (ch != '\n') return byte_outcome::bad;
      return go(d, st::trailer_start);
    case st::end_lf:
      // The empty line ends the trailer section and belongs to the body;
      // otherwise its line end would be left over for the next message.
      if (ch != '\n') return byte_outcome::bad;
      return byte_outcome::body_end;
    case st::data:
    case st::done:
    case st::bad:
      break;
  }
  BR_ASSERT_TEXT(false, "chunked decoder state");
  return byte_outcome::bad;
}

chunked_step fail(chunkdecoder *d, int at) {
  d->state = chunked_state::bad;
  d->size = -1;
  return {chunked_result::malformed, at};
}

}  // namespace

void chunked_init(chunkdecoder *d) { std::memset(static_cast<void *>(d), 0, sizeof *d); }

chunked_step chunked_decode(chunkdecoder *d, const char *in, int len, chunked_data_fn data, void *arg) {
  if (d->state == chunked_state::done) return {chunked_result::complete, 0};
  if (d->state == chunked_state::bad) return {chunked_result::malformed, 0};
  int pos = 0;
  while (pos < len) {
    if (d->state == chunked_state::data) {
      const int n = d->remaining < len - pos ? d->remaining : len - pos;
      if (data != nullptr) data(arg, in + pos, n);
      pos += n;
      d->remaining -= n;
      if (d->remaining == 0) d->state = chunked_state::data_cr;
      continue;
    }
    const char ch = in[pos];
    if (ch == '\n') {
      d->line = 0;
    } else if (++d->line > CHUNKED_LINE_MAX) {
      return fail(d, pos);
    }
    switch (line_byte(d, ch)) {
      case byte_outcome::on:
        pos++;
        break;
      case byte_outcome::body_end:
        d->state = chunked_state::done;
        return {chunked_result::complete, pos + 1};
      case byte_outcome::bad:
        return fail(d, pos);
    }
  }
  return {chunked_result::more, len};
}

void chunk_encode_start(buffer *b) {
  BR_ASSERT(b->size == 0);
  BR_ASSERT(b->capacity >= CHUNK_GAP + CHUNK_TRAILER);
  std::memset(b->buf, ' ', CHUNK_GAP);
  b->buf[CHUNK_GAP] = 0;
  b->size = CHUNK_GAP;
  b->capacity -= CHUNK_TRAILER;
}

void chunk_encode_end(buffer *b) {
  BR_ASSERT(b->size >= 6 && b->size <= 0x0000FFFF);
  for (int i = 0; i < CHUNK_GAP; i++) BR_ASSERT(b->buf[i] == ' ');
  // At most 4 digits plus snprintf's NUL, which becomes the padding space.
  const int digits = std::snprintf(b->buf, CHUNK_GAP - 1, "%x", static_cast<unsigned>(b->size - CHUNK_GAP));
  b->buf[digits] = ' ';
  b->buf[4] = '\r';
  b->buf[5] = '\n';
  b->capacity += CHUNK_TRAILER;
  BR_ASSERT(b->size <= b->capacity - CHUNK_TRAILER);
  b->buf[b->size] = '\r';
  b->buf[b->size + 1] = '\n';
  b->size += CHUNK_TRAILER;
  if (b->size < b->capacity) b->buf[b->size] = 0;
}
