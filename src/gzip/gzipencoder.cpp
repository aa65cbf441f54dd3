#include "gzip/gzipencoder.h"

#include <pthread.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/assert.h"
#include "base/buffer.h"
#include "http/chunked.h"

namespace {

// Level 7 with an 8 KB window (raw deflate: the gzip framing is ours) and
// memory level 5 keep all of deflate's state within one work area.
constexpr int GZIP_LEVEL = 7;
constexpr int GZIP_WINDOW_BITS = -13;
constexpr int GZIP_MEM_LEVEL = 5;

// Magic, method deflate, no flags, no modification time, no extra flags,
// operating system Unix.
constexpr unsigned char GZIP_HEADER[GZIP_HEADER_SIZE] = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3};

// Storage added when the trailer does not fit: the trailer plus the bytes a
// chunk holds back for its closing line end.
constexpr int GZIP_TRAILER_GROWTH = GZIP_TRAILER_SIZE + CHUNK_TRAILER;

// zlib's allocations are handed out back to back from the work area; each is
// rounded up so the next one stays aligned for any type.
constexpr unsigned GZIP_ALIGN = alignof(std::max_align_t);

voidpf gzip_zalloc(voidpf opaque, uInt items, uInt size) {
  auto *gz = static_cast<gzipencoder *>(opaque);
  const size_t n =
      (static_cast<size_t>(items) * size + GZIP_ALIGN - 1) & ~static_cast<size_t>(GZIP_ALIGN - 1);
  if (static_cast<size_t>(gz->workarea_used) + n < static_cast<size_t>(gz->workarea_size)) {
    void *block = gz->workarea + gz->workarea_used;
    gz->workarea_used += static_cast<int>(n);
    return block;
  }
  return std::malloc(static_cast<size_t>(items) * size);
}

// Memory inside the work area is reclaimed with the area itself.
void gzip_zfree(voidpf opaque, voidpf block) {
  auto *gz = static_cast<gzipencoder *>(opaque);
  char *p = static_cast<char *>(block);
  if (p < gz->workarea || p >= gz->workarea + gz->workarea_size) std::free(block);
}

// Takes what deflate wrote into `out` as its contents.
void gzip_take_output(gzipencoder *gz) {
  buffer *out = gz->out;
  out->size = out->capacity - static_cast<int>(gz->zstream.avail_out);
  if (out->size < out->capacity) out->buf[out->size] = 0;
}

void gzip_put_le32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void add_gzip_footer(gzipencoder *gz) {
  buffer *out = gz->out;
  if (gz->zstream.avail_out < GZIP_TRAILER_SIZE) {
    // The grow must see the buffer's real storage, so that a pool block goes
    // back to its pool; the chunk's hidden bytes stay hidden afterwards.
    out->capacity += gz->out_held_back;
    buffer_grow(out, out->capacity + GZIP_TRAILER_GROWTH);
    out->capacity -= gz->out_held_back;
  }
  auto *end = reinterpret_cast<unsigned char *>(out->buf + out->size);
  gzip_put_le32(end, gz->crc);
  gzip_put_le32(end + 4, static_cast<uint32_t>(gz->zstream.total_in));
  out->size += GZIP_TRAILER_SIZE;
  if (out->size < out->capacity) out->buf[out->size] = 0;
  gz->zstream.next_out = reinterpret_cast<Bytef *>(out->buf + out->size);
  gz->zstream.avail_out = static_cast<uInt>(out->capacity - out->size);
  gz->finished = 1;
}

