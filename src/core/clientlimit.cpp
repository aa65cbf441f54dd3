// The per-address connection count of client_maxconn, and the accept path
// that refuses a client over it.

#include "core/clientlimit.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/relaxed.h"
#include "conf/conf.h"
#include "core/conn.h"
#include "core/loop.h"
#include "log/log.h"

namespace {

// Room for the slots: four per connection the process may hold, so that a
// stripe stays sparse even when every connection comes from a different
// address and the hash spreads them unevenly.
constexpr int SLOTS_PER_CLIENT = 4;
constexpr int IPV4_MAPPED_OFFSET = 12;  // the IPv4 address inside ::ffff:a.b.c.d
constexpr int PREFIX_BYTES = 8;         // an IPv6 client's /64
constexpr int KEY_TEXT_MAX = INET6_ADDRSTRLEN + 4;  // and "/64"

// SipHash-2-4 of the key's two words: a keyed hash whose collisions cannot
// be found without the seed.
constexpr uint64_t SIP_INIT[4] = {0x736f6d6570736575ULL, 0x646f72616e646f6dULL, 0x6c7967656e657261ULL,
                                  0x7465646279746573ULL};
constexpr uint64_t SIP_LENGTH_WORD = uint64_t{16} << 56;  // 16 bytes of message
constexpr uint64_t SIP_FINAL = 0xff;

struct sip_state {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13) ^ v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16) ^ v2;
    v0 += v3;
    v3 = std::rotl(v3, 21) ^ v0;
    v2 += v1;
    v1 = std::rotl(v1, 17) ^ v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

uint64_t key_hash(const clientlimit *t, clientlimit_key k) {
  sip_state s{t->seed[0] ^ SIP_INIT[0], t->seed[1] ^ SIP_INIT[1], t->seed[0] ^ SIP_INIT[2],
              t->seed[1] ^ SIP_INIT[3]};
  s.absorb(k.bits);
  s.absorb(k.family);
  s.absorb(SIP_LENGTH_WORD);
  s.v2 ^= SIP_FINAL;
  for (int i = 0; i < 4; i++) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

bool same_key(clientlimit_key a, clientlimit_key b) { return a.bits == b.bits && a.family == b.family; }

// The seed comes from the kernel's generator; where that fails, from the
// clock and the pid, which an outside client cannot read either.
void draw_seed(uint64_t seed[2]) {
  if (getrandom(seed, 2 * sizeof seed[0], 0) == static_cast<ssize_t>(2 * sizeof seed[0])) return;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  seed[0] = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32);
  seed[1] = static_cast<uint64_t>(ts.tv_sec) * 0x9e3779b97f4a7c15ULL;
}

// Where k lives in its stripe: its slot, or the empty slot that ends its
// probe sequence; -1 when neither exists (the stripe is full without it).
// Under the stripe's lock.
int find_slot(const clientlimit *t, const clientlimit_stripe *st, uint64_t hash, clientlimit_key k) {
  const int mask = t->stripe_slots - 1;
  int i = static_cast<int>(hash & static_cast<uint64_t>(mask));
  for (int probes = 0; probes < t->stripe_slots; probes++, i = (i + 1) & mask) {
    const clientlimit_slot &s = st->slots[i];
    if (s.count == 0 || same_key(s.key, k)) return i;
  }
  return -1;
}

struct located {
  clientlimit_stripe *stripe;
  uint64_t hash;
  clientlimit_key key;
};

located locate(clientlimit *t, const sockaddr_28 *addr) {
  const clientlimit_key k = clientlimit_key_of(addr);
  const uint64_t h = key_hash(t, k);
  // The stripe from the high half, the slot from the low one.
  return {&t->stripes[(h >> 32) % CLIENTLIMIT_STRIPES], h, k};
}

// Slot `hole` has just been emptied: later members of its probe run move
// back into it, so that no lookup stops short at the gap (no tombstones to
// sweep). Each move leaves a new hole; the run ends at an empty slot, which
// exists since the first hole is one.
void close_gap(const clientlimit *t, clientlimit_stripe *st, int hole) {
  const int mask = t->stripe_slots - 1;
  for (int i = (hole + 1) & mask; st->slots[i].count != 0; i = (i + 1) & mask) {
    clientlimit_slot &s = st->slots[i];
    const int home = static_cast<int>(key_hash(t, s.key) & static_cast<uint64_t>(mask));
    // s stays when its home lies within (hole, i].
    const bool home_between = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
    if (home_between) continue;
    st->slots[hole] = s;
    s = clientlimit_slot{};
    hole = i;
  }
}

void key_text(clientlimit_key k, char out[KEY_TEXT_MAX]) {
  if (k.family == AF_INET) {
    const in_addr a{htonl(static_cast<uint32_t>(k.bits))};
    inet_ntop(AF_INET, &a, out, KEY_TEXT_MAX);
    return;
  }
  in6_addr a{};
  std::memcpy(&a, &k.bits, PREFIX_BYTES);
  inet_ntop(AF_INET6, &a, out, INET6_ADDRSTRLEN);
  std::strcat(out, "/64");
}

}  // namespace

