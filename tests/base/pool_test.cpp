#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/pool.h"

TEST(PoolTest, HandsOutPrefillThenFallsBackToSystem) {
  pool p;
  pool_init(&p, 32, 10);
  EXPECT_EQ(p.numfree, 10);
  EXPECT_EQ(p.allocated, 10);
  EXPECT_EQ(pool_is_empty(&p), 0);

  std::vector<void *> out;
  for (int i = 0; i < 10; i++) out.push_back(pool_alloc(&p));
  EXPECT_EQ(std::set<void *>(out.begin(), out.end()).size(), 10u);
  EXPECT_EQ(p.allocated, 10);
  EXPECT_EQ(pool_is_empty(&p), 1);

  out.push_back(pool_alloc(&p));  // beyond the budget: still an object
  EXPECT_NE(out.back(), nullptr);
  EXPECT_EQ(p.allocated, 11);
  EXPECT_EQ(pool_is_empty(&p), 1);

  for (void *o : out) pool_free(&p, o);
  // The free list holds 10; the 11th went back to the system.
  EXPECT_EQ(p.numfree, 10);
  EXPECT_EQ(p.allocated, 10);
  EXPECT_EQ(pool_is_empty(&p), 0);
  pool_release(&p);
}

TEST(PoolTest, LastFreedComesBackFirst) {
  pool p;
  pool_init(&p, 8, 16);
  void *a = pool_alloc(&p);
  void *b = pool_alloc(&p);
  pool_free(&p, a);
  pool_free(&p, b);
  EXPECT_EQ(pool_alloc(&p), b);
  EXPECT_EQ(pool_alloc(&p), a);
  pool_free(&p, a);
  pool_free(&p, b);
  pool_release(&p);
}

// A budget below the pre-fill must not overrun the free list: it gets as many
// ready objects as it has slots, and frees beyond that go to the system.
TEST(PoolTest, SmallBudgetPrefillsOnlyItsSlots) {
  for (int budget : {0, 1, 3, 9}) {
    SCOPED_TRACE(budget);
    pool p;
    pool_init(&p, 16, budget);
    EXPECT_EQ(p.numfree, budget);
    EXPECT_EQ(p.allocated, budget);
    EXPECT_EQ(pool_is_empty(&p), budget == 0 ? 1 : 0);
    std::vector<void *> out;
    for (int i = 0; i < 12; i++) out.push_back(pool_alloc(&p));
    EXPECT_EQ(pool_is_empty(&p), 1);
    EXPECT_EQ(p.allocated, 12);
    for (void *o : out) pool_free(&p, o);
    EXPECT_EQ(p.numfree, budget);
    EXPECT_EQ(p.allocated, budget);
    pool_release(&p);
  }
}

TEST(PoolDeathTest, AssertsOnBadArgumentsAndUnbalancedRelease) {
  pool p;
  EXPECT_DEATH(pool_init(&p, 0, 10), "objectsize > 0");
  EXPECT_DEATH(pool_init(&p, 8, -1), "maxcapacity >= 0");
  pool_init(&p, 8, 10);
  void *o = pool_alloc(&p);
  EXPECT_DEATH(pool_release(&p), "p->allocated == p->numfree");
  pool_free(&p, o);
  pool_release(&p);
}
