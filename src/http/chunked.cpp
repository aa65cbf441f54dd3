#include "http/chunked.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"

namespace {

constexpr int HEX_RADIX = 16;

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

enum class byte_outcome : uint8_t { on, body_end, bad };

// One more digit of the size; a size beyond an int would make `remaining`
// meaningless.
byte_outcome add_digit(chunkdecoder *d, int digit) {
  if (d->size > (INT_MAX - digit) / HEX_RADIX) return byte_outcome::bad;
  d->size = d->size * HEX_RADIX + digit;
  return byte_outcome::on;
}

byte_outcome end_size_line(chunkdecoder *d) {
  d->remaining = d->size;
  d->negative = false;
  d->state = d->size > 0 ? chunked_state::data : chunked_state::trailer_start;
  return byte_outcome::on;
}

// One byte of a size line, of the line end after data or of the trailer
// section. Every transition of the framing grammar is here.
byte_outcome line_byte(chunkdecoder *d, char ch) {
  using st = chunked_state;
  const int digit = hex_value(ch);
  switch (d->state) {
    case st::size_start:
      if (digit >= 0) {
        d->size = digit;
        d->state = st::size_digits;
      } else if (ch == ' ') {
        d->state = st::size_blanks;
      } else if (ch == ';' || ch == '\r') {
        d->state = st::size_rest;  // no digits: size 0
      } else if (ch == '\n') {
        return end_size_line(d);  // an empty line is the last chunk
      } else {
        return byte_outcome::bad;
      }
      return byte_outcome::on;
    case st::size_digits:
      if (digit >= 0) return add_digit(d, digit);
      if (ch == '\n') return end_size_line(d);
      if (ch != ' ' && ch != ';' && ch != '\r') return byte_outcome::bad;
      d->state = st::size_rest;
      return byte_outcome::on;
    case st::size_blanks:
      if (ch == ' ' || ch == '\t') return byte_outcome::on;
      if (ch == '\n') return end_size_line(d);
      if (ch == '+' || ch == '-') {
        d->negative = ch == '-';
        d->state = st::size_loose;
      } else if (digit >= 0) {
        d->size = digit;
        d->state = st::size_loose;
      } else {
        d->state = st::size_rest;
      }
      return byte_outcome::on;
    case st::size_loose:
      if (ch == '\n') return end_size_line(d);
      if (digit < 0) {
        d->state = st::size_rest;
        return byte_outcome::on;
      }
      if (d->negative && digit != 0) return byte_outcome::bad;
      return add_digit(d, digit);
    case st::size_rest:
      if (ch == '\n') return end_size_line(d);
      return byte_outcome::on;
    case st::data_end:
      if (ch == '\r') return byte_outcome::on;
      if (ch != '\n') return byte_outcome::bad;  // data longer than its chunk
      d->state = st::size_start;
      d->size = 0;
      return byte_outcome::on;
    case st::trailer_start:
      // The empty line ends the trailer section and belongs to the body;
      // otherwise its line end would be left over for the next message.
      if (ch == '\n') return byte_outcome::body_end;
      if (ch != '\r') d->state = st::trailer_line;
      return byte_outcome::on;
    case st::trailer_line:
      if (ch == '\n') d->state = st::trailer_start;
      return byte_outcome::on;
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
      if (d->remaining == 0) d->state = chunked_state::data_end;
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
