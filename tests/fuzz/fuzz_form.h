#pragma once
// What the targets of the form check share: the configured checks compiled,
// pools for the request head and the checks' decoded copies, and the client
// address their refusals name.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "base/buffer.h"
#include "filter/filter.h"
#include "fuzz/fuzz_common.h"
#include "http/http.h"

namespace fuzz {

constexpr int FORM_POOL_BLOCK = 1024;
constexpr int FORM_POOL_COUNT = 16;

inline void form_check_setup(bufferpool *requestpool, bufferpool *filterpool, sockaddr_in6 *client) {
  filter_init();
  bufferpool_init(requestpool, FORM_POOL_BLOCK, FORM_POOL_COUNT);
  bufferpool_init(filterpool, FORM_POOL_BLOCK, FORM_POOL_COUNT);
  auto *v4 = reinterpret_cast<sockaddr_in *>(client);
  v4->sin_family = AF_INET;
  v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

// Parses `head` into r (its buffer from requestpool) and runs the head's
// checks, which must pass and leave a body for the form check to examine.
inline void form_head(http_request *r, http_parse *p, bufferpool *requestpool, const std::string &head,
                      const filter_context &ctx) {
  buffer *b = buffer_alloc(requestpool);
  buffer_add(b, head.data(), static_cast<int>(head.size()));
  http_init_request(r, b, p);
  FUZZ_CHECK(http_parse_request(r, p) == http_parse_result::ok);
  FUZZ_CHECK(filter_check_head(r, ctx) == filter_head_verdict::pass);
  FUZZ_CHECK(r->form_post == 1);
}

}  // namespace fuzz
