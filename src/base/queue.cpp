#include "base/queue.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/assert.h"

void queue_init(queue *q, int size) {
  BR_ASSERT(size > 0);
  q->head = q->tail = q->used = 0;
  q->capacity = size;
  q->slots = static_cast<void **>(std::calloc(static_cast<size_t>(size), sizeof(void *)));
  BR_ASSERT_TEXT(q->slots != nullptr, "slots != ((void *)0)");
  pthread_mutex_init(&q->lock, nullptr);
  pthread_cond_init(&q->notempty, nullptr);
}

// Doubles the ring and lays the items out from slot 0. Losing work silently
// is worse than stopping, so no memory is as fatal as in the pool.
static void queue_grow(queue *q) {
  BR_ASSERT_TEXT(q->capacity <= INT_MAX / 2, "capacity <= INT_MAX / 2");
  const int old = q->capacity;
  void **slots = static_cast<void **>(std::calloc(2 * static_cast<size_t>(old), sizeof(void *)));
  BR_ASSERT_TEXT(slots != nullptr, "slots != ((void *)0)");
  // Full means old - 1 items: from head towards the end of the array, then
  // (when they wrap) from slot 0 up to tail.
  const int count = old - 1;
  const int first = count < old - q->head ? count : old - q->head;
  std::memcpy(slots, q->slots + q->head, sizeof(void *) * static_cast<size_t>(first));
  std::memcpy(slots + first, q->slots, sizeof(void *) * static_cast<size_t>(count - first));
  std::free(q->slots);
  q->slots = slots;
  q->head = 0;
  q->tail = old - 1;
  q->capacity = 2 * old;
}

void queue_add_fast(queue *q, void *item) {
  if ((q->tail + 1) % q->capacity == q->head) queue_grow(q);
  q->slots[q->tail] = item;
  q->tail = (q->tail + 1) % q->capacity;
  q->used += 1;
}

void queue_add(queue *q, void *item) {
  pthread_mutex_lock(&q->lock);
  queue_add_fast(q, item);
  if (q->used == 1) pthread_cond_signal(&q->notempty);
  pthread_mutex_unlock(&q->lock);
}

void *queue_remove_wait(queue *q) {
  pthread_mutex_lock(&q->lock);
  while (q->head == q->tail) pthread_cond_wait(&q->notempty, &q->lock);
  void *item = q->slots[q->head];
  q->head = (q->head + 1) % q->capacity;
  q->used -= 1;
  // queue_add wakes one waiter only when the queue stops being empty; pass
  // the wake-up on so a burst of jobs spreads over every idle worker.
  if (q->used > 0) pthread_cond_signal(&q->notempty);
  pthread_mutex_unlock(&q->lock);
  return item;
}

int queue_remove_many(queue *q, void **out, int max) {
  BR_ASSERT(max >= 1);
  pthread_mutex_lock(&q->lock);
  int n = 0;
  if (q->head == q->tail) {
    pthread_mutex_unlock(&q->lock);
    return 0;
  }
  if (q->head == 0) {
    // Items in slots 0..tail-1 without wrapping: one block copy.
    n = max < q->tail ? max : q->tail;
    std::memcpy(out, q->slots, sizeof(void *) * static_cast<size_t>(n));
    q->used -= n;
    if (q->used > 0) {
      q->head = q->tail - q->used;
    } else {
      q->head = q->tail = 0;
    }
    pthread_mutex_unlock(&q->lock);
    return n;
  }
  while (n < max && q->head != q->tail) {
    out[n++] = q->slots[q->head];
    q->head = (q->head + 1) % q->capacity;
    q->used -= 1;
  }
  // An emptied queue restarts at slot 0 so the next batch takes the block path.
  if (q->head == q->tail) q->head = q->tail = 0;
  pthread_mutex_unlock(&q->lock);
  return n;
}

int queue_length(const queue *q) { return q->used; }

int queue_is_empty(const queue *q) { return q->used == 0 ? 1 : 0; }

void queue_release(queue *q) {
  std::free(q->slots);
  q->slots = nullptr;
  q->head = q->tail = q->used = q->capacity = 0;
  pthread_mutex_destroy(&q->lock);
  pthread_cond_destroy(&q->notempty);
}
