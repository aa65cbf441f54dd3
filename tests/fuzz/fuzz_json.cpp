// The JSON reader of the form check, with the default patterns and with the
// token detectors: a body given whole and the same body cut at random must
// get the same verdict (pass, or refused as an attack or as malformed), and
// the check must give its window back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_form.h"
#include "http/http.h"

namespace {

// Well below the examined limit, so the whole body is always looked at.
constexpr size_t MAX_BODY = FILTER_FORM_LIMIT / 4;

constexpr char JSON_HEAD[] = "POST /api HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n";

bufferpool requestpool;
bufferpool filterpool;
sockaddr_in6 client{};

bool refused(const std::string &head, const std::string &body, fuzz::rng *cuts) {
  http_request r{};
  http_parse p{};
  const filter_context ctx{&filterpool, nullptr, &client};
  fuzz::form_head(&r, &p, &requestpool, head, ctx);

  filter_formpost form{};
  const int len = static_cast<int>(body.size());
  bool attack = false;
  int at = 0;
  while (at < len && !attack) {
    int n = cuts ? cuts->piece() : len;
    if (n > len - at) n = len - at;
    attack = filter_formpost_add(&form, &r, body.data() + at, n, ctx) == filter_result::attack;
    at += n;
    attack = filter_formpost_piece_end(&form, &r, at == len, ctx) == filter_result::attack || attack;
  }
  filter_formpost_reset(&form);
  http_free_request(&r);
  FUZZ_CHECK(filterpool.buffers.allocated == filterpool.buffers.numfree);
  return attack;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::default_config();
  Config.enable_sec_postxss = 1;
  FUZZ_CHECK(Config.enable_sec_postsql == 1 && Config.post_sqlfilter != nullptr);
  fuzz::form_check_setup(&requestpool, &filterpool, &client);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0 || size > MAX_BODY) return 0;  // an empty Content-Length body is never examined
  const std::string body(reinterpret_cast<const char *>(data), size);
  const std::string head = JSON_HEAD + ("Content-Length: " + std::to_string(size)) + "\r\n\r\n";
  fuzz::rng cuts(data, size);
  for (config_detection mode : {config_detection::patterns, config_detection::tokens}) {
    Config.detection = mode;
    const bool whole = refused(head, body, nullptr);
    FUZZ_CHECK(refused(head, body, &cuts) == whole);
  }
  Config.detection = config_detection::patterns;
  return 0;
}