// A worker's job: the batch it brings, if any, then either the end of the
// stream (after gzip_flush) or as much of the input as the buffer takes.
void gzip_compress_job(gzipencoder *gz) {
  buffer *in = gz->in;
  gz->in = nullptr;
  z_stream *z = &gz->zstream;
  if (in != nullptr && in->size > 0) {
    // Over the whole batch now, so bytes left over for a later job are
    // counted exactly once.
    gz->crc = static_cast<uint32_t>(crc32(gz->crc, reinterpret_cast<const Bytef *>(in->buf), in->size));
    z->next_in = reinterpret_cast<Bytef *>(in->buf);
    z->avail_in = static_cast<uInt>(in->size);
  }
  if (gz->finishing) {
    const int ret = deflate(z, Z_FINISH);
    gzip_take_output(gz);
    if (ret == Z_STREAM_END) {
      // Growing a pool buffer gives its block back to the loop's pool: that
      // waits for the collection.
      if (z->avail_out >= GZIP_TRAILER_SIZE)
        add_gzip_footer(gz);
      else
        gz->trailer_pending = 1;
    } else if (ret != Z_OK) {
      // Z_OK: the buffer filled up, a continue job follows a fresh one.
      gz->error = 1;
    }
  } else if (z->avail_in != 0) {
    // An empty batch with nothing left over has nothing to compress; deflate
    // would only report that no progress was possible.
    int ret = deflate(z, Z_NO_FLUSH);
    if (z->avail_out != 0 && z->avail_in != 0) ret = deflate(z, Z_SYNC_FLUSH);
    gzip_take_output(gz);
    if (ret != Z_OK) gz->error = 1;
  }
  if (z->avail_in == 0) z->next_in = nullptr;
}

// The output a job writes into must be attached and have room.
void gzip_check_output(const gzipencoder *gz) {
  BR_ASSERT_TEXT(gz->out != nullptr, "gz->out != ((void *)0)");
  BR_ASSERT_TEXT(gz->zstream.next_out != nullptr, "gz->zstream.next_out != ((void *)0)");
  BR_ASSERT_TEXT(gz->zstream.avail_out > 0, "gz->zstream.avail_out > 0");
}

void *gzip_thread(void *arg) {
  auto *m = static_cast<gzipmodule *>(arg);
  std::signal(SIGPIPE, SIG_IGN);
  for (;;) {
    auto *gz = static_cast<gzipencoder *>(queue_remove_wait(&m->jobs));
    gzip_compress_job(gz);
    gzip_client *c = gz->client;
    queue_add(&c->results, gz);
    // The stream belongs to its loop from here on: only the client is read
    // after the hand-back.
    if (c->notify != nullptr) c->notify(c->notify_arg);
  }
  return nullptr;
}

}  // namespace

void gzip_init(gzipmodule *m, int threads) {
  BR_ASSERT(threads >= 1);
  pthread_mutex_init(&m->lock, nullptr);
  m->workarea_size = GZIP_WORKAREA_SIZE;
  m->max_streams = GZIP_MAX_STREAMS;
  m->free_streams = GZIP_MAX_STREAMS;
  pool_init(&m->encoders, sizeof(gzipencoder), GZIP_MAX_STREAMS);
  pool_init(&m->workareas, GZIP_WORKAREA_SIZE, GZIP_MAX_STREAMS);
  queue_init(&m->jobs, GZIP_QUEUE_SLOTS);
  for (int i = 0; i < threads; i++) {
    pthread_t thread;
    const int ret = pthread_create(&thread, nullptr, gzip_thread, m);
    BR_ASSERT(ret == 0);
    pthread_detach(thread);
  }
}

void gzip_client_init(gzip_client *c, gzipmodule *m, gzip_notify_fn notify, void *notify_arg) {
  c->module = m;
  queue_init(&c->results, GZIP_QUEUE_SLOTS);
  // Before the first job: the workers read these without a lock, and
  // queueing the job orders the writes before their reads.
  c->notify = notify;
  c->notify_arg = notify_arg;
  c->streams.store(0, std::memory_order_relaxed);
}

