/*
 * Runs failing assertions in child processes and matches their stderr output.
 */
#include <gtest/gtest.h>

#include "base/assert.h"

TEST(AssertDeathTest, PrintsTextFileAndFunction) {
  int buffer = 1, serverread = 2;
  EXPECT_DEATH(BR_ASSERT(buffer == serverread), "buffer == serverread.*");
  // gtest compiles a TEST body into a method named TestBody.
  EXPECT_DEATH(BR_ASSERT_TEXT(buffer == serverread, "conn->serverread == buffer"),
               "assert_test.cpp.*TestBody.*conn->serverread == buffer");
}
