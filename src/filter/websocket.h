#pragma once
// The check of an upgraded WebSocket connection: the bytes the client sends
// after the 101, read as frames piece by piece as the tunnel reads them (a
// frame or its header split anywhere across pieces, many frames in one
// piece). Text messages are unmasked, their fragments joined, and the
// joined text read by both token detectors (detect/detect.h), whatever the
// `detection` directive says; binary messages and control frames pass
// unexamined. The tunnel runs it while enable_sec_websocket is on, and then
// offers the backend no permessage-deflate, so a frame with RSV bits set is
// a client hiding a message.
//
// Contract: at the end of every piece the text of a message still in
// progress is checked with more text to follow (behind a long one, in
// steps: once its new text is an eighth of it, as for a form field), and a
// message is checked as complete text when its last frame ends; several
// messages in one piece are each checked as they complete. So the piece
// holding a message's last byte never passes when the message carries an
// attack, and the tunnel forwards a piece only after filter_websocket_feed
// passed it.
//
// Each text message is examined over its first Config.body_inspect_limit
// bytes. With body_over_limit refuse, a frame that would take the message
// past that is refused as too_large as soon as its header is read; with
// body_over_limit pass, the examined bytes are checked as complete text
// when the first byte past the limit comes, and the rest of the message
// passes unexamined.

#include <cstdint>
#include <type_traits>

struct buffer;
struct filter_context;
struct filter_exempt;
struct http_request;

// pass: the piece may be forwarded. attack: logged with the label
// "WebSocket SQL Attack:" or "WebSocket XSS Attack:" (r's host and URL,
// r->attack at the message text); the tunnel closes with code 1008. bad:
// framing a client may not send (an RSV bit, an unknown opcode, a control
// frame fragmented or over 125 bytes, a continuation with no message in
// progress, a new data message inside one, a 64-bit length with its top bit
// set), not logged, *ctx.refused = malformed; the tunnel closes with 1002.
// too_large: a text message over the limit with body_over_limit refuse, not
// logged, *ctx.refused = body_limit; the tunnel closes with 1009. With
// filter_mode detect an attack is logged as detected, counted, and passes;
// the rest of that message goes unexamined.
enum class filter_ws_verdict : uint8_t { pass, attack, bad, too_large };

// The longest frame header: 2 bytes, a 64-bit length, a masking key.
inline constexpr int FILTER_WS_HEADER_MAX = 14;

// One connection's place in the client's byte stream. All zero is a fresh
// connection; filter_websocket_reset must run before the record is dropped
// (it gives back the text buffer).
struct filter_websocket {
  // The unmasked text of the text message in progress; a filterpool buffer
  // held from the message's first byte to its end (or, once refused, until
  // filter_websocket_reset: r->attack points into it). Grown as needed, up
  // to Config.body_inspect_limit bytes.
  buffer *text;
  uint64_t left;              // payload bytes of the frame in progress still to come
  int checked;                // text bytes at the last check of the message in progress
  filter_ws_verdict verdict;  // once not pass, every feed returns it
  uint8_t in_frame;           // the header is read; the payload is coming
  uint8_t header_len;
  uint8_t header[FILTER_WS_HEADER_MAX];  // the header read so far
  uint8_t message;                       // WS_MESSAGE_* in websocket.cpp: the data message in progress
  uint8_t skipping;                      // the rest of the text message goes unexamined
};
static_assert(std::is_trivial_v<filter_websocket>, "all zero is a fresh state");

// WebSocket close codes the tunnel sends.
inline constexpr uint16_t FILTER_WS_CLOSE_POLICY = 1008;    // attack
inline constexpr uint16_t FILTER_WS_CLOSE_PROTOCOL = 1002;  // bad
inline constexpr uint16_t FILTER_WS_CLOSE_TOO_BIG = 1009;   // too_large

// Examines one piece of the client's bytes, in order. data is not changed.
// The detectors run unless a filter_exception of the request's path (exempt,
// from filter_exempt_of) names websocket_sql or websocket_xss. Once a feed
// returned anything but pass, every later one returns the same.
filter_ws_verdict filter_websocket_feed(filter_websocket *ws, const char *data, int len, http_request *r,
                                        const filter_context &ctx, const filter_exempt &exempt);

// Gives back the text buffer and zeroes the record.
void filter_websocket_reset(filter_websocket *ws);

// A close frame from the proxy to the client (unmasked) with `code` and no
// reason, written to out; the bytes written, 0 when room is too small.
inline constexpr int FILTER_WS_CLOSE_FRAME = 4;
int filter_websocket_close_frame(uint16_t code, char *out, int room);
