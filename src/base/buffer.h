#pragma once
// Reference-counted growable byte buffers whose records and first storage
// block come from a bufferpool, so that serving a request allocates nothing
// from the system in the steady state.
//
// Ownership: buffer_alloc hands out refcount 1, owned by the caller. Every
// further holder takes buffer_ref and gives it back with buffer_unref; the last
// unref releases record and storage, after which no holder may touch it. A
// stage that hands a buffer on hands its reference with it; a holder that only
// borrows the bytes for one call takes none.
//
// Threads: a pool belongs to one thread (the one that initialised or adopted
// it); only that thread allocates from it. Any thread may hold references and
// give the last one back: refcount is changed atomically, and a buffer
// released on another thread goes onto the pool's handback stack, which the
// owner drains into its free lists. Two threads may read a buffer's bytes at
// once; only a sole holder writes them.

#include <atomic>

#include "base/pool.h"

struct bufferpool;

struct buffer {
  // Public: others read the contents, append at buf + size and set size
  // themselves, restoring the terminator rule below.
  char *buf;  // the storage
  int size;   // bytes in use, from buf[0]
  // Bytes of storage. Equal to owner->blocksize exactly when buf is a pool
  // block; that comparison decides where storage goes on release. Code that
  // lowers it for a while (the chunk coder) restores it before grow or unref.
  int capacity;
  // Number of holders, accessed through std::atomic_ref: holders on several
  // threads may let go at once. Plain int so that the record stays a trivial
  // struct (the cached-reply window is one built by hand).
  int refcount;
  union {
    bufferpool *owner;    // the pool the buffer came from
    buffer *handed_back;  // released on another thread: the next record on owner's stack
  };
};
// Invariants: 0 <= size <= capacity; whenever size < capacity, buf[size] == 0
// so the contents read as a NUL-terminated text. An exactly full buffer
// carries no terminator.

struct bufferpool {
  pool blocks;    // storage blocks, each exactly blocksize bytes
  pool buffers;   // buffer records
  int blocksize;  // size of each block = capacity of a new buffer
  // The thread whose releases go straight to the free lists and who alone
  // allocates and drains; a token of the thread, compared and never read.
  const void *thread;
  // Records released on other threads, each still holding its block (buf
  // null when its storage was grown and went to the system), linked through
  // handed_back. Pushed by any thread, taken whole by the owner, so a popped
  // record is never pushed again under it (no ABA).
  std::atomic<buffer *> handback;
  // Blocks that other threads gave to the system when they grew a buffer:
  // the owner takes them off blocks.allocated.
  std::atomic<int> blocks_dropped;
};

// Fatal "size > 0". Both pools get the same maxcapacity. The calling thread
// becomes the owner.
void bufferpool_init(bufferpool *bp, int size, int maxcapacity);
// Makes the calling thread the owner: for a pool set up on one thread and
// used on another. Call it before the pool's first allocation there.
void bufferpool_adopt(bufferpool *bp);
// Owner only: moves what other threads released back into the free lists.
// buffer_alloc does it when a free list runs dry; a loop calls it once per
// pass so that the lists, and bufferpool_is_empty, stay current.
void bufferpool_collect(bufferpool *bp);
// 1 when no free block is cached, none waits to be collected, and the blocks
// in existence reached maxcapacity. Refuses nothing: buffer_alloc keeps
// working past the budget.
int bufferpool_is_empty(const bufferpool *bp);

// Owner only. Never null: size 0, buf[0] == 0, capacity == blocksize,
// refcount 1.
buffer *buffer_alloc(bufferpool *bp);
buffer *buffer_ref(buffer *b);
// Null is ignored. Fatal "b->refcount > 0" on a buffer already released.
// Any thread; the last release on a thread other than the owner's hands the
// record back through the pool's stack.
void buffer_unref(buffer *b);
// The caller holds the only reference, so it may reuse the buffer: nobody
// can take another one under it.
bool buffer_sole(const buffer *b);
// size = 0 and buf[0] = 0; storage and capacity stay, also when grown.
void buffer_reset(buffer *b);
// New storage of exactly newsize bytes holding the size bytes in use (no
// terminator is written). Fatal "newsize > 0 && newsize > capacity". The sole
// holder grows it, on any thread: off the owner's thread the old block goes
// to the system and the pool is told at its next collect.
void buffer_grow(buffer *b, int newsize);
// Appends len bytes, doubling capacity as often as needed.
void buffer_add(buffer *b, const void *data, int len);
// Appends value as "%d".
void buffer_add_int(buffer *b, int value);

// Pools live for the whole run; this exists for tests and leak checks. Owner
// only, after every other thread let go. Every buffer must have been released
// (fatal otherwise); what waits to be collected counts as released.
void bufferpool_release(bufferpool *bp);
