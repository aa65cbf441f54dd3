#pragma once
// First-in first-out ring of opaque pointers that grows on demand. The locked
// operations carry work between the event loop and worker threads; without the
// lock, queue_add_fast serves a queue that a single thread owns. One slot
// always stays empty: the queue is empty exactly when head == tail.

#include <pthread.h>

struct queue {
  int head;                 // slot of the oldest item
  int tail;                 // slot that receives the next item
  int used;                 // items held
  int capacity;             // slots in `slots`
  void **slots;             // the ring
  pthread_mutex_t lock;     // guards all fields for the locked operations
  pthread_cond_t notempty;  // signalled when the queue goes from empty to one item
};

// Before any thread uses the queue. Fatal "size > 0".
void queue_init(queue *q, int size);
// Locked; signals notempty (one waiter) when the queue was empty.
void queue_add(queue *q, void *item);
// Unlocked: the caller holds `lock` or is the queue's only user. Grows the
// ring by doubling when full; running out of memory there is fatal.
void queue_add_fast(queue *q, void *item);
// Locked; blocks while the queue is empty. Returns the oldest item.
void *queue_remove_wait(queue *q);
// Locked, never blocks: moves up to max (>= 1) oldest items to out, returns
// how many (0 when empty).
int queue_remove_many(queue *q, void **out, int max);
// Unlocked snapshots.
int queue_length(const queue *q);
int queue_is_empty(const queue *q);

// Queues live for the whole run; this exists for tests and leak checks. Frees
// the ring (not the items) and destroys the lock; no thread may be using q.
void queue_release(queue *q);
