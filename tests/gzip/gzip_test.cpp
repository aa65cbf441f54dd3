#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "gzip/gzipencoder.h"
#include "http/chunked.h"

namespace {

using namespace std::chrono_literals;

constexpr int JOB_SIZE = 4096;
constexpr auto WAIT_LIMIT = 20s;

// The notify counter the workers bump for one loop's client.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  int notified = 0;

  int count() {
    std::lock_guard<std::mutex> g(mu);
    return notified;
  }
  // Bounded: false when no notify came after `seen` in time.
  bool wait_past(int seen) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, WAIT_LIMIT, [&] { return notified != seen; });
  }
  bool wait_for_count(int n) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, WAIT_LIMIT, [&] { return notified >= n; });
  }
};

// A module with its workers and one loop's client. Never deleted: the
// workers are detached and never end, so what they wait on must outlive the
// test.
struct Hub : Waiter {
  gzipmodule m;
  gzip_client c;
};

void hub_notify(void *arg) {
  auto *h = static_cast<Waiter *>(arg);
  {
    std::lock_guard<std::mutex> g(h->mu);
    h->notified += 1;
  }
  h->cv.notify_all();
}

Hub *make_hub(int threads) {
  auto *h = new Hub;
  gzip_init(&h->m, threads);
  gzip_client_init(&h->c, &h->m, hub_notify, static_cast<Waiter *>(h));
  return h;
}

// Expands a complete gzip file with zlib's own decoder; fails the test when
// it is not exactly one valid gzip member.
std::string gunzip(std::string_view gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + MAX_WBITS), Z_OK);
  std::string out;
  char chunk[16384];
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  int ret = Z_OK;
  while (ret == Z_OK) {
    z.next_out = reinterpret_cast<Bytef *>(chunk);
    z.avail_out = sizeof(chunk);
    ret = inflate(&z, Z_NO_FLUSH);
    out.append(chunk, sizeof(chunk) - z.avail_out);
  }
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip trailer";
  inflateEnd(&z);
  return out;
}

buffer *make_input(bufferpool *bp, std::string_view bytes) {
  buffer *in = buffer_alloc(bp);
  buffer_add(in, bytes.data(), static_cast<int>(bytes.size()));
  return in;
}

// Queues one job for the only stream out, add or continue (`in` null), and
// waits until it is handed back. The hub must have nothing else in flight.
bool run_job(Hub *h, gzipencoder *gz, buffer *in) {
  const int seen = h->count();
  if (in)
    gzip_add(gz, in, nullptr);
  else
    gzip_continue(gz, nullptr);
  if (!h->wait_past(seen)) return false;
  gzipencoder *back = nullptr;
  return gzip_get_finished(&h->c, &back, 1) == 1 && back == gz;
}

// One stream driven the way the reply relay drives it: after every job the
// output goes out and a fresh buffer is attached; then leftover input is
// continued, else the next batch is added, else the end is announced and
// continued until the trailer is out.
struct Relay {
  gzipencoder *gz = nullptr;
  bufferpool *bp = nullptr;
  std::string_view body;
  bool chunked = false;
  size_t pos = 0;
  buffer *in = nullptr;
  buffer *out = nullptr;
  std::string sent;  // the gzip file as the client receives it
  int adds = 0;
  int queued = 0;  // adds and continues

  int gap() const { return chunked ? CHUNK_GAP : 0; }

  void attach() {
    out = buffer_alloc(bp);
    if (chunked) chunk_encode_start(out);
    gzip_set_output(gz, out);
  }

  void send() {
    if (chunked) {
      ASSERT_GT(out->size, CHUNK_GAP) << "an empty chunk would end the body";
      chunk_encode_end(out);
      sent.append(out->buf + CHUNK_GAP, out->size - CHUNK_GAP - CHUNK_TRAILER);
    } else {
      sent.append(out->buf, out->size);
    }
    buffer_unref(out);
    out = nullptr;
  }

  void start() { attach(); }

