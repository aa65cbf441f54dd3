#pragma once
// Gzip compression of reply bodies on worker threads: every deflate call runs
// on a worker, so the event loop never spends its time in the compressor.
//
// The event loop owns a stream except between gzip_add or gzip_continue and
// the moment it comes back from gzip_get_finished, when exactly one worker
// owns it, its `in` and its `out`; the queue operations hand it over and
// order the memory accesses. On the event-loop thread the module only writes
// the 10-byte gzip header, and the trailer when it did not fit the buffer a
// worker finished in (growing a pool buffer touches the pool, which is the
// loop's).
//
// The caller's loop per stream: after each job comes back, write what `out`
// holds and attach a fresh buffer; then gzip_continue while input is pending,
// else the next gzip_add; once the body is complete, gzip_flush and
// gzip_continue until `finished`.
//
// One module, with its workers, serves every event loop. A loop uses it
// through a gzip_client of its own: the stream remembers the client it was
// allocated for, and its finished jobs come back on that client's results
// queue, so the trailer's growth and everything else done at collection
// runs on the loop whose pool the buffers come from. A stream is used by
// that one loop only. The pools and free_streams are shared under the
// module's lock, taken once when a stream is allocated and once when it is
// freed. The buffers are the caller's; the module never allocates or
// releases them.

#include <pthread.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>

#include "base/pool.h"
#include "base/queue.h"

struct buffer;

// Streams that may exist at once; also the free records kept in each pool.
inline constexpr int GZIP_MAX_STREAMS = 200;
// One stream's deflate state: everything deflateInit2 allocates with the
// parameters below fits in it.
inline constexpr int GZIP_WORKAREA_SIZE = 0xD800;
// Slots each queue is created with (it grows on demand).
inline constexpr int GZIP_QUEUE_SLOTS = 200;
// Finished streams the event loop takes per pass.
inline constexpr int GZIP_FINISHED_BATCH = 100;

inline constexpr int GZIP_HEADER_SIZE = 10;
inline constexpr int GZIP_TRAILER_SIZE = 8;

// Called by a worker after it queued a finished stream on a client's
// `results`; must be thread-safe and must not block. It must not touch the
// stream, which the event loop may already have collected.
using gzip_notify_fn = void (*)(void *arg);

struct gzipmodule {
  pthread_mutex_t lock;  // guards encoders, workareas and free_streams
  pool encoders;         // gzipencoder records
  pool workareas;        // work areas of workarea_size bytes
  int workarea_size;     // GZIP_WORKAREA_SIZE
  int max_streams;       // GZIP_MAX_STREAMS, for all loops together
  int free_streams;      // streams that may still be allocated
  queue jobs;            // streams with a compression job waiting, from every loop
};

// One loop's side of the module, used on that loop's thread.
struct gzip_client {
  gzipmodule *module;
  queue results;          // this loop's streams whose job has completed
  gzip_notify_fn notify;  // set before the first job; may be null
  void *notify_arg;
  // Streams allocated for this client and not yet freed; written by its
  // loop only, read by the metrics of any loop.
  std::atomic<int> streams;
};

struct gzipencoder {
  gzipmodule *owner;
  gzip_client *client;  // the loop the stream was allocated for; its jobs come back there
  z_stream zstream;        // deflate state and the input and output cursors
  buffer *in;              // input of the queued or running job; null otherwise
  buffer *out;             // the output buffer currently attached
  uint8_t finishing;       // gzip_flush announced the end of the body
  uint8_t error;           // a worker's deflate call failed
  uint8_t header_written;  // the 10-byte gzip header has been produced
  uint8_t finished;        // the trailer has been written; nothing more follows
  uint32_t crc;            // CRC-32 of every input byte so far
  char *workarea;          // from owner->workareas
  int workarea_used;       // bytes of the work area handed to zlib
  int workarea_size;
  void *conn;  // who queued the current job, given back with the finished stream
  // Bytes of `out`'s storage hidden from its capacity: 2 when it was prepared
  // by chunk_encode_start, so growing it for the trailer keeps them hidden.
  int out_held_back;
  // The deflate stream ended in a buffer with no room for the trailer: it is
  // added when the stream is collected.
  uint8_t trailer_pending;
};

// Sets up the pools and the job queue and starts `threads` (>= 1) detached
// workers, which live until the process ends: the module must too. Fatal
// "ret == 0" when a thread cannot be created.
void gzip_init(gzipmodule *m, int threads);
// Attaches a loop's client to the module: the workers call
// notify(notify_arg) after every stream they hand back to it. The client
// must live as long as the module.
void gzip_client_init(gzip_client *c, gzipmodule *m, gzip_notify_fn notify, void *notify_arg);

// A stream for `client`'s loop. Null when GZIP_MAX_STREAMS are in use (all
// loops together) or deflate cannot be set up: the reply then goes out
// uncompressed.
gzipencoder *gzip_alloc(gzipmodule *m, gzip_client *client);
// Null is ignored. The stream must not be in a job; called on its loop.
void gzip_free(gzipmodule *m, gzipencoder *gz);

// Attaches an empty buffer, or one holding only the gap of chunk_encode_start
// (fatal "out->size == 0 || out->size == 6"). The first call of a stream
// writes the gzip header; no call compresses anything.
void gzip_set_output(gzipencoder *gz, buffer *out);
// Queues the bytes of `in` for a worker on behalf of `conn`. Needs an output
// buffer with room and no leftover input (fatal assertions). The caller
// touches neither the stream nor `in` nor `out` until gzip_get_finished
// hands the stream back.
void gzip_add(gzipencoder *gz, buffer *in, void *conn);
// Queues a job without new input: for leftover input (the last job filled its
// buffer) or, after gzip_flush, the rest of the stream and the trailer. The
// preconditions of gzip_add, except that input may be pending; the stream
// must have one of the two to do and not be finished (fatal otherwise).
void gzip_continue(gzipencoder *gz, void *conn);
// Announces the end of the body; the gzip_continue jobs after it finish the
// stream.
void gzip_flush(gzipencoder *gz);
// Input of an earlier job waits for a gzip_continue.
bool gzip_input_pending(const gzipencoder *gz);
// Whether the stream has something for the caller, output to write or a job
// to queue, without telling which. In this order: 1 when input waits; 0 with
// no buffer attached; 1 when the buffer is full; when it holds anything (the
// gap and header included), whether the end was announced; else 0. A
// finished stream still says 1 while its buffer holds the trailer: the
// caller stops on `finished`.
int gzip_has_output(const gzipencoder *gz);
// Whether a worker's deflate call failed: the reply is then cut short.
bool gzip_failed(const gzipencoder *gz);

// Moves up to `max` of the client's finished streams into `items` without
// blocking and returns how many; 0 at once, without the lock, when the client
// has no stream allocated. A stream whose trailer did not fit gets it here,
// in a grown `out`.
int gzip_get_finished(gzip_client *client, gzipencoder **items, int max);
