#pragma once
// The request body chain: read from the client -> the chunk framing view ->
// the form check -> write to the backend.

#include "core/conn.h"

// Slow clients: a request body must bring at least REQBODY_RATE_MIN bytes
// in every window of `timeout body` seconds.
constexpr int REQBODY_RATE_MIN = 1024;

// The body bytes that came with the head go out behind the rewritten head
// in `out`. refused: the request was refused (the exchange has then ended);
// write: the caller writes `out`; reading: the head's read filled its buffer
// and more of a Content-Length body is most likely waiting, so one attempt
// reads it behind the first bytes, checks the piece and writes `out` itself.
enum class reqbody_step : uint8_t { refused, write, reading };
reqbody_step reqbody_start(client_conn *c, buffer *out);
bool reqbody_complete(const client_conn *c);
// Reads the next piece of the body from the client into b, which is empty.
void reqbody_read(client_conn *c, buffer *b);
