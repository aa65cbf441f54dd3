// A 1 GiB upload streams through the proxy intact while its memory stays
// bounded. Both ends checksum the stream instead of storing it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cstring>
#include <thread>

#include "e2e/harness.h"

using namespace e2e;

namespace {

#if defined(__SANITIZE_ADDRESS__)
// The sanitizers slow every byte down; a quarter of the size still crosses
// 2^28 and keeps the suite fast.
constexpr uint64_t UPLOAD_BYTES = 256ull << 20;
#else
constexpr uint64_t UPLOAD_BYTES = 1ull << 30;
#endif
constexpr size_t BLOCK = 1 << 20;

}  // namespace

TEST(Upload, OneGigabytePassesIntactWithBoundedMemory) {
  Trio t;
  ASSERT_TRUE(t.proxy.started);
  Client &c = t.c;
  long rss_before = t.proxy.peak_rss_kb();

  std::string block(BLOCK, '\0');
  uint32_t x = 7;
  for (auto &ch : block) {
    x = x * 1664525 + 1013904223;
    ch = static_cast<char>(x >> 23);
  }

  ASSERT_TRUE(
      c.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: application/octet-stream\r\n"
             "Content-Length: " +
             std::to_string(UPLOAD_BYTES) + "\r\n\r\n"));
  uLong sent_crc = crc32(0L, Z_NULL, 0);
  bool send_ok = true;
  std::thread sender([&] {
    for (uint64_t off = 0; off < UPLOAD_BYTES && send_ok; off += BLOCK) {
      // Vary each block so that a repeated or dropped block shows.
      std::memcpy(block.data(), &off, sizeof off);
      sent_crc = crc32(sent_crc, reinterpret_cast<const Bytef *>(block.data()), BLOCK);
      send_ok = c.send(block);
    }
  });

  BackendConn &bc = t.bc;
  bc = t.be.accept();
  ASSERT_GE(bc.fd, 0);
  std::string head = bc.read_head();
  EXPECT_NE(head.find("Content-Length: " + std::to_string(UPLOAD_BYTES) + "\r\n"), std::string::npos) << head;
  uLong got_crc = crc32(0L, Z_NULL, 0);
  uint64_t got = bc.pending.size();
  got_crc = crc32(got_crc, reinterpret_cast<const Bytef *>(bc.pending.data()), bc.pending.size());
  bc.pending.clear();
  std::string buf(BLOCK, '\0');
  while (got < UPLOAD_BYTES) {
    pollfd p{bc.fd, POLLIN, 0};
    if (poll(&p, 1, WAIT_MS) <= 0) break;
    ssize_t n = recv(bc.fd, buf.data(), std::min<uint64_t>(buf.size(), UPLOAD_BYTES - got), 0);
    if (n <= 0) break;
    got_crc = crc32(got_crc, reinterpret_cast<const Bytef *>(buf.data()), static_cast<uInt>(n));
    got += static_cast<uint64_t>(n);
  }
  sender.join();
  ASSERT_TRUE(send_ok);
  EXPECT_EQ(got, UPLOAD_BYTES);
  EXPECT_EQ(got_crc, sent_crc) << "the body changed on the way";

  EXPECT_EQ(t.answer(ok_reply("received")).body, "received");

  long rss_after = t.proxy.peak_rss_kb();
  ASSERT_GT(rss_before, 0);
  EXPECT_LT(rss_after - rss_before, 32 * 1024)
      << "peak memory grew from " << rss_before << " kB to " << rss_after << " kB";
}
