#include <gtest/gtest.h>

#include <climits>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer.h"

namespace {

class BufferTest : public ::testing::Test {
 protected:
  static constexpr int kBlock = 1024;
  void SetUp() override { bufferpool_init(&bp, kBlock, 10); }
  void TearDown() override { bufferpool_release(&bp); }

  bufferpool bp;
};

std::string contents(const buffer *b) { return std::string(b->buf, static_cast<size_t>(b->size)); }

}  // namespace

TEST_F(BufferTest, NewBufferIsEmptyTerminatedBlock) {
  buffer *b = buffer_alloc(&bp);
  EXPECT_EQ(b->size, 0);
  EXPECT_EQ(b->buf[0], 0);
  EXPECT_EQ(b->capacity, kBlock);
  EXPECT_EQ(b->refcount, 1);
  EXPECT_EQ(b->owner, &bp);
  buffer_unref(b);
}

TEST_F(BufferTest, ExactFillLeavesNoTerminatorOneMoreDoubles) {
  buffer *b = buffer_alloc(&bp);
  std::string full(kBlock, 'a');
  b->buf[kBlock - 1] = 'z';  // a terminator written past the data would show here
  buffer_add(b, full.data(), kBlock);
  EXPECT_EQ(b->capacity, kBlock);
  EXPECT_EQ(b->size, kBlock);
  EXPECT_EQ(contents(b), full);

  buffer_add(b, "b", 1);
  EXPECT_EQ(b->capacity, 2 * kBlock);
  EXPECT_EQ(b->size, kBlock + 1);
  EXPECT_EQ(std::strlen(b->buf), static_cast<size_t>(kBlock + 1));
  EXPECT_EQ(std::string(b->buf), full + "b");
  buffer_unref(b);
}

TEST_F(BufferTest, LargeAppendDoublesAsOftenAsNeeded) {
  buffer *b = buffer_alloc(&bp);
  std::string data(3 * kBlock, 'x');
  buffer_add(b, data.data(), static_cast<int>(data.size()));
  EXPECT_EQ(b->capacity, 4 * kBlock);
  EXPECT_EQ(contents(b), data);
  EXPECT_EQ(b->buf[b->size], 0);
  buffer_unref(b);
}

TEST_F(BufferTest, GrowKeepsBytesAndReturnsBlockToPool) {
  buffer *b = buffer_alloc(&bp);
  buffer_add(b, "hello", 5);
  const int free_before = bp.blocks.numfree;
  buffer_grow(b, 3000);  // an exact size, as the request reader does
  EXPECT_EQ(b->capacity, 3000);
  EXPECT_EQ(contents(b), "hello");
  EXPECT_EQ(bp.blocks.numfree, free_before + 1);
  buffer_grow(b, 3001);  // grown storage goes to the system, not the pool
  EXPECT_EQ(bp.blocks.numfree, free_before + 1);
  EXPECT_EQ(contents(b), "hello");
  buffer_unref(b);
}

TEST_F(BufferTest, ResetKeepsGrownStorageWhichReleaseGivesToSystem) {
  buffer *b = buffer_alloc(&bp);
  std::string data(kBlock + 10, 'q');
  buffer_add(b, data.data(), static_cast<int>(data.size()));
  buffer_reset(b);
  EXPECT_EQ(b->size, 0);
  EXPECT_EQ(b->buf[0], 0);
  EXPECT_EQ(b->capacity, 2 * kBlock);

  const int blocks_free = bp.blocks.numfree;
  const int records_free = bp.buffers.numfree;
  buffer_unref(b);
  EXPECT_EQ(bp.blocks.numfree, blocks_free);
  EXPECT_EQ(bp.buffers.numfree, records_free + 1);
  // A record coming back from the pool gets a fresh block, not the grown storage.
  buffer *again = buffer_alloc(&bp);
  EXPECT_EQ(again, b);
  EXPECT_EQ(again->capacity, kBlock);
  EXPECT_EQ(again->size, 0);
  buffer_unref(again);
}

TEST_F(BufferTest, RefcountReleasesOnLastUnref) {
  buffer_unref(nullptr);
  buffer *b = buffer_alloc(&bp);
  buffer_add(b, "kept", 4);
  EXPECT_EQ(buffer_ref(b), b);
  EXPECT_EQ(b->refcount, 2);
  const int records_free = bp.buffers.numfree;
  buffer_unref(b);
  EXPECT_EQ(b->refcount, 1);
  EXPECT_EQ(contents(b), "kept");
  EXPECT_EQ(bp.buffers.numfree, records_free);
  buffer_unref(b);
  EXPECT_EQ(bp.buffers.numfree, records_free + 1);
}

