// The WebSocket check given one client byte stream twice: whole, and cut
// anywhere into pieces. Whatever the bytes, it must not crash and must give
// its text buffer back. A framing refusal is where the bytes put it, so
// both must reach it, unless the cut stream was refused first as an attack
// by a look at a message in progress; when every message of the stream
// ends, each was judged whole both times and the verdicts must agree.

#include <cstddef>
#include <cstdint>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter.h"
#include "filter/websocket.h"
#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_form.h"
#include "http/http.h"

namespace {

constexpr char UPGRADE_HEAD[] =
    "GET /chat HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

bufferpool requestpool;
bufferpool filterpool;
sockaddr_in6 client{};
http_request request{};
http_parse parse{};

// The verdict on the stream, fed whole (no cuts) or in pieces; `ended`
// tells that it stopped with no frame or message in progress.
filter_ws_verdict feed(const uint8_t *data, size_t size, fuzz::rng *cuts, const filter_exempt &exempt,
                       bool *ended = nullptr) {
  const filter_context ctx{&filterpool, nullptr, &client};
  filter_websocket ws{};
  filter_ws_verdict v = filter_ws_verdict::pass;
  const int len = static_cast<int>(size);
  for (int at = 0; at < len && v == filter_ws_verdict::pass;) {
    int n = cuts ? cuts->piece() : len;
    if (n > len - at) n = len - at;
    v = filter_websocket_feed(&ws, reinterpret_cast<const char *>(data) + at, n, &request, ctx, exempt);
    at += n;
  }
  if (ended) *ended = !ws.in_frame && ws.header_len == 0 && ws.message == 0;
  filter_websocket_reset(&ws);
  request.attack = nullptr;
  request.attack_len = 0;
  FUZZ_CHECK(filterpool.buffers.allocated == filterpool.buffers.numfree);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::default_config();
  fuzz::form_check_setup(&requestpool, &filterpool, &client);
  buffer *b = buffer_alloc(&requestpool);
  buffer_add(b, UPGRADE_HEAD, static_cast<int>(sizeof UPGRADE_HEAD - 1));
  http_init_request(&request, b, &parse);
  FUZZ_CHECK(http_parse_request(&request, &parse) == http_parse_result::ok);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::rng cuts(data, size);
  const filter_exempt none{0, 0};
  const filter_exempt all{UINT16_MAX, 0};
  bool ended = false;
  // With the detectors off only the framing decides.
  const bool judged_whole = feed(data, size, nullptr, all, &ended) == filter_ws_verdict::pass && ended;
  const filter_ws_verdict whole = feed(data, size, nullptr, none);
  const filter_ws_verdict cut = feed(data, size, &cuts, none);
  const auto framing = [](filter_ws_verdict v) {
    return v == filter_ws_verdict::bad || v == filter_ws_verdict::too_large;
  };
  if (framing(cut)) FUZZ_CHECK(whole == cut);
  if (framing(whole)) FUZZ_CHECK(cut == whole || cut == filter_ws_verdict::attack);
  if (judged_whole && !framing(whole)) FUZZ_CHECK(cut == whole);
  return 0;
}