  // Runs while the loop owns the stream; true when a job was queued, false
  // when the stream is complete.
  bool advance() {
    if (gzip_failed(gz)) {
      ADD_FAILURE() << "deflate failed";
      return false;
    }
    if (gz->finished) {
      send();
      return false;
    }
    if (out->size > gap()) {
      send();
      attach();
    }
    queued += 1;
    if (gzip_input_pending(gz)) {
      gzip_continue(gz, this);
      return true;
    }
    // The leftover input is compressed: its buffer may go.
    buffer_unref(in);
    in = nullptr;
    if (pos < body.size()) {
      const size_t n = std::min(body.size() - pos, static_cast<size_t>(JOB_SIZE));
      in = make_input(bp, body.substr(pos, n));
      pos += n;
      adds += 1;
      gzip_add(gz, in, this);
      return true;
    }
    gzip_flush(gz);
    gzip_continue(gz, this);
    return true;
  }
};

// The event loop's side: queue what can be queued, sleep until a worker
// hands something back, collect in batches. Every stream comes back to the
// client it was allocated for.
void run_relays(gzip_client *c, Waiter *h, std::vector<Relay> &relays) {
  int outstanding = 0;
  for (Relay &r : relays) {
    r.start();
    if (r.advance()) outstanding += 1;
  }
  while (outstanding > 0) {
    const int seen = h->count();
    gzipencoder *items[GZIP_FINISHED_BATCH];
    const int n = gzip_get_finished(c, items, GZIP_FINISHED_BATCH);
    if (n == 0) {
      if (!h->wait_past(seen)) {
        ADD_FAILURE() << "no hand-back with " << outstanding << " jobs out";
        break;
      }
      continue;
    }
    for (int i = 0; i < n; i++) {
      outstanding -= 1;
      auto *r = static_cast<Relay *>(items[i]->conn);
      EXPECT_EQ(items[i]->client, c);
      ASSERT_TRUE(r >= relays.data() && r < relays.data() + relays.size()) << "another loop's stream";
      EXPECT_EQ(r->gz, items[i]);
      if (r->advance()) outstanding += 1;
    }
  }
}

void run_relays(Hub *h, std::vector<Relay> &relays) { run_relays(&h->c, h, relays); }

// Words, numbers, markup and now and then a burst of noise, so the
// compressor sees both redundant and incompressible stretches.
std::string mixed_text(size_t size, unsigned seed) {
  static constexpr const char *WORDS[] = {"the ",        "proxy ",   "<div class=\"row\">",
                                          "reply ",      "body\n",   "gzip, ",
                                          "0123456789 ", "Content ", "</div>\n",
                                          "request ",    "filter; ", "\t"};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 64);
  while (out.size() < size) {
    if (rng() % 50 == 0) {
      const int noise = 16 + static_cast<int>(rng() % 400);
      for (int i = 0; i < noise; i++) out += static_cast<char>(rng());
    } else {
      out += WORDS[rng() % std::size(WORDS)];
    }
  }
  out.resize(size);
  return out;
}

uint32_t le32(const std::string &s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

class GzipTest : public ::testing::Test {
 protected:
  static constexpr int BLOCK = 4096;
  void SetUp() override { bufferpool_init(&bp, BLOCK, 64); }
  // Every buffer is back and every pool block went back to its pool.
  void TearDown() override { bufferpool_release(&bp); }

  bufferpool bp;
};

// A one-job body and an empty one, with plain and chunk-framed buffers.
TEST_F(GzipTest, SmallBodiesAreValidGzipFiles) {
  Hub *h = make_hub(2);
  static constexpr unsigned char HEADER[] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03};
  for (std::string_view body : {std::string_view("0123456789"), std::string_view()}) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(testing::Message() << "body " << body.size() << " chunked " << chunked);
      gzipencoder *gz = gzip_alloc(&h->m, &h->c);
      ASSERT_NE(gz, nullptr);
      std::vector<Relay> one(1);
      one[0].gz = gz;
      one[0].bp = &bp;
      one[0].body = body;
      one[0].chunked = chunked;
      run_relays(h, one);
      EXPECT_EQ(one[0].adds, body.empty() ? 0 : 1);
      const std::string &file = one[0].sent;
      ASSERT_GE(file.size(), static_cast<size_t>(GZIP_HEADER_SIZE + GZIP_TRAILER_SIZE));
      EXPECT_EQ(0, std::memcmp(file.data(), HEADER, sizeof(HEADER)));
      const uint32_t crc =
          static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(body.data()), body.size()));
      EXPECT_EQ(le32(file, file.size() - 8), crc);
      EXPECT_EQ(le32(file, file.size() - 4), body.size());
      EXPECT_EQ(gunzip(file), body);
      EXPECT_FALSE(gzip_failed(gz));
      gzip_free(&h->m, gz);
    }
  }
}

