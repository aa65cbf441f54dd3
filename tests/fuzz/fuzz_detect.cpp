// The token detectors on arbitrary bytes, whole and with more to follow:
// no crash or sanitizer report, the same verdict on the same text, and the
// streaming contract at a cut drawn from the input: a prefix refused with
// more to come is refused whole.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "detect/detect.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  fuzz::rng cuts(data, size);
  const size_t cut = size == 0 ? 0 : static_cast<size_t>(cuts.below(static_cast<int>(size) + 1));
  const std::string_view prefix = text.substr(0, cut);
  for (detect_result (*detect)(std::string_view, bool) : {detect_sql, detect_html}) {
    const detect_result whole = detect(text, false);
    FUZZ_CHECK(detect(text, false) == whole);
    const detect_result open = detect(text, true);
    if (open == detect_result::attack) FUZZ_CHECK(whole == detect_result::attack);
    if (detect(prefix, true) == detect_result::attack) FUZZ_CHECK(whole == detect_result::attack);
  }
  return 0;
}
