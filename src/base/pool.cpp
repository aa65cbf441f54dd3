/*
 * Allocation pops the most recently freed object and calls malloc only when the stack is empty;
 * release pushes until the stack is full, then frees. pool_init must come first. Reusing a cached
 * object leaves allocated unchanged, so pool_release can spot missing objects by comparing it with
 * numfree.
 */
#include "base/pool.h"

#include <algorithm>
#include <cstdlib>

#include "base/assert.h"

static void *pool_new_object(pool *p) {
  void *item = std::malloc(static_cast<size_t>(p->objectsize));
  BR_ASSERT_TEXT(item != nullptr, "item != ((void *)0)");
  p->allocated += 1;
  return item;
}

void pool_init(pool *p, int objectsize, int maxcapacity) {
  BR_ASSERT(objectsize > 0);
  BR_ASSERT(maxcapacity >= 0);
  p->objectsize = objectsize;
  p->maxcapacity = maxcapacity;
  p->allocated = 0;
  p->numfree = 0;
  // calloc(0) may return null; one slot keeps the pointer valid either way.
  p->freelist =
      static_cast<void **>(std::calloc(static_cast<size_t>(std::max(maxcapacity, 1)), sizeof(void *)));
  BR_ASSERT_TEXT(p->freelist != nullptr, "item != ((void *)0)");
  // A budget below the pre-fill gets only as many objects as its slots.
  const int prefill = std::min(POOL_PREFILL, maxcapacity);
  for (int i = 0; i < prefill; i++) p->freelist[p->numfree++] = pool_new_object(p);
}

void *pool_alloc(pool *p) {
  if (p->numfree > 0) return p->freelist[--p->numfree];
  return pool_new_object(p);
}

void pool_free(pool *p, void *obj) {
  // With maxcapacity 0 this holds at once: every returned object is freed and the spare slot stays
  // unused.
  if (p->numfree == p->maxcapacity) {
    p->allocated -= 1;
    std::free(obj);
    return;
  }
  p->freelist[p->numfree++] = obj;
}

// allocated can pass maxcapacity, since pool_alloc has no limit, hence >=.
int pool_is_empty(const pool *p) { return p->allocated >= p->maxcapacity && p->numfree == 0 ? 1 : 0; }

void pool_release(pool *p) {
  BR_ASSERT(p->allocated == p->numfree);
  for (int i = 0; i < p->numfree; i++) std::free(p->freelist[i]);
  std::free(p->freelist);
  p->freelist = nullptr;
  p->numfree = 0;
  p->allocated = 0;
}