// The first attach writes the header right after the chunk gap and nothing
// else; a buffer already holding anything but the gap is refused.
TEST_F(GzipTest, HeaderFollowsTheChunkGap) {
  Hub *h = make_hub(1);
  gzipencoder *gz = gzip_alloc(&h->m, &h->c);
  buffer *out = buffer_alloc(&bp);
  chunk_encode_start(out);
  gzip_set_output(gz, out);
  ASSERT_EQ(out->size, CHUNK_GAP + GZIP_HEADER_SIZE);
  EXPECT_EQ(std::string(out->buf, CHUNK_GAP), "      ");
  EXPECT_EQ(static_cast<unsigned char>(out->buf[CHUNK_GAP]), 0x1F);
  EXPECT_EQ(gzip_has_output(gz), 0);  // holds data, end not announced
  gzip_free(&h->m, gz);
  chunk_encode_end(out);  // gives the hidden bytes back before the release
  buffer_unref(out);
}

using GzipDeathTest = GzipTest;

std::string literal(const char *text) {
  std::string out;
  for (const char *p = text; *p; p++) {
    if (std::strchr("()*.+?[]{}|^$\\", *p)) out += '\\';
    out += *p;
  }
  return out;
}

TEST_F(GzipDeathTest, MisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int size : {1, 5, 7, 16}) {
    SCOPED_TRACE(size);
    EXPECT_DEATH(
        {
          Hub *h = make_hub(1);
          buffer *out = buffer_alloc(&bp);
          buffer_add(out, "xxxxxxxxxxxxxxxx", size);
          gzip_set_output(gzip_alloc(&h->m, &h->c), out);
        },
        literal("out->size == 0 || out->size == 6"));
  }
  EXPECT_DEATH(
      {
        Hub *h = make_hub(1);
        gzip_add(gzip_alloc(&h->m, &h->c), buffer_alloc(&bp), nullptr);
      },
      literal("gz->out != ((void *)0)"));
  EXPECT_DEATH(
      {
        Hub *h = make_hub(1);
        gzipencoder *gz = gzip_alloc(&h->m, &h->c);
        gzip_flush(gz);
        gzip_continue(gz, nullptr);
      },
      literal("gz->out != ((void *)0)"));
  // Neither leftover input nor an announced end: nothing for a worker to do.
  EXPECT_DEATH(
      {
        Hub *h = make_hub(1);
        gzipencoder *gz = gzip_alloc(&h->m, &h->c);
        gzip_set_output(gz, buffer_alloc(&bp));
        gzip_continue(gz, nullptr);
      },
      literal("!gz->finished && (gz->zstream.avail_in != 0 || gz->finishing)"));
}

// A job larger than its buffer can take fills it exactly and leaves input
// waiting; continue jobs, each after a fresh buffer, compress the rest.
TEST_F(GzipTest, FullBufferLeavesInputForContinueJobs) {
  Hub *h = make_hub(1);
  bufferpool small;
  bufferpool_init(&small, 64, 16);
  std::mt19937 rng(7);
  std::string body(16 * JOB_SIZE, '\0');
  for (char &c : body) c = static_cast<char>(rng());

  gzipencoder *gz = gzip_alloc(&h->m, &h->c);
  std::string file;
  buffer *out = buffer_alloc(&small);
  gzip_set_output(gz, out);
  buffer *in = make_input(&bp, body);
  ASSERT_TRUE(run_job(h, gz, in));
  EXPECT_EQ(out->size, out->capacity);
  EXPECT_TRUE(gzip_input_pending(gz));
  EXPECT_EQ(gzip_has_output(gz), 1);

  int continues = 0;
  auto fresh_output = [&] {
    file.append(out->buf, out->size);
    buffer_unref(out);
    out = buffer_alloc(&small);
    gzip_set_output(gz, out);
  };
  while (gzip_input_pending(gz)) {
    fresh_output();
    ASSERT_TRUE(run_job(h, gz, nullptr));
    continues += 1;
  }
  EXPECT_GT(continues, 1);
  EXPECT_EQ(gz->zstream.next_in, nullptr);
  buffer_unref(in);
  gzip_flush(gz);
  while (!gz->finished) {
    if (out->size > 0) fresh_output();
    ASSERT_TRUE(run_job(h, gz, nullptr));
  }
  file.append(out->buf, out->size);
  buffer_unref(out);
  EXPECT_FALSE(gzip_failed(gz));
  EXPECT_EQ(gunzip(file), body);
  gzip_free(&h->m, gz);
  bufferpool_release(&small);
}

