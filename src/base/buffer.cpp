#include "base/buffer.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/assert.h"

namespace {

// One per thread: its address tells the threads apart without a system call.
thread_local char thread_mark;

const void *this_thread() { return &thread_mark; }

bool on_owner_thread(const bufferpool *bp) { return bp->thread == this_thread(); }

// Only blocks of the pool's own size circulate; grown storage goes back to
// the system so that long bodies do not pin memory in the pools. Off the
// owner's thread a block cannot enter the free list: it goes to the system
// too, and the owner fixes its count when it collects.
void buffer_release_storage(bufferpool *owner, char *storage, int capacity) {
  if (capacity != owner->blocksize) {
    std::free(storage);
  } else if (on_owner_thread(owner)) {
    pool_free(&owner->blocks, storage);
  } else {
    std::free(storage);
    owner->blocks_dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

// The owner's release is a few stores. Another thread keeps the block with
// the record (grown storage it frees itself) and pushes the record onto the
// owner's stack; release, so that the owner sees the record as written.
void buffer_free(buffer *b) {
  bufferpool *owner = b->owner;
  b->owner = nullptr;
  if (on_owner_thread(owner)) {
    buffer_release_storage(owner, b->buf, b->capacity);
    b->buf = nullptr;
    b->capacity = 0;
    b->size = 0;
    pool_free(&owner->buffers, b);
    return;
  }
  if (b->capacity != owner->blocksize) {
    std::free(b->buf);
    b->buf = nullptr;
  }
  b->capacity = 0;
  b->size = 0;
  buffer *head = owner->handback.load(std::memory_order_relaxed);
  do {
    b->handed_back = head;
  } while (!owner->handback.compare_exchange_weak(head, b, std::memory_order_release,
                                                  std::memory_order_relaxed));
}

}  // namespace

void bufferpool_init(bufferpool *bp, int size, int maxcapacity) {
  BR_ASSERT(size > 0);
  pool_init(&bp->blocks, size, maxcapacity);
  pool_init(&bp->buffers, sizeof(buffer), maxcapacity);
  bp->blocksize = size;
  bp->thread = this_thread();
  bp->handback.store(nullptr, std::memory_order_relaxed);
  bp->blocks_dropped.store(0, std::memory_order_relaxed);
}

void bufferpool_adopt(bufferpool *bp) { bp->thread = this_thread(); }

void bufferpool_collect(bufferpool *bp) {
  // A relaxed look first: the common case is an empty stack, and the
  // exchange would take the line from the threads that push.
  if (bp->handback.load(std::memory_order_relaxed)) {
    buffer *b = bp->handback.exchange(nullptr, std::memory_order_acquire);
    while (b) {
      buffer *next = b->handed_back;
      if (b->buf) pool_free(&bp->blocks, b->buf);
      b->buf = nullptr;
      pool_free(&bp->buffers, b);
      b = next;
    }
  }
  if (bp->blocks_dropped.load(std::memory_order_relaxed))
    bp->blocks.allocated -= bp->blocks_dropped.exchange(0, std::memory_order_relaxed);
}

int bufferpool_is_empty(const bufferpool *bp) {
  return pool_is_empty(&bp->blocks) && !bp->handback.load(std::memory_order_relaxed) ? 1 : 0;
}

void bufferpool_release(bufferpool *bp) {
  bufferpool_collect(bp);
  pool_release(&bp->blocks);
  pool_release(&bp->buffers);
}

buffer *buffer_alloc(bufferpool *bp) {
  // Drained only when a list runs dry: the fast path never touches the
  // stack's line, which other threads write.
  if (bp->buffers.numfree == 0 || bp->blocks.numfree == 0) bufferpool_collect(bp);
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
  std::atomic_ref<int>(b->refcount).fetch_add(1, std::memory_order_relaxed);
  return b;
}

void buffer_unref(buffer *b) {
  if (b == nullptr) return;
  std::atomic_ref<int> count(b->refcount);
  // Acquire: whatever the other holders did to the buffer before they let go
  // happens before it is released here.
  int seen = count.load(std::memory_order_acquire);
  BR_ASSERT_TEXT(seen > 0, "b->refcount > 0");
  // Seen at 1, the caller is the only holder and nobody can race it: no
  // read-modify-write is needed.
  if (seen > 1) {
    seen = count.fetch_sub(1, std::memory_order_acq_rel);
    BR_ASSERT_TEXT(seen > 0, "b->refcount > 0");
    if (seen > 1) return;
  }
  count.store(0, std::memory_order_relaxed);
  buffer_free(b);
}

bool buffer_sole(const buffer *b) {
  // Acquire, as in buffer_unref: what a holder that let go did to the bytes
  // happens before they are written again.
  return std::atomic_ref<int>(const_cast<int &>(b->refcount)).load(std::memory_order_acquire) == 1;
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
