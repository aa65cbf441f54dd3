#pragma once
// Request ids: 16 lower-case hex characters naming one request in the
// backend's X-Request-Id, the access log, the attack log and the block page.
//
// Each loop draws from a generator of its own, so no id costs a lock: an id
// is a keyed permutation of (the generator's stream, its counter). The key is
// drawn at random once per process, and every generator of the process gets
// a stream number of its own, so two ids of one run never agree (while no
// generator hands out 2^48 ids), and ids of two runs tell nothing of each
// other's order.

#include <cstdint>
#include <string_view>

struct http_request;

inline constexpr int REQUESTID_LENGTH = 16;
// The longest id a client may bring (trust_request_id yes).
inline constexpr int REQUESTID_MAX = 64;

struct requestid_gen {
  uint64_t key;     // the process's random key
  uint64_t stream;  // this generator's number, in the top bits of every input
  uint64_t counter;
};

// The id of one exchange; len 0 until one is assigned.
struct requestid {
  char text[REQUESTID_MAX + 1];
  uint8_t len;
};

inline std::string_view requestid_view(const requestid &id) { return {id.text, id.len}; }

// Takes the next stream number of the process; safe from any thread.
void requestid_init(requestid_gen *g);
// Writes the next id (REQUESTID_LENGTH characters and a NUL) to out.
void requestid_next(requestid_gen *g, char *out);
// A client's value is kept as the id when it is 1 to REQUESTID_MAX visible
// ASCII characters, no blank among them.
bool requestid_acceptable(std::string_view value);
// The id of a request whose head has been read: with `trust`, the client's
// first X-Request-Id when acceptable; else a new one. r may be null (a head
// that did not parse).
void requestid_assign(requestid *id, requestid_gen *g, const http_request *r, bool trust);
