#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <semaphore>
#include <thread>
#include <vector>

#include "base/queue.h"

namespace {

void *item(std::uintptr_t v) { return reinterpret_cast<void *>(v); }
std::uintptr_t value(void *p) { return reinterpret_cast<std::uintptr_t>(p); }

class QueueTest : public ::testing::Test {
 protected:
  void TearDown() override { queue_release(&q); }
  queue q;
};

}  // namespace

TEST_F(QueueTest, SizeOneGrowsOnFirstAdd) {
  queue_init(&q, 1);
  EXPECT_EQ(queue_is_empty(&q), 1);
  queue_add_fast(&q, item(7));
  EXPECT_EQ(q.capacity, 2);
  EXPECT_EQ(queue_length(&q), 1);
  void *out[2];
  ASSERT_EQ(queue_remove_many(&q, out, 2), 1);
  EXPECT_EQ(value(out[0]), 7u);
}

// A ring of 4 holds 3 items and doubles on the 4th add, keeping the order
// wherever the items sat, wrapped or not.
TEST(QueueGrowTest, GrowsWhenOneSlotShortFromEveryHeadPosition) {
  for (int offset = 0; offset < 4; offset++) {
    SCOPED_TRACE(offset);
    queue q;
    queue_init(&q, 4);
    for (int i = 0; i < offset; i++) {
      queue_add(&q, item(100));
      queue_remove_wait(&q);
    }
    EXPECT_EQ(q.head, offset);
    for (std::uintptr_t i = 1; i <= 3; i++) queue_add(&q, item(i));
    EXPECT_EQ(q.capacity, 4);
    queue_add(&q, item(4));
    EXPECT_EQ(q.capacity, 8);
    EXPECT_EQ(q.head, 0);
    EXPECT_EQ(queue_length(&q), 4);
    for (std::uintptr_t i = 5; i <= 6; i++) queue_add(&q, item(i));
    for (std::uintptr_t i = 1; i <= 6; i++) EXPECT_EQ(value(queue_remove_wait(&q)), i);
    EXPECT_EQ(queue_is_empty(&q), 1);
    queue_release(&q);
  }
}

TEST_F(QueueTest, RemoveManyInOrderInBatchesAndResetsWhenEmptied) {
  queue_init(&q, 8);
  void *out[8];
  EXPECT_EQ(queue_remove_many(&q, out, 8), 0);
  for (std::uintptr_t i = 0; i < 5; i++) queue_add(&q, item(90 + i));
  ASSERT_EQ(queue_remove_many(&q, out, 5), 5);
  EXPECT_EQ(q.head, 0);  // emptied: back to slot 0
  for (std::uintptr_t i = 0; i < 5; i++) queue_add(&q, item(90 + i));
  ASSERT_EQ(queue_remove_many(&q, out, 3), 3);  // block path, leaves two
  EXPECT_EQ(q.head, 3);
  // Items now run from slot 3 over the end of the ring to slot 1.
  for (std::uintptr_t i = 1; i <= 5; i++) queue_add(&q, item(i));
  EXPECT_EQ(q.head, 3);
  EXPECT_LT(q.tail, q.head);  // wrapped
  ASSERT_EQ(queue_remove_many(&q, out, 2), 2);
  EXPECT_EQ(value(out[0]), 93u);
  EXPECT_EQ(value(out[1]), 94u);
  ASSERT_EQ(queue_remove_many(&q, out, 3), 3);
  for (std::uintptr_t i = 0; i < 3; i++) EXPECT_EQ(value(out[i]), i + 1);
  ASSERT_EQ(queue_remove_many(&q, out, 8), 2);
  EXPECT_EQ(value(out[0]), 4u);
  EXPECT_EQ(value(out[1]), 5u);
  EXPECT_EQ(q.head, 0);
  EXPECT_EQ(q.tail, 0);
  EXPECT_EQ(queue_length(&q), 0);
}

