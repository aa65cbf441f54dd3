#pragma once
// Fixed-size object pool: recycles objects through a bounded free list so the
// event loop does not go to the system allocator for every request. Objects
// carry no header; a free object is known only by its slot in `freelist`.
// No lock: a pool belongs to one thread at a time, and an owner whose objects
// cross threads wraps these calls in a lock of its own.

// Objects made ready by pool_init (fewer when the budget is smaller).
inline constexpr int POOL_PREFILL = 10;

struct pool {
  int objectsize;   // bytes of each object, > 0
  int allocated;    // taken from the system and not given back (free + handed out)
  int maxcapacity;  // slots of the free list, >= 0
  void **freelist;  // the free objects, used as a stack
  int numfree;      // objects on the free list, 0..maxcapacity
};

// Pre-fills min(POOL_PREFILL, maxcapacity) objects, so the free list never
// holds more than its slots.
void pool_init(pool *p, int objectsize, int maxcapacity);
// Never null; contents are whatever the previous user left. Past the free
// list it falls back to the system allocator.
void *pool_alloc(pool *p);
// Keeps obj for reuse, or gives it back to the system when the list is full.
void pool_free(pool *p, void *obj);
// 1 when the budget is reached and nothing is cached; pool_alloc still works.
int pool_is_empty(const pool *p);

// Pools live for the whole run; this exists for tests and leak checks. Every
// handed-out object must be back (fatal "p->allocated == p->numfree"
// otherwise); frees the cached objects and the free list.
void pool_release(pool *p);
