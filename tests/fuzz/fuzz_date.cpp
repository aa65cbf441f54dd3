// parse_date reads only the len bytes it is given (each input is an exact
// heap copy, so a read past it is caught) and answers the same every time.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_common.h"
#include "http/date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  constexpr size_t MAX_VALUE = 4096;  // a header value is no longer than a head
  if (size > MAX_VALUE) return 0;
  const int len = static_cast<int>(size);
  std::unique_ptr<char[]> exact(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const int first = parse_date(exact.get(), len);
  FUZZ_CHECK(parse_date(exact.get(), len) == first);
  // Nothing but the bytes counts: a copy elsewhere reads the same.
  std::unique_ptr<char[]> other(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(other.get(), data, size);
  FUZZ_CHECK(parse_date(other.get(), len) == first);
  return 0;
}
