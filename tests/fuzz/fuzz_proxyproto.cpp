// proxyproto_parse reads only the bytes it is given (each input is an exact
// heap copy), never takes more than the bounded header, and a header it
// accepts reads the same without the bytes after it, while each shorter
// beginning of it asks for more: however the reads split it, the intake
// sees one answer.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "http/proxyproto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t LONGEST_INPUT = 2 * PROXYPROTO_MAX;
  if (size > LONGEST_INPUT) return 0;
  const int len = static_cast<int>(size);
  std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  proxyproto_header h{};
  const proxyproto_result r = proxyproto_parse(exact.get(), len, &h);
  if (r == proxyproto_result::more) FUZZ_CHECK(len < PROXYPROTO_MAX);
  if (r != proxyproto_result::ok) return 0;
  FUZZ_CHECK(h.length > 0 && h.length <= len && h.length <= PROXYPROTO_MAX);
  FUZZ_CHECK(!h.has_source || h.source.sin6_family == AF_INET || h.source.sin6_family == AF_INET6);
  std::unique_ptr<char[]> header(new char[static_cast<size_t>(h.length)]);
  std::memcpy(header.get(), data, static_cast<size_t>(h.length));
  proxyproto_header alone{};
  FUZZ_CHECK(proxyproto_parse(header.get(), h.length, &alone) == proxyproto_result::ok);
  FUZZ_CHECK(alone.length == h.length && alone.has_source == h.has_source);
  FUZZ_CHECK(std::memcmp(&alone.source, &h.source, sizeof h.source) == 0);
  for (int n = 0; n < h.length; n++) {
    proxyproto_header part{};
    FUZZ_CHECK(proxyproto_parse(header.get(), n, &part) == proxyproto_result::more);
  }
  return 0;
}
