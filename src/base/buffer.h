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
  int refcount;       // number of holders
  bufferpool *owner;  // the pool the buffer came from
};
// Invariants: 0 <= size <= capacity; whenever size < capacity, buf[size] == 0
// so the contents read as a NUL-terminated text. An exactly full buffer
// carries no terminator.

struct bufferpool {
  pool blocks;    // storage blocks, each exactly blocksize bytes
  pool buffers;   // buffer records
  int blocksize;  // size of each block = capacity of a new buffer
};

// Fatal "size > 0". Both pools get the same maxcapacity.
void bufferpool_init(bufferpool *bp, int size, int maxcapacity);
// 1 when no free block is cached and the blocks in existence reached
// maxcapacity. Refuses nothing: buffer_alloc keeps working past the budget.
int bufferpool_is_empty(const bufferpool *bp);

// Never null: size 0, buf[0] == 0, capacity == blocksize, refcount 1.
buffer *buffer_alloc(bufferpool *bp);
buffer *buffer_ref(buffer *b);
// Null is ignored. Fatal "b->refcount > 0" on a buffer already released.
void buffer_unref(buffer *b);
// size = 0 and buf[0] = 0; storage and capacity stay, also when grown.
void buffer_reset(buffer *b);
// New storage of exactly newsize bytes holding the size bytes in use (no
// terminator is written). Fatal "newsize > 0 && newsize > capacity".
void buffer_grow(buffer *b, int newsize);
// Appends len bytes, doubling capacity as often as needed.
void buffer_add(buffer *b, const void *data, int len);
// Appends value as "%d".
void buffer_add_int(buffer *b, int value);

// Pools live for the whole run; this exists for tests and leak checks. Every
// buffer must have been released (fatal otherwise).
void bufferpool_release(bufferpool *bp);
