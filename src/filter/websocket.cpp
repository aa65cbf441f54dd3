// The WebSocket check: the client's frames read header by header, the text
// messages unmasked into one buffer and judged by the token detectors.

#include "filter/websocket.h"

#include <cstring>
#include <string_view>

#include "base/buffer.h"
#include "conf/conf.h"
#include "filter/filter_internal.h"
#include "http/http.h"

namespace {

// The first two header bytes.
constexpr uint8_t WS_FIN = 0x80;
constexpr uint8_t WS_RSV = 0x70;
constexpr uint8_t WS_OPCODE = 0x0F;
constexpr uint8_t WS_MASKED = 0x80;
constexpr uint8_t WS_LENGTH = 0x7F;
// Length codes announcing a 16-bit and a 64-bit length after them.
constexpr uint8_t WS_LENGTH_16 = 126;
constexpr uint8_t WS_LENGTH_64 = 127;
constexpr int WS_BASE_HEADER = 2;
constexpr int WS_LENGTH_16_BYTES = 2;
constexpr int WS_LENGTH_64_BYTES = 8;
constexpr int WS_MASK_BYTES = 4;
constexpr int WS_CONTROL_MAX = 125;
constexpr uint64_t WS_LENGTH_TOP_BIT = uint64_t{1} << 63;

constexpr uint8_t WS_OP_CONTINUATION = 0;
constexpr uint8_t WS_OP_TEXT = 1;
constexpr uint8_t WS_OP_BINARY = 2;
constexpr uint8_t WS_OP_CLOSE = 8;  // from here on, control frames
constexpr uint8_t WS_OP_PING = 9;
constexpr uint8_t WS_OP_PONG = 10;

// filter_websocket.message
constexpr uint8_t WS_MESSAGE_NONE = 0;
constexpr uint8_t WS_MESSAGE_TEXT = 1;
constexpr uint8_t WS_MESSAGE_BINARY = 2;

constexpr uint8_t WS_CLOSE_LENGTH = 2;  // a close frame's payload: the code alone

// Behind a text over FILTER_RECHECK_SPAN, a piece end checks it again once
// its new text is this share of it.
constexpr int WS_RECHECK_SHARE = 8;

int header_size(const uint8_t *h) {
  const int code = h[1] & WS_LENGTH;
  const int length_bytes = code == WS_LENGTH_16   ? WS_LENGTH_16_BYTES
                           : code == WS_LENGTH_64 ? WS_LENGTH_64_BYTES
                                                  : 0;
  return WS_BASE_HEADER + length_bytes + ((h[1] & WS_MASKED) ? WS_MASK_BYTES : 0);
}

uint64_t payload_length(const uint8_t *h) {
  const int code = h[1] & WS_LENGTH;
  if (code < WS_LENGTH_16) return static_cast<uint64_t>(code);
  const int bytes = code == WS_LENGTH_16 ? WS_LENGTH_16_BYTES : WS_LENGTH_64_BYTES;
  uint64_t n = 0;
  for (int i = 0; i < bytes; i++) n = n << 8 | h[WS_BASE_HEADER + i];
  return n;
}

// What the first two header bytes may say, given the message in progress.
bool frame_allowed(const filter_websocket *ws) {
  const uint8_t first = ws->header[0];
  const uint8_t op = first & WS_OPCODE;
  if (first & WS_RSV) return false;
  switch (op) {
    case WS_OP_CONTINUATION:
      return ws->message != WS_MESSAGE_NONE;
    case WS_OP_TEXT:
    case WS_OP_BINARY:
      return ws->message == WS_MESSAGE_NONE;
    case WS_OP_CLOSE:
    case WS_OP_PING:
    case WS_OP_PONG:
      return (first & WS_FIN) && (ws->header[1] & WS_LENGTH) <= WS_CONTROL_MAX;
    default:
      return false;
  }
}

// The payload of the frame in progress is text to examine.
bool examined(const filter_websocket *ws) {
  const uint8_t op = ws->header[0] & WS_OPCODE;
  return ws->message == WS_MESSAGE_TEXT && !ws->skipping && (op == WS_OP_TEXT || op == WS_OP_CONTINUATION);
}

filter_ws_verdict refuse(filter_websocket *ws, filter_ws_verdict verdict, filter_check check,
                         const filter_context &ctx) {
  if (ctx.refused) *ctx.refused = check;
  ws->verdict = verdict;
  return verdict;
}

void drop_text(filter_websocket *ws) {
  buffer_unref(ws->text);
  ws->text = nullptr;
  ws->checked = 0;
}

// Judges the text of the message so far. In detect mode a match is logged
// and the rest of the message goes unexamined, so it is logged once.
filter_ws_verdict judge(filter_websocket *ws, http_request *r, const filter_context &ctx, uint8_t checks,
                        bool more_follows) {
  buffer *t = ws->text;
  if (!t || t->size == 0) return filter_ws_verdict::pass;
  ws->checked = t->size;
  const char *label =
      filter_token_refusal(std::string_view(t->buf, static_cast<size_t>(t->size)), checks, more_follows,
                           FILTER_LABEL_WEBSOCKETSQL, FILTER_LABEL_WEBSOCKETXSS);
  if (!label) return filter_ws_verdict::pass;
  filter_set_attack(r, label, t->buf, t->size, 0);
  if (filter_log_refusal(r, label, ctx)) {
    ws->verdict = filter_ws_verdict::attack;
    return ws->verdict;
  }
  r->attack = nullptr;
  r->attack_len = 0;
  ws->skipping = 1;
  drop_text(ws);
  return filter_ws_verdict::pass;
}

// A header has been read whole: the frame's payload comes next. A text
// message no detector is on for goes by unread, as a binary one.
filter_ws_verdict start_frame(filter_websocket *ws, const filter_context &ctx, uint8_t checks) {
  const uint64_t length = payload_length(ws->header);
  if (length & WS_LENGTH_TOP_BIT) return refuse(ws, filter_ws_verdict::bad, filter_check::malformed, ctx);
  const uint8_t op = ws->header[0] & WS_OPCODE;
  if (op == WS_OP_TEXT) {
    ws->message = WS_MESSAGE_TEXT;
    ws->skipping = checks == 0;
  } else if (op == WS_OP_BINARY) {
    ws->message = WS_MESSAGE_BINARY;
  }
  const uint64_t held = ws->text ? static_cast<uint64_t>(ws->text->size) : 0;
  if (examined(ws) && Config.body_over_limit == config_over_limit::refuse &&
      held + length > static_cast<uint64_t>(Config.body_inspect_limit))
    return refuse(ws, filter_ws_verdict::too_large, filter_check::body_limit, ctx);
  ws->left = length;
  ws->in_frame = 1;
  return filter_ws_verdict::pass;
}

// n payload bytes of an examined frame: unmasked into the text, up to the
// limit. A byte past it (body_over_limit pass) ends the examination: what
// was taken is judged as the whole message.
filter_ws_verdict take_text(filter_websocket *ws, const char *data, int n, http_request *r,
                            const filter_context &ctx, uint8_t checks) {
  if (!ws->text) ws->text = buffer_alloc(ctx.filterpool);
  buffer *t = ws->text;
  const int room = Config.body_inspect_limit - t->size;
  const int keep = n < room ? n : room;
  if (t->size + keep > t->capacity) {
    int capacity = t->capacity * 2;
    if (capacity < t->size + keep) capacity = t->size + keep;
    if (capacity > Config.body_inspect_limit) capacity = Config.body_inspect_limit;
    buffer_grow(t, capacity);
  }
  char *out = t->buf + t->size;
  if (ws->header[1] & WS_MASKED) {
    const uint8_t *key = ws->header + header_size(ws->header) - WS_MASK_BYTES;
    const uint64_t offset = payload_length(ws->header) - ws->left;
    for (int i = 0; i < keep; i++)
      out[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^
                                 key[(offset + static_cast<uint64_t>(i)) % WS_MASK_BYTES]);
  } else {
    memcpy(out, data, static_cast<size_t>(keep));
  }
  t->size += keep;
  if (t->size < t->capacity) t->buf[t->size] = '\0';
  if (n <= room) return filter_ws_verdict::pass;
  const filter_ws_verdict v = judge(ws, r, ctx, checks, false);
  ws->skipping = 1;
  if (v == filter_ws_verdict::pass) drop_text(ws);
  return v;
}

// The frame in progress has ended; with FIN its data message has too.
filter_ws_verdict end_frame(filter_websocket *ws, http_request *r, const filter_context &ctx,
                            uint8_t checks) {
  ws->in_frame = 0;
  ws->header_len = 0;
  const uint8_t first = ws->header[0];
  if ((first & WS_OPCODE) >= WS_OP_CLOSE || !(first & WS_FIN)) return filter_ws_verdict::pass;
  if (ws->message == WS_MESSAGE_TEXT && !ws->skipping &&
      judge(ws, r, ctx, checks, false) != filter_ws_verdict::pass)
    return ws->verdict;
  drop_text(ws);
  ws->message = WS_MESSAGE_NONE;
  ws->skipping = 0;
  return filter_ws_verdict::pass;
}

}  // namespace

