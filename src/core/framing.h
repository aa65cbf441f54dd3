#pragma once
// The framing view of a reply: how its body is delimited (by a length, by
// chunks, by the backend closing, or not at all), how far the relay has come
// through it, and what follows for both connections: whether the client saw
// where the reply ends, and whether the backend connection can carry the
// next request. Every decision about where a reply body ends is made here,
// from the parsed reply and the relay's progress.

#include <cstdint>

struct exchange;

enum class body_delimit : uint8_t { none, length, chunks, close };

// The reply carries no body, whatever its head announces: the answer to
// HEAD, a 1xx, 204 or 304.
bool framing_has_no_body(const exchange *ex);
// How the backend delimits the body of the reply being relayed. A chunked
// framing that broke leaves the body delimited by the backend closing.
body_delimit framing_delimit(const exchange *ex);
// The client cannot see where the body ends unless it comes in chunks of
// ours: an HTTP/1.1 client, a body that is compressed or delimited by the
// close, and not being stored (a stored reply goes out as stored). A body
// whose transfer coding does not end in chunked goes out as it came, with
// its coding named, and the close ends it at the client too.
bool framing_chunks_for_client(const exchange *ex);
// Bytes that may still belong to the body: the rest of a known length,
// otherwise INT64_MAX.
int64_t framing_read_limit(const exchange *ex);
// Nothing more is to be read for the body: it came whole, or the backend
// closed.
bool framing_read_whole(const exchange *ex);
// The backend closed before the body it announced was whole.
bool framing_cut_short(const exchange *ex);
// The client saw where the reply ends, so that its next request can follow
// on the same connection.
bool framing_client_saw_end(const exchange *ex);
// The backend connection can carry the next request: it said it persists,
// is still open, delimited what it sent and sent nothing more.
bool framing_backend_reusable(const exchange *ex);
