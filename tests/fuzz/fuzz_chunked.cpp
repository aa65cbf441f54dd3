// The chunked decoder fed a body whole and cut anywhere: the same result,
// the same end of the body, the same data; `used` never past a piece, data
// spans inside the piece they came from; and what it took as a complete body
// decodes again, alone, to the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "http/chunked.h"

namespace {

struct sink {
  const char *from;  // the piece being decoded
  int len;
  std::string data;
};

void collect(void *arg, const char *data, int len) {
  auto *s = static_cast<sink *>(arg);
  FUZZ_CHECK(len >= 0);
  FUZZ_CHECK(data >= s->from && data + len <= s->from + s->len);
  s->data.append(data, static_cast<size_t>(len));
}

struct decoded {
  chunked_result result;
  int used;  // from the body's first byte
  std::string data;
};

// Each piece in storage of exactly its size, so a read past it is caught.
decoded decode(const uint8_t *in, int len, fuzz::rng *cuts) {
  chunkdecoder d;
  chunked_init(&d);
  sink s{};
  decoded out{chunked_result::more, 0, {}};
  int at = 0;
  do {
    int n = cuts ? cuts->piece() : len;
    if (n > len - at) n = len - at;
    std::unique_ptr<char[]> piece(new char[n > 0 ? n : 1]);
    if (n > 0) std::memcpy(piece.get(), in + at, static_cast<size_t>(n));
    s.from = piece.get();
    s.len = n;
    const chunked_step step = chunked_decode(&d, piece.get(), n, collect, &s);
    FUZZ_CHECK(step.used >= 0 && step.used <= n);
    out.result = step.result;
    out.used += step.used;
    if (step.result != chunked_result::more) {
      // The decoder stays where it stopped.
      const chunked_step again = chunked_decode(&d, piece.get(), n, collect, &s);
      FUZZ_CHECK(again.result == step.result && again.used == 0);
      break;
    }
    FUZZ_CHECK(step.used == n);
    at += n;
  } while (at < len);
  out.data = std::move(s.data);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t MAX_BODY = 1 << 20;
  if (size > MAX_BODY) return 0;
  const int len = static_cast<int>(size);
  fuzz::rng cuts(data, size);

  const decoded whole = decode(data, len, nullptr);
  const decoded split = decode(data, len, &cuts);
  FUZZ_CHECK(whole.result == split.result);
  FUZZ_CHECK(whole.used == split.used);
  FUZZ_CHECK(whole.data == split.data);
  FUZZ_CHECK(whole.used <= len);

  if (whole.result == chunked_result::complete) {
    // The body ends where the decoder said: its bytes alone are the body.
    const decoded alone = decode(data, whole.used, nullptr);
    FUZZ_CHECK(alone.result == chunked_result::complete);
    FUZZ_CHECK(alone.used == whole.used);
    FUZZ_CHECK(alone.data == whole.data);
  } else if (whole.result == chunked_result::malformed) {
    // Everything before the offending byte was a fine start of a body.
    const decoded before = decode(data, whole.used, nullptr);
    FUZZ_CHECK(before.result == chunked_result::more);
    FUZZ_CHECK(before.data == whole.data);
  }
  return 0;
}