gzipencoder *gzip_alloc(gzipmodule *m, gzip_client *client) {
  pthread_mutex_lock(&m->lock);
  if (m->free_streams == 0) {
    pthread_mutex_unlock(&m->lock);
    return nullptr;
  }
  m->free_streams -= 1;
  auto *gz = static_cast<gzipencoder *>(pool_alloc(&m->encoders));
  char *workarea = static_cast<char *>(pool_alloc(&m->workareas));
  pthread_mutex_unlock(&m->lock);
  std::memset(gz, 0, sizeof(*gz));
  gz->owner = m;
  gz->client = client;
  client->streams.fetch_add(1, std::memory_order_relaxed);
  gz->workarea_size = m->workarea_size;
  gz->workarea = workarea;
  gz->crc = static_cast<uint32_t>(crc32(0, nullptr, 0));
  gz->zstream.zalloc = gzip_zalloc;
  gz->zstream.zfree = gzip_zfree;
  gz->zstream.opaque = gz;
  // The macro passes the version of the zlib we compiled against, which the
  // library checks; an older version text would be refused.
  if (deflateInit2(&gz->zstream, GZIP_LEVEL, Z_DEFLATED, GZIP_WINDOW_BITS, GZIP_MEM_LEVEL,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    gzip_free(m, gz);
    return nullptr;
  }
  return gz;
}

void gzip_free(gzipmodule *m, gzipencoder *gz) {
  if (gz == nullptr) return;
  gz->out = nullptr;
  deflateEnd(&gz->zstream);
  gz->client->streams.fetch_sub(1, std::memory_order_relaxed);
  pthread_mutex_lock(&m->lock);
  pool_free(&m->workareas, gz->workarea);
  pool_free(&m->encoders, gz);
  m->free_streams += 1;
  pthread_mutex_unlock(&m->lock);
}

void gzip_set_output(gzipencoder *gz, buffer *out) {
  BR_ASSERT_TEXT(out->size == 0 || out->size == CHUNK_GAP, "out->size == 0 || out->size == 6");
  gz->out = out;
  gz->out_held_back = out->size == CHUNK_GAP ? CHUNK_TRAILER : 0;
  gz->zstream.next_out = reinterpret_cast<Bytef *>(out->buf + out->size);
  gz->zstream.avail_out = static_cast<uInt>(out->capacity - out->size);
  if (gz->finished || gz->header_written) return;
  BR_ASSERT(out->capacity - out->size > GZIP_HEADER_SIZE);
  gz->header_written = 1;
  std::memcpy(out->buf + out->size, GZIP_HEADER, GZIP_HEADER_SIZE);
  out->size += GZIP_HEADER_SIZE;
  out->buf[out->size] = 0;
  gz->zstream.next_out += GZIP_HEADER_SIZE;
  gz->zstream.avail_out -= GZIP_HEADER_SIZE;
}

void gzip_add(gzipencoder *gz, buffer *in, void *conn) {
  BR_ASSERT_TEXT(gz->zstream.avail_in == 0, "gz->zstream.avail_in == 0");
  gzip_check_output(gz);
  gz->conn = conn;
  gz->in = in;
  queue_add(&gz->owner->jobs, gz);
}

void gzip_continue(gzipencoder *gz, void *conn) {
  // A job with neither would run deflate for nothing; one on a finished
  // stream would write a second trailer.
  BR_ASSERT_TEXT(!gz->finished && (gz->zstream.avail_in != 0 || gz->finishing),
                 "!gz->finished && (gz->zstream.avail_in != 0 || gz->finishing)");
  gzip_check_output(gz);
  gz->conn = conn;
  gz->in = nullptr;
  queue_add(&gz->owner->jobs, gz);
}

void gzip_flush(gzipencoder *gz) { gz->finishing = 1; }

bool gzip_input_pending(const gzipencoder *gz) { return gz->zstream.avail_in != 0; }

int gzip_has_output(const gzipencoder *gz) {
  if (gz->zstream.avail_in != 0) return 1;
  if (gz->out == nullptr) return 0;
  if (gz->zstream.avail_out == 0) return 1;
  if (static_cast<int>(gz->zstream.avail_out) < gz->out->capacity) return gz->finishing;
  return 0;
}

bool gzip_failed(const gzipencoder *gz) { return gz->error != 0; }

int gzip_get_finished(gzip_client *client, gzipencoder **items, int max) {
  if (client->streams.load(std::memory_order_relaxed) == 0) return 0;
  const int n = queue_remove_many(&client->results, reinterpret_cast<void **>(items), max);
  for (int i = 0; i < n; i++) {
    if (!items[i]->trailer_pending) continue;
    items[i]->trailer_pending = 0;
    add_gzip_footer(items[i]);
  }
  return n;
}