bool clientlimit_init(clientlimit *t, int max_clients, int limit) {
  t->limit = limit;
  const uint64_t wanted = static_cast<uint64_t>(max_clients > 0 ? max_clients : 1) * SLOTS_PER_CLIENT;
  const uint64_t per_stripe = std::bit_ceil((wanted + CLIENTLIMIT_STRIPES - 1) / CLIENTLIMIT_STRIPES);
  t->stripe_slots = static_cast<int>(per_stripe < CLIENTLIMIT_MIN_STRIPE_SLOTS ? CLIENTLIMIT_MIN_STRIPE_SLOTS
                                                                                : per_stripe);
  draw_seed(t->seed);
  t->last_line_ms.store(0, std::memory_order_relaxed);
  t->unreported.store(0, std::memory_order_relaxed);
  for (clientlimit_stripe &st : t->stripes) {
    // calloc: pages of slots no address reaches stay untouched.
    st.slots = static_cast<clientlimit_slot *>(std::calloc(static_cast<size_t>(t->stripe_slots),
                                                           sizeof(clientlimit_slot)));
    if (st.slots == nullptr) return false;
    pthread_mutex_init(&st.lock, nullptr);
  }
  return true;
}

void clientlimit_release_table(clientlimit *t) {
  for (clientlimit_stripe &st : t->stripes) {
    if (st.slots == nullptr) continue;
    pthread_mutex_destroy(&st.lock);
    std::free(st.slots);
    st.slots = nullptr;
  }
}

clientlimit_key clientlimit_key_of(const sockaddr_28 *addr) {
  if (addr->sin6_family == AF_INET) {
    const sockaddr_in *v4 = reinterpret_cast<const sockaddr_in *>(addr);
    return {ntohl(v4->sin_addr.s_addr), AF_INET};
  }
  const uint8_t *b = addr->sin6_addr.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&addr->sin6_addr)) {
    uint32_t v4;
    std::memcpy(&v4, b + IPV4_MAPPED_OFFSET, sizeof v4);
    return {ntohl(v4), AF_INET};
  }
  uint64_t prefix;
  std::memcpy(&prefix, b, PREFIX_BYTES);
  return {prefix, AF_INET6};
}

clientlimit_result clientlimit_acquire(clientlimit *t, const sockaddr_28 *addr) {
  const located l = locate(t, addr);
  pthread_mutex_lock(&l.stripe->lock);
  const int i = find_slot(t, l.stripe, l.hash, l.key);
  clientlimit_result r = clientlimit_result::table_full;
  if (i >= 0) {
    clientlimit_slot &s = l.stripe->slots[i];
    if (s.count >= static_cast<uint32_t>(t->limit)) {
      r = clientlimit_result::over_limit;
    } else {
      s.key = l.key;
      s.count++;
      r = clientlimit_result::admitted;
    }
  }
  pthread_mutex_unlock(&l.stripe->lock);
  return r;
}

void clientlimit_release(clientlimit *t, const sockaddr_28 *addr) {
  const located l = locate(t, addr);
  pthread_mutex_lock(&l.stripe->lock);
  const int i = find_slot(t, l.stripe, l.hash, l.key);
  if (i >= 0 && l.stripe->slots[i].count > 0 && --l.stripe->slots[i].count == 0) close_gap(t, l.stripe, i);
  pthread_mutex_unlock(&l.stripe->lock);
}

int clientlimit_count(clientlimit *t, const sockaddr_28 *addr) {
  const located l = locate(t, addr);
  pthread_mutex_lock(&l.stripe->lock);
  const int i = find_slot(t, l.stripe, l.hash, l.key);
  const int n = i >= 0 ? static_cast<int>(l.stripe->slots[i].count) : 0;
  pthread_mutex_unlock(&l.stripe->lock);
  return n;
}

uint64_t clientlimit_note_refusal(clientlimit *t, int64_t now_ms) {
  t->unreported.fetch_add(1, std::memory_order_relaxed);
  int64_t last = t->last_line_ms.load(std::memory_order_relaxed);
  if (last != 0 && now_ms - last < CLIENTLIMIT_LINE_INTERVAL_MS) return 0;
  // Of the loops that see the interval over at once, one writes the line.
  if (!t->last_line_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) return 0;
  return t->unreported.exchange(0, std::memory_order_relaxed);
}

bool clientlimit_accept(loop *lp, int clientfd, const sockaddr_28 *addr) {
  clientlimit *t = lp->clientlimit;
  if (clientlimit_acquire(t, addr) == clientlimit_result::admitted) return true;
  sockets_close(&lp->sockets, clientfd);
  relaxed_add<uint64_t>(lp->metrics.refused_connections[static_cast<int>(metrics_limit::client)], 1);
  const uint64_t n = clientlimit_note_refusal(t, conn_clock_ms());
  if (n > 0 && lp->errorlog) {
    char text[KEY_TEXT_MAX];
    key_text(clientlimit_key_of(addr), text);
    errorlog_printf(lp->errorlog, nullptr,
                    "client_maxconn: refused connections from %s (%llu since the last such line)", text,
                    static_cast<unsigned long long>(n));
  }
  return false;
}
