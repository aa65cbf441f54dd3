// Request ids (see requestid.h).

#include "core/requestid.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "http/http.h"

namespace {

// Packs a stream number and a counter into one 64-bit word, adds the process key and mixes the sum
// into hex digits, unless an acceptable client value is taken instead. A generator needs
// requestid_init before its first requestid_next, and its plain counter allows one thread at a
// time.
constexpr int STREAM_SHIFT = 48;
constexpr uint64_t COUNTER_MASK = (uint64_t{1} << STREAM_SHIFT) - 1;
constexpr char HEX[] = "0123456789abcdef";
constexpr int HEX_BITS = 4;

std::atomic<uint64_t> next_stream{0};

// Without getrandom the clock and the pid still make runs differ.
uint64_t draw_key() {
  uint64_t key = 0;
  if (getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return (static_cast<uint64_t>(t.tv_sec) << 32) ^ static_cast<uint64_t>(t.tv_nsec) ^
         (static_cast<uint64_t>(getpid()) << 16);
}

uint64_t process_key() {
  // Initialised once even when threads race here; generators with differing keys could produce
  // equal sums.
  static const uint64_t key = draw_key();
  return key;
}

// The splitmix64 finaliser: a bijection on 64 bits, so distinct inputs stay
// distinct ids.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

void requestid_init(requestid_gen *g) {
  g->key = process_key();
  // Relaxed order suffices, as only the number's uniqueness matters. Stream 3 becomes
  // 0x0003000000000000.
  g->stream = next_stream.fetch_add(1, std::memory_order_relaxed) << STREAM_SHIFT;
  g->counter = 0;
}

void requestid_next(requestid_gen *g, char *out) {
  uint64_t v = mix((g->stream | (g->counter++ & COUNTER_MASK)) + g->key);
  // Filled from the last digit backwards, keeping leading zeros: 0x2f ends in "002f".
  for (int i = REQUESTID_LENGTH - 1; i >= 0; i--, v >>= HEX_BITS) out[i] = HEX[v & 0xf];
  out[REQUESTID_LENGTH] = 0;
}

bool requestid_acceptable(std::string_view value) {
  if (value.empty() || value.size() > REQUESTID_MAX) return false;
  // Bytes above 127 fail either way: negative where char is signed, above '~' where it is not.
  for (char c : value)
    if (c <= ' ' || c > '~') return false;
  return true;
}

void requestid_assign(requestid *id, requestid_gen *g, const http_request *r, bool trust) {
  if (trust && r) {
    const std::string_view theirs = http_getheader(r->headers, r->num_headers, HEADER_X_REQUEST_ID);
    if (requestid_acceptable(theirs)) {
      // The accepted length is at most REQUESTID_MAX, leaving room for the NUL.
      std::memcpy(id->text, theirs.data(), theirs.size());
      id->text[theirs.size()] = 0;
      id->len = static_cast<uint8_t>(theirs.size());
      return;
    }
  }
  requestid_next(g, id->text);
  id->len = REQUESTID_LENGTH;
}
