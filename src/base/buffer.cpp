#include "base/buffer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assert.h"

void bufferpool_init(bufferpool *bp, int size, int maxcapacity) {
  BR_ASSERT(size > 0);
  pool_init(&bp->blocks, size, maxcapacity);
  pool_init(&bp->buffers, sizeof(buffer), maxcapacity);
  bp->blocksize = size;
}

int bufferpool_is_empty(const bufferpool *bp) { return pool_is_empty(&bp->blocks); }

void bufferpool_release(bufferpool *bp) {
  pool_release(&bp->blocks);
  pool_release(&bp->buffers);
}

buffer *buffer_alloc(bufferpool *bp) {
  buffer *b = static_cast<buffer *>(pool_alloc(&bp->buffers));
  b->buf = static_cast<char *>(pool_alloc(&bp->blocks));
  b->buf[0] = 0;
  b->size = 0;
  b->capacity = bp->blocksize;
  b->refcount = 1;
  b->owner = bp;
  return b;
}

buffer *buffer_ref(buffer *b) {
  b->refcount += 1;
  return b;
}

// Only blocks of the pool's own size circulate; grown storage goes back to
// the system so that long bodies do not pin memory in the pools.
static void buffer_release_storage(bufferpool *owner, char *storage, int capacity) {
  if (capacity == owner->blocksize) {
    pool_free(&owner->blocks, storage);
  } else {
    std::free(storage);
  }
}

static void buffer_free(buffer *b) {
  bufferpool *owner = b->owner;
  b->owner = nullptr;
  buffer_release_storage(owner, b->buf, b->capacity);
  b->buf = nullptr;
  b->capacity = 0;
  b->size = 0;
  pool_free(&owner->buffers, b);
}

void buffer_unref(buffer *b) {
  if (b == nullptr) return;
  BR_ASSERT(b->refcount > 0);
  b->refcount -= 1;
  if (b->refcount == 0) buffer_free(b);
}

void buffer_reset(buffer *b) {
  b->size = 0;
  b->buf[0] = 0;
}

void buffer_grow(buffer *b, int newsize) {
  BR_ASSERT_TEXT(newsize > 0 && newsize > b->capacity, "newsize > 0 && newsize > capacity");
  char *storage = static_cast<char *>(std::malloc(static_cast<size_t>(newsize)));
  BR_ASSERT_TEXT(storage != nullptr, "item != ((void *)0)");
  std::memcpy(storage, b->buf, static_cast<size_t>(b->size));
  buffer_release_storage(b->owner, b->buf, b->capacity);
  b->capacity = newsize;
  b->buf = storage;
}

void buffer_add(buffer *b, const void *data, int len) {
  BR_ASSERT(len >= 0);
  // Doubling past INT_MAX would wrap the capacity and corrupt the heap.
  BR_ASSERT(len <= INT_MAX - b->size);
  while (b->size + len > b->capacity) {
    BR_ASSERT(b->capacity <= INT_MAX / 2);
    buffer_grow(b, 2 * b->capacity);
  }
  if (len > 0) std::memcpy(b->buf + b->size, data, static_cast<size_t>(len));
  b->size += len;
  if (b->size < b->capacity) b->buf[b->size] = 0;
}

void buffer_add_int(buffer *b, int value) {
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", value);
  buffer_add(b, text, n);
}