TEST_F(BufferTest, AddIntFormatsAsDecimal) {
  const struct {
    int value;
    const char *text;
  } cases[] = {{0, "0"}, {42, "42"}, {-7, "-7"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
  for (const auto &c : cases) {
    buffer *b = buffer_alloc(&bp);
    buffer_add(b, "n=", 2);
    buffer_add_int(b, c.value);
    EXPECT_EQ(std::string(b->buf), std::string("n=") + c.text);
    buffer_unref(b);
  }
}

TEST(BufferPoolTest, IsEmptyFollowsBlocksNotAllocation) {
  bufferpool bp;
  bufferpool_init(&bp, 64, 10);
  EXPECT_EQ(bp.blocksize, 64);
  EXPECT_EQ(bufferpool_is_empty(&bp), 0);
  buffer *held[12];
  for (int i = 0; i < 9; i++) held[i] = buffer_alloc(&bp);
  EXPECT_EQ(bufferpool_is_empty(&bp), 0);  // one cached block left
  held[9] = buffer_alloc(&bp);
  EXPECT_EQ(bufferpool_is_empty(&bp), 1);
  held[10] = buffer_alloc(&bp);  // past the budget, still served
  held[11] = buffer_alloc(&bp);
  EXPECT_EQ(held[11]->capacity, 64);
  EXPECT_EQ(bufferpool_is_empty(&bp), 1);
  buffer_unref(held[11]);
  EXPECT_EQ(bufferpool_is_empty(&bp), 0);
  for (int i = 0; i < 11; i++) buffer_unref(held[i]);
  // The free lists keep their budget; the rest went back to the system.
  EXPECT_EQ(bp.blocks.numfree, 10);
  EXPECT_EQ(bp.blocks.allocated, 10);
  EXPECT_EQ(bp.buffers.numfree, 10);
  bufferpool_release(&bp);
}

TEST(BufferDeathTest, QuotedAssertionsFire) {
  bufferpool bad;
  EXPECT_DEATH(bufferpool_init(&bad, 0, 10), "size > 0");

  bufferpool bp;
  bufferpool_init(&bp, 128, 10);
  buffer *b = buffer_alloc(&bp);
  const char *grow = "newsize > 0 && newsize > capacity";
  EXPECT_DEATH(buffer_grow(b, 128), grow);
  EXPECT_DEATH(buffer_grow(b, 64), grow);
  EXPECT_DEATH(buffer_grow(b, 0), grow);
  EXPECT_DEATH(buffer_grow(b, -1), grow);
  EXPECT_DEATH(buffer_add(b, "x", -1), "len >= 0");
  EXPECT_DEATH(
      {
        buffer_unref(b);
        buffer_unref(b);
      },
      "b->refcount > 0");
  EXPECT_DEATH(bufferpool_release(&bp), "p->allocated == p->numfree");
  buffer_unref(b);
  bufferpool_release(&bp);
}

// Released on another thread, a buffer waits on its pool's stack: the free
// lists do not change until the owner collects, and then record and block
// are reused. Grown storage and a block dropped by a foreign grow go to the
// system, and the pool's count still balances at release.
TEST_F(BufferTest, ForeignReleaseComesBackOnCollect) {
  const int blocks_free = bp.blocks.numfree;
  const int records_free = bp.buffers.numfree;
  buffer *plain = buffer_alloc(&bp);
  buffer *grown = buffer_alloc(&bp);
  buffer_grow(grown, 2 * kBlock);
  buffer *shared = buffer_ref(buffer_alloc(&bp));
  buffer *regrown = buffer_alloc(&bp);
  std::thread([&] {
    buffer_unref(plain);
    buffer_unref(grown);
    buffer_unref(shared);  // the owner still holds it: nothing is released
    std::string data(kBlock + 1, 'g');
    buffer_add(regrown, data.data(), static_cast<int>(data.size()));  // its block goes to the system
  }).join();
  EXPECT_EQ(bp.buffers.numfree, records_free - 4);
  EXPECT_EQ(bp.blocks.numfree, blocks_free - 3);
  EXPECT_EQ(shared->refcount, 1);
  bufferpool_collect(&bp);
  EXPECT_EQ(bp.buffers.numfree, records_free - 2);
  EXPECT_EQ(bp.blocks.numfree, blocks_free - 3 + 1);
  EXPECT_EQ(bp.blocks.allocated, blocks_free - 1);
  buffer *again = buffer_alloc(&bp);
  EXPECT_TRUE(again == plain || again == grown);
  EXPECT_EQ(again->capacity, kBlock);
  buffer_unref(again);
  buffer_unref(shared);
  buffer_unref(regrown);
}

// An empty free list drains the stack first, so a pool whose buffers all
// come back from other threads never goes to the system in the steady state.
TEST(BufferPoolTest, AllocDrainsHandbackBeforeTheSystem) {
  constexpr int kKeep = 4;
  bufferpool bp;
  bufferpool_init(&bp, 64, kKeep);
  std::vector<buffer *> held;
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < kKeep; i++) held.push_back(buffer_alloc(&bp));
    EXPECT_EQ(bp.blocks.allocated, kKeep);
    EXPECT_EQ(bp.buffers.allocated, kKeep);
    EXPECT_EQ(bufferpool_is_empty(&bp), 1);
    std::thread([&] {
      for (buffer *b : held) buffer_unref(b);
    }).join();
    held.clear();
    EXPECT_EQ(bufferpool_is_empty(&bp), 0);  // waiting to be collected counts as free
  }
  bufferpool_release(&bp);
}

// Holders on several threads let go at once: exactly one release per
// buffer, every record back in its pool, and a pool set up on one thread
// and adopted by another keeps working there.
TEST(BufferPoolTest, ConcurrentHoldersReleaseOnce) {
  constexpr int kBuffers = 2000;
  constexpr int kHolders = 4;
  bufferpool bp;
  bufferpool_init(&bp, 128, kBuffers);
  std::thread owner([&] {
    bufferpool_adopt(&bp);
    std::vector<buffer *> all;
    for (int i = 0; i < kBuffers; i++) {
      buffer *b = buffer_alloc(&bp);
      for (int h = 0; h < kHolders; h++) buffer_ref(b);
      all.push_back(b);
    }
    for (buffer *b : all) buffer_unref(b);  // the holders decide who is last
    std::atomic<int> running{kHolders};
    std::vector<std::thread> holders;
    for (int h = 0; h < kHolders; h++)
      holders.emplace_back([&] {
        for (buffer *b : all) buffer_unref(b);
        running--;
      });
    while (running.load() > 0) {
      bufferpool_collect(&bp);  // racing the pushes
      buffer_unref(buffer_alloc(&bp));
    }
    for (auto &t : holders) t.join();
    bufferpool_release(&bp);
  });
  owner.join();
}
