// The block page's id substitution, on which its Content-Length depends.
#include "core/errorreply.h"

#include <gtest/gtest.h>

#include <string>

#include "base/buffer.h"

namespace {

TEST(ErrorReply, BlockPageNamesTheIdAtEveryMarkEscaped) {
  struct Case {
    std::string page, id, filled;
  } cases[] = {
      {"<p>{request_id}</p>", "0123456789abcdef", "<p>0123456789abcdef</p>"},
      {"{request_id}{request_id}", "ab", "abab"},
      {"no mark {request_i}", "ab", "no mark {request_i}"},
      {"", "ab", ""},
      {"{request_id}", "<b>&\"'", "&lt;b&gt;&amp;&quot;&#39;"},
      // A page read from a file may hold NUL bytes.
      {std::string("a\0{request_id}", 14), "x", std::string("a\0x", 3)},
  };
  constexpr int BLOCK = 64;  // small, so that a page grows the buffer
  bufferpool pool;
  bufferpool_init(&pool, BLOCK, 4);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.page);
    buffer *b = buffer_alloc(&pool);
    EXPECT_EQ(errorreply_fill_page(nullptr, c.page, c.id), static_cast<int>(c.filled.size()));
    EXPECT_EQ(errorreply_fill_page(b, c.page, c.id), static_cast<int>(c.filled.size()));
    EXPECT_EQ(std::string(b->buf, static_cast<size_t>(b->size)), c.filled);
    buffer_unref(b);
  }
  bufferpool_release(&pool);
}

}  // namespace