// Attaching a buffer and announcing the end compress nothing on the calling
// thread: deflate's counters and the input cursor stay where the last job
// left them, and only the worker's job finishes the stream.
TEST_F(GzipTest, NoDeflateOnTheCallingThread) {
  Hub *h = make_hub(1);
  bufferpool small;
  bufferpool_init(&small, 64, 16);
  // More than deflate takes in before it must write: input is left over.
  std::string body(16 * JOB_SIZE, '\0');
  std::mt19937 rng(3);
  for (char &c : body) c = static_cast<char>(rng());

  for (bool leftover : {false, true}) {
    SCOPED_TRACE(testing::Message() << "leftover " << leftover);
    gzipencoder *gz = gzip_alloc(&h->m, &h->c);
    buffer *out = buffer_alloc(&small);
    gzip_set_output(gz, out);
    buffer *in = nullptr;
    if (leftover) {
      in = make_input(&bp, body);
      ASSERT_TRUE(run_job(h, gz, in));
      ASSERT_TRUE(gzip_input_pending(gz));
      buffer_unref(out);
      out = buffer_alloc(&small);
    }
    const uLong total_in = gz->zstream.total_in;
    const uLong total_out = gz->zstream.total_out;
    const uInt avail_in = gz->zstream.avail_in;
    const int before = out->size;
    if (leftover) gzip_set_output(gz, out);
    gzip_flush(gz);
    EXPECT_EQ(gz->zstream.total_in, total_in);
    EXPECT_EQ(gz->zstream.total_out, total_out);
    EXPECT_EQ(gz->zstream.avail_in, avail_in);
    EXPECT_EQ(out->size, before);
    EXPECT_FALSE(gz->finished);
    ASSERT_TRUE(run_job(h, gz, nullptr));
    EXPECT_GT(gz->zstream.total_out, total_out);
    EXPECT_EQ(gz->finished, leftover ? 0 : 1);  // random input outgrows 64 bytes
    buffer_unref(out);
    buffer_unref(in);
    gzip_free(&h->m, gz);
  }
  bufferpool_release(&small);
}

// An empty body's deflate data is 2 bytes; buffers sized so that 1, 3 or 7
// bytes are left for the 8-byte trailer grow for it, one with 8 does not.
// The chunk's hidden bytes stay hidden, so the chunk still closes.
TEST_F(GzipTest, TrailerGrowsABufferWithoutRoom) {
  Hub *h = make_hub(1);
  constexpr int EMPTY_DEFLATE = 2;
  for (bool chunked : {false, true}) {
    for (int room : {1, 3, 7, 8}) {
      SCOPED_TRACE(testing::Message() << "chunked " << chunked << " room " << room);
      const int framing = chunked ? CHUNK_GAP + CHUNK_TRAILER : 0;
      const int block = framing + GZIP_HEADER_SIZE + EMPTY_DEFLATE + room;
      bufferpool tiny;
      bufferpool_init(&tiny, block, 16);
      gzipencoder *gz = gzip_alloc(&h->m, &h->c);
      buffer *out = buffer_alloc(&tiny);
      if (chunked) chunk_encode_start(out);
      gzip_set_output(gz, out);
      gzip_flush(gz);
      ASSERT_TRUE(run_job(h, gz, nullptr));
      ASSERT_TRUE(gz->finished);
      EXPECT_EQ(out->capacity == tiny.blocksize - (chunked ? CHUNK_TRAILER : 0), room >= GZIP_TRAILER_SIZE);
      std::string file;
      if (chunked) {
        chunk_encode_end(out);
        file.assign(out->buf + CHUNK_GAP, out->size - CHUNK_GAP - CHUNK_TRAILER);
        EXPECT_EQ(std::string(out->buf, CHUNK_GAP), "14  \r\n");
        EXPECT_EQ(std::string(out->buf + out->size - CHUNK_TRAILER, CHUNK_TRAILER), "\r\n");
      } else {
        file.assign(out->buf, out->size);
      }
      EXPECT_EQ(file.size(), static_cast<size_t>(GZIP_HEADER_SIZE + EMPTY_DEFLATE + GZIP_TRAILER_SIZE));
      EXPECT_EQ(gunzip(file), "");
      buffer_unref(out);
      gzip_free(&h->m, gz);
      bufferpool_release(&tiny);
    }
  }
}

