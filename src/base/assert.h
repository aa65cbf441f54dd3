#pragma once
// Fatal assertions: always compiled in, whatever the build type. A broken
// invariant in a proxy corrupts other people's traffic, so we stop instead.

namespace brondell_detail {
[[noreturn]] void assert_fail(const char *text, const char *file, const char *function) noexcept;
}

// Prints the condition as written.
#define BR_ASSERT(cond) ((cond) ? (void)0 : ::brondell_detail::assert_fail(#cond, __FILE__, __func__))

// Prints a given text, for invariants whose documented wording differs from
// the C++ spelling of the condition (for example "conn->serverread == ((void *)0)").
#define BR_ASSERT_TEXT(cond, text) \
  ((cond) ? (void)0 : ::brondell_detail::assert_fail(text, __FILE__, __func__))
