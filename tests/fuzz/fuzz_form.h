#pragma once
// What the targets of the form check share: the configured checks compiled,
// pools for the request head and the checks' decoded copies, and the client
// address their refusals name.

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/buffer.h"
#include "filter/filter.h"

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

}  // namespace fuzz