// At most GZIP_MAX_STREAMS at once; each one's deflate state fits in its
// work area, so a stream costs no system allocation.
TEST_F(GzipTest, StreamLimitAndWorkAreas) {
  Hub *h = make_hub(1);
  std::vector<gzipencoder *> streams;
  for (int i = 0; i < GZIP_MAX_STREAMS; i++) {
    gzipencoder *gz = gzip_alloc(&h->m, &h->c);
    ASSERT_NE(gz, nullptr) << i;
    streams.push_back(gz);
  }
  gzipencoder *first = streams.front();
  auto *state = reinterpret_cast<char *>(first->zstream.state);
  EXPECT_TRUE(state >= first->workarea && state < first->workarea + first->workarea_size);
  // The largest allocations come last; all of them landed in the area.
  EXPECT_GT(first->workarea_used, GZIP_WORKAREA_SIZE - 1024);

  EXPECT_EQ(gzip_alloc(&h->m, &h->c), nullptr);
  gzip_free(&h->m, streams.back());
  streams.pop_back();
  gzipencoder *again = gzip_alloc(&h->m, &h->c);
  EXPECT_NE(again, nullptr);
  streams.push_back(again);
  for (gzipencoder *gz : streams) gzip_free(&h->m, gz);
  EXPECT_EQ(h->m.free_streams, GZIP_MAX_STREAMS);
  gzip_free(&h->m, nullptr);
}

// With no stream allocated the loop's per-pass call must not contend with the
// workers: it returns while another holder has the results lock.
TEST_F(GzipTest, GetFinishedWithoutStreamsTakesNoLock) {
  Hub *h = make_hub(1);
  gzipencoder *items[GZIP_FINISHED_BATCH];
  pthread_mutex_lock(&h->c.results.lock);
  auto done = std::async(std::launch::async, [&] { return gzip_get_finished(&h->c, items, 1); });
  const bool returned = done.wait_for(5s) == std::future_status::ready;
  pthread_mutex_unlock(&h->c.results.lock);
  EXPECT_TRUE(returned);
  EXPECT_EQ(done.get(), 0);

  gzipencoder *gz = gzip_alloc(&h->m, &h->c);
  EXPECT_EQ(gzip_get_finished(&h->c, items, GZIP_FINISHED_BATCH), 0);  // nothing done yet, no wait
  gzip_free(&h->m, gz);
}

// 1 MB in 4 KiB jobs through real workers, chunk-framed, and the notify
// callback once per job, continue jobs included.
TEST_F(GzipTest, LongBodyInManyJobs) {
  Hub *h = make_hub(4);
  const std::string body = mixed_text(1 << 20, 1);
  std::vector<Relay> one(1);
  one[0].gz = gzip_alloc(&h->m, &h->c);
  one[0].bp = &bp;
  one[0].body = body;
  one[0].chunked = true;
  run_relays(h, one);
  EXPECT_EQ(one[0].adds, (1 << 20) / JOB_SIZE);
  const int jobs = one[0].queued;
  EXPECT_TRUE(h->wait_for_count(jobs));
  EXPECT_EQ(h->count(), jobs);
  EXPECT_FALSE(gzip_failed(one[0].gz));
  EXPECT_LT(one[0].sent.size(), body.size());
  EXPECT_TRUE(gunzip(one[0].sent) == body);
  gzip_free(&h->m, one[0].gz);
}

// Many streams in flight at once on 4 workers: any worker may take any
// stream, and no two streams' state or buffers mix.
TEST_F(GzipTest, ManyStreamsAtOnce) {
  Hub *h = make_hub(4);
  constexpr int STREAMS = 40;
  std::vector<std::string> bodies;
  for (int i = 0; i < STREAMS; i++) bodies.push_back(mixed_text(64 * 1024 + 777 * i, 100 + i));
  std::vector<Relay> relays(STREAMS);
  for (int i = 0; i < STREAMS; i++) {
    relays[i].gz = gzip_alloc(&h->m, &h->c);
    relays[i].bp = &bp;
    relays[i].body = bodies[i];
    relays[i].chunked = i % 2 == 0;
  }
  run_relays(h, relays);
  int jobs = 0;
  for (const Relay &r : relays) jobs += r.queued;
  EXPECT_TRUE(h->wait_for_count(jobs));
  EXPECT_EQ(h->count(), jobs);
  for (int i = 0; i < STREAMS; i++) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(gzip_failed(relays[i].gz));
    EXPECT_TRUE(gunzip(relays[i].sent) == bodies[i]);
    gzip_free(&h->m, relays[i].gz);
  }
  EXPECT_EQ(h->m.free_streams, GZIP_MAX_STREAMS);
}

