/*
 * Prints the failed condition to stderr and flushes it before abort, which need not flush streams.
 */
#include "base/assert.h"

#include <cstdio>
#include <cstdlib>

namespace brondell_detail {
void assert_fail(const char *text, const char *file, const char *function) noexcept {
  std::fprintf(stderr, "brondell: %s:%s: Assertion `%s' failed.\n", file, function, text);
  std::fflush(stderr);
  std::abort();
}
}  // namespace brondell_detail