filter_ws_verdict filter_websocket_feed(filter_websocket *ws, const char *data, int len, http_request *r,
                                        const filter_context &ctx, const filter_exempt &exempt) {
  if (ws->verdict != filter_ws_verdict::pass) return ws->verdict;
  const uint8_t checks = filter_request_checks(exempt, FILTER_TOKEN_SQL | FILTER_TOKEN_XSS,
                                               filter_check::websocket_sql, filter_check::websocket_xss);
  int at = 0;
  for (;;) {
    if (!ws->in_frame) {
      if (at == len) break;
      int need = ws->header_len < WS_BASE_HEADER ? WS_BASE_HEADER : header_size(ws->header);
      while (ws->header_len < need && at < len) {
        ws->header[ws->header_len++] = static_cast<uint8_t>(data[at++]);
        if (ws->header_len != WS_BASE_HEADER) continue;
        if (!frame_allowed(ws)) return refuse(ws, filter_ws_verdict::bad, filter_check::malformed, ctx);
        need = header_size(ws->header);
      }
      if (ws->header_len < need) break;
      if (start_frame(ws, ctx, checks) != filter_ws_verdict::pass) return ws->verdict;
    }
    const int n = ws->left < static_cast<uint64_t>(len - at) ? static_cast<int>(ws->left) : len - at;
    if (n > 0 && examined(ws) && take_text(ws, data + at, n, r, ctx, checks) != filter_ws_verdict::pass)
      return ws->verdict;
    at += n;
    ws->left -= static_cast<uint64_t>(n);
    if (ws->left > 0) break;
    if (end_frame(ws, r, ctx, checks) != filter_ws_verdict::pass) return ws->verdict;
  }
  // The message in progress, with more to come; behind a long one only once
  // its new text is an eighth of it, so a trickled message costs a bounded
  // amount per byte.
  const buffer *t = ws->text;
  if (!t || ws->skipping || t->size == ws->checked) return filter_ws_verdict::pass;
  if (t->size > FILTER_RECHECK_SPAN && (t->size - ws->checked) * WS_RECHECK_SHARE < t->size)
    return filter_ws_verdict::pass;
  return judge(ws, r, ctx, checks, true);
}

void filter_websocket_reset(filter_websocket *ws) {
  buffer_unref(ws->text);
  *ws = {};
}

int filter_websocket_close_frame(uint16_t code, char *out, int room) {
  if (room < FILTER_WS_CLOSE_FRAME) return 0;
  out[0] = static_cast<char>(WS_FIN | WS_OP_CLOSE);
  out[1] = static_cast<char>(WS_CLOSE_LENGTH);
  out[2] = static_cast<char>(code >> 8);
  out[3] = static_cast<char>(code);
  return FILTER_WS_CLOSE_FRAME;
}