// Several loops, each with its client and its own buffer pool, share one
// module and its workers: each stream comes back to the loop that queued it,
// notified on that loop's client only, and decompresses to its body.
TEST_F(GzipTest, EachLoopGetsBackItsOwnStreams) {
  constexpr int LOOPS = 4;
  constexpr int STREAMS = 12;
  Hub *h = make_hub(4);
  struct Loop : Waiter {
    gzip_client c;
    bufferpool bp;
    std::vector<std::string> bodies;
    std::vector<Relay> relays;
  };
  auto *loops = new Loop[LOOPS];  // never deleted: the workers may still name a client
  for (int t = 0; t < LOOPS; t++) {
    Loop &l = loops[t];
    gzip_client_init(&l.c, &h->m, hub_notify, static_cast<Waiter *>(&l));
    bufferpool_init(&l.bp, BLOCK, 64);
    for (int i = 0; i < STREAMS; i++) l.bodies.push_back(mixed_text(20 * 1024 + 333 * i, 1000 * t + i));
    l.relays.resize(STREAMS);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < LOOPS; t++)
    threads.emplace_back([&, t] {
      Loop &l = loops[t];
      for (int i = 0; i < STREAMS; i++) {
        l.relays[i].gz = gzip_alloc(&h->m, &l.c);
        ASSERT_NE(l.relays[i].gz, nullptr);
        l.relays[i].bp = &l.bp;
        l.relays[i].body = l.bodies[i];
        l.relays[i].chunked = (t + i) % 2 == 0;
      }
      EXPECT_EQ(l.c.streams.load(), STREAMS);
      run_relays(&l.c, &l, l.relays);
      int jobs = 0;
      for (const Relay &r : l.relays) jobs += r.queued;
      EXPECT_TRUE(l.wait_for_count(jobs));
      EXPECT_EQ(l.count(), jobs);
      for (int i = 0; i < STREAMS; i++) {
        EXPECT_FALSE(gzip_failed(l.relays[i].gz));
        EXPECT_TRUE(gunzip(l.relays[i].sent) == l.bodies[i]) << t << " " << i;
        gzip_free(&h->m, l.relays[i].gz);
      }
      EXPECT_EQ(l.c.streams.load(), 0);
      bufferpool_release(&l.bp);
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(h->m.free_streams, GZIP_MAX_STREAMS);
}

// The stream budget holds for all loops together.
TEST_F(GzipTest, StreamLimitIsSharedByTheLoops) {
  Hub *h = make_hub(1);
  auto *other = new gzip_client;  // never deleted, like the module
  gzip_client_init(other, &h->m, nullptr, nullptr);
  constexpr int LOOPS = 4;
  std::vector<std::vector<gzipencoder *>> got(LOOPS);
  std::vector<std::thread> threads;
  for (int t = 0; t < LOOPS; t++)
    threads.emplace_back([&, t] {
      gzip_client *c = t % 2 ? other : &h->c;
      for (int i = 0; i < GZIP_MAX_STREAMS; i++)
        if (gzipencoder *gz = gzip_alloc(&h->m, c)) got[t].push_back(gz);
    });
  for (std::thread &t : threads) t.join();
  size_t total = 0;
  for (const auto &g : got) total += g.size();
  EXPECT_EQ(total, static_cast<size_t>(GZIP_MAX_STREAMS));
  EXPECT_EQ(h->c.streams.load() + other->streams.load(), GZIP_MAX_STREAMS);
  EXPECT_EQ(gzip_alloc(&h->m, other), nullptr);
  for (const auto &g : got)
    for (gzipencoder *gz : g) gzip_free(&h->m, gz);
  EXPECT_EQ(h->m.free_streams, GZIP_MAX_STREAMS);
}

}  // namespace
