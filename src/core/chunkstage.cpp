#include "core/chunkstage.h"

#include "base/buffer.h"
#include "http/chunked.h"

namespace {

constexpr char LAST_CHUNK[] = "0\r\n\r\n";
constexpr int LAST_CHUNK_LEN = sizeof LAST_CHUNK - 1;

}  // namespace

void chunk_stage_prepare(chunk_stage *s, buffer *b) {
  if (!s->on || s->open || b->size != 0) return;
  chunk_encode_start(b);
  s->open = true;
}

void chunk_stage_take(chunk_stage *s, buffer *b, bool last) {
  if (!s->on) return;
  const bool empty = b->size == CHUNK_GAP;
  if (s->open) {
    chunk_encode_end(b);
    s->open = false;
  }
  if (!last) return;
  s->last_written = true;
  // The last chunk goes out in its plain form, not as an empty padded
  // chunk: some clients are strict about the size line.
  if (empty) buffer_reset(b);
  buffer_add(b, LAST_CHUNK, LAST_CHUNK_LEN);
}

void chunk_stage_abort(chunk_stage *s, buffer *b) {
  if (!s->open) return;
  if (b) b->capacity += CHUNK_TRAILER;
  s->open = false;
}

int chunk_stage_gap(const chunk_stage *s) { return s->on ? CHUNK_GAP : 0; }
