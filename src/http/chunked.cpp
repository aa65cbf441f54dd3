#include "http/chunked.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"

namespace {

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The chunk size at [from, end) of a size line, read as strtoul base 16 would
// but never past the line: an empty line reads as 0. Returns -1 when the
// value cannot be a chunk size (negative, or beyond an int: such a size would
// make `remaining` meaningless).
int read_chunk_size(const char *s, int from, int end) {
  while (from < end && (s[from] == ' ' || s[from] == '\t')) from++;
  bool negative = false;
  if (from < end && (s[from] == '+' || s[from] == '-')) negative = s[from++] == '-';
  long long value = 0;
  for (; from < end && hex_value(s[from]) >= 0; from++) {
    value = value * 16 + hex_value(s[from]);
    if (value > INT_MAX) return -1;
  }
  if (negative && value != 0) return -1;
  return static_cast<int>(value);
}

// Checks the size line [pos, lf): hex digits up to the first ' ', ';', CR or
// LF; whatever follows (extensions) is not looked at.
bool size_line_ok(const char *s, int pos, int lf) {
  for (int i = pos; i < lf; i++) {
    const char ch = s[i];
    if (ch == ' ' || ch == ';' || ch == '\r') return true;
    if (hex_value(ch) < 0) return false;
  }
  return true;
}

}  // namespace

void chunked_init(chunkdecoder *c) {
  c->state = CHUNK_STATE_SIZE;
  c->size = 0;
  c->remaining = 0;
}

int chunked_decode(chunkdecoder *c, const buffer *in, buffer *out) {
  const chunkdecoder entry = *c;
  const int out_entry = out != nullptr ? out->size : 0;
  const char *s = in->buf;
  const int end = in->size;
  int pos = 0;

  while (pos < end) {
    switch (c->state) {
      case CHUNK_STATE_SIZE: {
        const void *nl = std::memchr(s + pos, '\n', static_cast<size_t>(end - pos));
        if (nl == nullptr) {
          // Undo everything so the relay can present the same bytes again
          // with more behind them.
          *c = entry;
          if (out != nullptr) {
            out->size = out_entry;
            if (out->size < out->capacity) out->buf[out->size] = 0;
          }
          return CHUNKED_PARTIAL_LINE;
        }
        const int lf = static_cast<int>(static_cast<const char *>(nl) - s);
        const int size = size_line_ok(s, pos, lf) ? read_chunk_size(s, pos, lf) : -1;
        if (size < 0) {
          c->size = -1;
          return CHUNKED_MALFORMED;
        }
        c->size = size;
        c->remaining = size;
        pos = lf + 1;
        c->state = CHUNK_STATE_DATA;
        break;
      }
      case CHUNK_STATE_DATA: {
        const int n = c->remaining < end - pos ? c->remaining : end - pos;
        if (out != nullptr && n > 0) buffer_add(out, s + pos, n);
        pos += n;
        c->remaining -= n;
        if (c->remaining == 0) c->state = CHUNK_STATE_LINE_END;
        break;
      }
      case CHUNK_STATE_LINE_END: {
        if (c->size == 0) {
          // After the last chunk: the trailer section, up to and including
          // its empty line, belongs to the body; otherwise its last line end
          // would be left over for the next message. `remaining` says
          // whether the current trailer line has any bytes yet.
          for (; pos < end; pos++) {
            const char ch = s[pos];
            if (ch == '\r') continue;
            if (ch != '\n') {
              c->remaining = 1;
            } else if (c->remaining != 0) {
              c->remaining = 0;
            } else {
              c->state = CHUNK_STATE_SIZE;
              return CHUNKED_COMPLETE;
            }
          }
          break;
        }
        for (; pos < end && c->state == CHUNK_STATE_LINE_END; pos++) {
          const char ch = s[pos];
          if (ch == '\r') continue;
          if (ch != '\n') return CHUNKED_MALFORMED;  // data longer than its chunk
          c->state = CHUNK_STATE_SIZE;
          c->size = 0;
          c->remaining = 0;
        }
        break;
      }
      default:
        BR_ASSERT(c->state >= CHUNK_STATE_SIZE && c->state <= CHUNK_STATE_LINE_END);
    }
  }
  return CHUNKED_CONTINUE;
}

int chunked_is_done(const chunkdecoder *c, const buffer *in) {
  chunkdecoder copy = *c;
  return chunked_decode(&copy, in, nullptr) == CHUNKED_COMPLETE ? 1 : 0;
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
