// The per-address connection count of client_maxconn: how addresses group,
// counting up to the limit and back, a table whose stripes fill up, the
// refusal line's rate, and several loops counting at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/clientlimit.h"

namespace {

sockaddr_28 addr_of(const std::string &text, int port = 1234) {
  sockaddr_28 a{};
  if (text.find(':') == std::string::npos) {
    sockaddr_in *v4 = reinterpret_cast<sockaddr_in *>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &v4->sin_addr), 1) << text;
  } else {
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
  }
  return a;
}

struct Table {
  clientlimit t{};
  Table(int max_clients, int limit) { EXPECT_TRUE(clientlimit_init(&t, max_clients, limit)); }
  ~Table() { clientlimit_release_table(&t); }
};

}  // namespace

TEST(ClientLimit, AddressesGroupByIPv4AddressOrIPv6Prefix) {
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"192.0.2.7", "::ffff:192.0.2.7", true},  // mapped: the IPv4 client
      {"::ffff:192.0.2.7", "::ffff:192.0.2.8", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::1", "::2", true},
      {"::c000:207", "192.0.2.7", false},  // IPv4-compatible is not mapped
      {"0.0.0.0", "::", false},
  };
  for (const Case &c : cases) {
    Table tab(16, 1);
    const sockaddr_28 a = addr_of(c.a, 1000), b = addr_of(c.b, 2000);
    ASSERT_EQ(clientlimit_acquire(&tab.t, &a), clientlimit_result::admitted);
    EXPECT_EQ(clientlimit_acquire(&tab.t, &b),
              c.same ? clientlimit_result::over_limit : clientlimit_result::admitted)
        << c.a << " and " << c.b;
  }
}

TEST(ClientLimit, CountsUpToTheLimitAndBackDown) {
  Table tab(64, 3);
  const sockaddr_28 v4 = addr_of("198.51.100.1"), mapped = addr_of("::ffff:198.51.100.1");
  const sockaddr_28 v6a = addr_of("2001:db8::1"), v6b = addr_of("2001:db8::2:3");
  for (const sockaddr_28 *a : {&v4, &mapped, &v4})
    EXPECT_EQ(clientlimit_acquire(&tab.t, a), clientlimit_result::admitted);
  EXPECT_EQ(clientlimit_acquire(&tab.t, &mapped), clientlimit_result::over_limit);
  EXPECT_EQ(clientlimit_count(&tab.t, &v4), 3);
  // Other addresses are not held back by a full one.
  for (const sockaddr_28 *a : {&v6a, &v6b, &v6a})
    EXPECT_EQ(clientlimit_acquire(&tab.t, a), clientlimit_result::admitted);
  EXPECT_EQ(clientlimit_acquire(&tab.t, &v6b), clientlimit_result::over_limit);

  clientlimit_release(&tab.t, &mapped);
  EXPECT_EQ(clientlimit_count(&tab.t, &v4), 2);
  EXPECT_EQ(clientlimit_acquire(&tab.t, &v4), clientlimit_result::admitted);
  for (int i = 0; i < 3; i++) {
    clientlimit_release(&tab.t, &v4);
    clientlimit_release(&tab.t, &v6b);
  }
  EXPECT_EQ(clientlimit_count(&tab.t, &v4), 0);
  EXPECT_EQ(clientlimit_count(&tab.t, &v6a), 0);
}