TEST_F(QueueTest, RemoveWaitBlocksUntilAnotherThreadAdds) {
  queue_init(&q, 2);
  std::binary_semaphore started{0};
  std::atomic<bool> returned{false};
  std::thread consumer([&] {
    started.release();
    EXPECT_EQ(value(queue_remove_wait(&q)), 55u);
    returned = true;
  });
  started.acquire();
  EXPECT_FALSE(returned.load());
  queue_add(&q, item(55));
  consumer.join();
  EXPECT_TRUE(returned.load());
}

// Producers tag each item with their id and a sequence number; every item must
// arrive exactly once, and each consumer must see each producer's items in
// the order they were added.
namespace {

constexpr int kProducers = 4;
constexpr std::uintptr_t kPerProducer = 20000;
constexpr std::uintptr_t kStop = 0;  // items are never 0

void *tagged(std::uintptr_t producer, std::uintptr_t seq) { return item((producer << 32) | (seq + 1)); }

struct Seen {
  std::vector<std::vector<std::uint8_t>> count =
      std::vector<std::vector<std::uint8_t>>(kProducers, std::vector<std::uint8_t>(kPerProducer, 0));
  void merge_check(const std::vector<void *> &got) {
    std::vector<std::uintptr_t> last(kProducers, 0);
    for (void *p : got) {
      const std::uintptr_t producer = value(p) >> 32, seq = (value(p) & 0xFFFFFFFFu) - 1;
      ASSERT_LT(producer, static_cast<std::uintptr_t>(kProducers));
      ASSERT_LT(seq, kPerProducer);
      EXPECT_TRUE(last[producer] == 0 || seq + 1 > last[producer]) << "out of order";
      last[producer] = seq + 1;
      count[producer][seq] += 1;
    }
  }
  void expect_each_once() {
    for (int p = 0; p < kProducers; p++)
      for (std::uintptr_t s = 0; s < kPerProducer; s++) ASSERT_EQ(count[p][s], 1) << p << "/" << s;
  }
};

void produce(queue *q, std::uintptr_t id) {
  for (std::uintptr_t s = 0; s < kPerProducer; s++) queue_add(q, tagged(id, s));
}

}  // namespace

TEST_F(QueueTest, ThreadedWaitingConsumersLoseAndDuplicateNothing) {
  constexpr int kConsumers = 3;
  queue_init(&q, 4);  // small, so the ring grows under contention
  std::vector<std::vector<void *>> got(kConsumers);
  std::counting_semaphore<kConsumers> exited{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; c++) {
    threads.emplace_back([&, c] {
      for (void *p; (p = queue_remove_wait(&q)) != item(kStop);) got[c].push_back(p);
      exited.release();
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) producers.emplace_back(produce, &q, p);
  for (auto &t : producers) t.join();
  // One stop marker at a time: a burst added to a non-empty queue wakes
  // no further sleeper, so each marker waits for the previous consumer to go.
  for (int c = 0; c < kConsumers; c++) {
    queue_add(&q, item(kStop));
    exited.acquire();
  }
  for (auto &t : threads) t.join();
  Seen seen;
  for (const auto &g : got) seen.merge_check(g);
  seen.expect_each_once();
  EXPECT_EQ(queue_is_empty(&q), 1);
}

TEST_F(QueueTest, ThreadedRemoveManyCollectsEverythingInOrder) {
  queue_init(&q, 2);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) producers.emplace_back(produce, &q, p);
  std::vector<void *> got;
  got.reserve(kProducers * kPerProducer);
  void *batch[64];
  // Bounded: stops at the total, or fails after a generous number of passes.
  for (long pass = 0; got.size() < kProducers * kPerProducer && pass < 100000000L; pass++) {
    const int n = queue_remove_many(&q, batch, 64);
    got.insert(got.end(), batch, batch + n);
    if (n == 0) std::this_thread::yield();
  }
  for (auto &t : producers) t.join();
  void *extra[1];
  EXPECT_EQ(queue_remove_many(&q, extra, 1), 0);
  ASSERT_EQ(got.size(), kProducers * kPerProducer);
  Seen seen;
  seen.merge_check(got);
  seen.expect_each_once();
}

TEST(QueueDeathTest, SizeMustBePositive) {
  queue q;
  EXPECT_DEATH(queue_init(&q, 0), "size > 0");
}
