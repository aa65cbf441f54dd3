// The multipart/form-data reader through the form check, in both detection
// modes: a body given whole and cut into random pieces must get the same
// verdict (refused or not), and the window must go back to its pool.
// An input starting with '#' carries the Content-Type's parameters up to its
// first LF, so that the boundary's grammar is fuzzed too; any other input
// is a body with boundary XyZ.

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
constexpr char PARAMS_MARK = '#';
constexpr char DEFAULT_PARAMS[] = "boundary=XyZ";

bufferpool requestpool;
bufferpool filterpool;
sockaddr_in6 client{};

// Whether the body is refused; false with *parsed unset when the head does
// not parse (the parameters came from the input).
bool refused(const std::string &params, const std::string &body, fuzz::rng *cuts, bool *parsed) {
  const std::string head = "POST /u HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; " + params +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  http_request r{};
  http_parse p{};
  buffer *b = buffer_alloc(&requestpool);
  buffer_add(b, head.data(), static_cast<int>(head.size()));
  http_init_request(&r, b, &p);
  *parsed = http_parse_request(&r, &p) == http_parse_result::ok && r.body_type == http_body_type::multipart;
  bool attack = false;
  if (*parsed) {
    const filter_context ctx{&filterpool, nullptr, &client};
    FUZZ_CHECK(filter_check_head(&r, ctx) == filter_head_verdict::pass);
    filter_formpost form{};
    const int len = static_cast<int>(body.size());
    int at = 0;
    do {
      int n = cuts ? cuts->piece() : len;
      if (n > len - at) n = len - at;
      attack = filter_formpost_add(&form, &r, body.data() + at, n, ctx) == filter_result::attack;
      at += n;
      if (!attack) attack = filter_formpost_piece_end(&form, &r, at == len, ctx) == filter_result::attack;
    } while (at < len && !attack);
    filter_formpost_reset(&form);
  }
  http_free_request(&r);
  FUZZ_CHECK(filterpool.buffers.allocated == filterpool.buffers.numfree);
  return attack;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::default_config();
  Config.enable_sec_postxss = 1;
  fuzz::form_check_setup(&requestpool, &filterpool, &client);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > MAX_BODY) return 0;
  std::string body(reinterpret_cast<const char *>(data), size);
  std::string params = DEFAULT_PARAMS;
  if (!body.empty() && body[0] == PARAMS_MARK) {
    const size_t lf = body.find('\n');
    if (lf == std::string::npos) return 0;
    params = body.substr(1, lf - 1);
    body.erase(0, lf + 1);
  }
  if (body.empty()) return 0;  // no body: nothing is examined
  fuzz::rng cuts(data, size);
  for (config_detection mode : {config_detection::patterns, config_detection::tokens}) {
    Config.detection = mode;
    bool parsed;
    const bool whole = refused(params, body, nullptr, &parsed);
    if (!parsed) return 0;
    FUZZ_CHECK(refused(params, body, &cuts, &parsed) == whole);
  }
  Config.detection = config_detection::patterns;
  return 0;
}