// Many addresses coming and going in a table far too small for them: every
// count agrees with a plain map, an address is only refused as new when it
// holds nothing, and once all is released every address fits again. A slot
// lost or left behind by the removal of another would show as a wrong count.
TEST(ClientLimit, FullStripesRefuseNewAddressesOnlyAndEmptyAgain) {
  constexpr int LIMIT = 2;
  constexpr int ADDRESSES = 4000;
  constexpr int STEPS = 60000;
  Table tab(1, LIMIT);  // the smallest table
  const int capacity = CLIENTLIMIT_STRIPES * tab.t.stripe_slots;
  ASSERT_LT(capacity, ADDRESSES);
  std::vector<sockaddr_28> addrs;
  for (int i = 0; i < ADDRESSES; i++)
    addrs.push_back(addr_of("10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".9"));
  std::map<int, int> model;
  std::mt19937 rng(7);
  int full = 0, distinct = 0;
  for (int step = 0; step < STEPS; step++) {
    const int i = static_cast<int>(rng() % ADDRESSES);
    // Mostly acquire until the table is crowded, then as often release.
    const bool acquire = rng() % 2 == 0 || model[i] == 0;
    if (acquire) {
      const clientlimit_result r = clientlimit_acquire(&tab.t, &addrs[i]);
      if (model[i] >= LIMIT) {
        ASSERT_EQ(r, clientlimit_result::over_limit);
      } else if (r == clientlimit_result::table_full) {
        ASSERT_EQ(model[i], 0) << "an address already counted must always find its slot";
        full++;
      } else {
        ASSERT_EQ(r, clientlimit_result::admitted);
        if (model[i]++ == 0) distinct++;
      }
    } else {
      clientlimit_release(&tab.t, &addrs[i]);
      if (--model[i] == 0) distinct--;
    }
    ASSERT_LE(distinct, capacity);
    if (step % 97 == 0) {
      ASSERT_EQ(clientlimit_count(&tab.t, &addrs[i]), model[i]) << "step " << step;
    }
  }
  EXPECT_GT(full, 0) << "the test never filled a stripe";
  for (int i = 0; i < ADDRESSES; i++) {
    ASSERT_EQ(clientlimit_count(&tab.t, &addrs[i]), model[i]) << i;
    for (; model[i] > 0; model[i]--) clientlimit_release(&tab.t, &addrs[i]);
  }
  for (const clientlimit_stripe &st : tab.t.stripes) {
    for (int s = 0; s < tab.t.stripe_slots; s++) ASSERT_EQ(st.slots[s].count, 0u);
  }
  EXPECT_EQ(clientlimit_acquire(&tab.t, &addrs[0]), clientlimit_result::admitted);
  clientlimit_release(&tab.t, &addrs[0]);
}

TEST(ClientLimit, RefusalLinesAtMostOncePerInterval) {
  Table tab(16, 1);
  constexpr int64_t T = 50000;
  EXPECT_EQ(clientlimit_note_refusal(&tab.t, T), 1u);
  EXPECT_EQ(clientlimit_note_refusal(&tab.t, T + 1), 0u);
  EXPECT_EQ(clientlimit_note_refusal(&tab.t, T + CLIENTLIMIT_LINE_INTERVAL_MS - 1), 0u);
  // The next line reports the refusals it held back, and itself.
  EXPECT_EQ(clientlimit_note_refusal(&tab.t, T + CLIENTLIMIT_LINE_INTERVAL_MS), 3u);
  EXPECT_EQ(clientlimit_note_refusal(&tab.t, T + CLIENTLIMIT_LINE_INTERVAL_MS + 10), 0u);
}

// Loops on several threads accepting and closing clients of the same few
// addresses: no address ever holds more than the limit, and all counts end
// at 0.
TEST(ClientLimit, ThreadsNeverPassTheLimit) {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 20000;
  constexpr int LIMIT = 2;
  Table tab(1024, LIMIT);
  const std::vector<sockaddr_28> addrs = {addr_of("203.0.113.1"), addr_of("2001:db8:5::1"),
                                          addr_of("::ffff:203.0.113.2")};
  std::atomic<int> held[3] = {};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; t++) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < ROUNDS; r++) {
        const size_t i = static_cast<size_t>(r + t) % addrs.size();
        if (clientlimit_acquire(&tab.t, &addrs[i]) != clientlimit_result::admitted) continue;
        if (held[i].fetch_add(1) + 1 > LIMIT) over = true;
        held[i].fetch_sub(1);
        clientlimit_release(&tab.t, &addrs[i]);
      }
    });
  }
  for (std::thread &th : threads) th.join();
  EXPECT_FALSE(over.load());
  for (const sockaddr_28 &a : addrs) EXPECT_EQ(clientlimit_count(&tab.t, &a), 0);
}
