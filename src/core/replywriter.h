#pragma once
// The one writer of a reply to the client, whoever produced it: the relay
// and the compress stage, a cached entry, our own pages, the interim heads
// passed on before a reply. A producer hands it one piece at a time and
// names the step to run when that piece is written:
//   - replywriter_head: a head alone, never counted as body nor stored;
//   - replywriter_put: a body piece. The writer ends the chunk around it
//     where the reply is chunk-encoded (with `last`, the last chunk follows
//     it), counts the body bytes the client is sent, tees the piece into the
//     cache entry being filled, and writes it; a head waiting in front
//     (replywriter_lead) goes out first in the same send.
// When the write ends, the writer calls the producer's step once with the
// piece, which is then the producer's again (see replywriter_reuse). One
// piece is in flight at a time; a body piece put while one is in flight
// waits behind it, in order, so that the producer can read ahead of a slow
// client (see replywriter_can_queue). The writer holds the reference of a
// waiting piece.
//
// Every kind of answer ends in replywriter_end: the one place that logs the
// exchange and keeps or closes the client connection.

#include <cstdint>

#include "core/chunkstage.h"
#include "core/metrics.h"

struct buffer;
struct cacheditem;
struct client_conn;
enum class conn_status : uint8_t;

// The producer's step once its piece is written (error 0) or could not be.
using replywriter_next_fn = void (*)(client_conn *c, buffer *piece, int error);

// What the client is sent, whoever sends it: what the access log and the
// metrics record when the exchange ends, and whether the connection is kept.
struct reply_answer {
  metrics_outcome outcome;  // how it came about; the debug line that ends it
  int status;               // the status we sent
  int64_t bytes;            // body bytes handed to the client, our framing included
  bool keepalive;           // the head we wrote promised that the connection persists
};

// A body piece waiting behind the one in flight, with its step and the
// bytes it holds of the read-ahead budget. From the loop's writerqueue pool.
struct replywriter_queued {
  buffer *piece;
  replywriter_next_fn next;
  int charge;
  replywriter_queued *later;
};

struct reply_writer {
  replywriter_next_fn next;  // the step of the piece in flight
  bool busy;                 // a piece is in flight
  // Pieces waiting behind it, oldest first, and the bytes they hold.
  replywriter_queued *queue_first;
  replywriter_queued *queue_last;
  int64_t queued_bytes;
  chunk_stage chunking;      // the reply goes to the client in chunks of ours
  // The entry being filled with exactly what the client is sent: it takes
  // its own reference on every body piece, so a piece it holds is never
  // reused. Locked by this exchange until the relay settles it.
  cacheditem *cache_entry;
  // Our head, to go out in front of the next body piece instead of inside
  // it: that piece's first lead_skip bytes (a head of the backend's) are not
  // sent. One reference, held until that write ends.
  buffer *lead;
  int lead_skip;
};

// b is a head alone: written as it is, not counted, not stored.
void replywriter_head(client_conn *c, buffer *head, replywriter_next_fn next);
// Sends `head` in front of the next body piece, whose first `skip` bytes
// are then left out; the writer holds head's reference until then.
void replywriter_lead(client_conn *c, buffer *head, int skip);
// A body piece; its first head_len bytes are a head (sent unless a lead
// replaces them), not body.
void replywriter_put(client_conn *c, buffer *piece, int head_len, bool last, replywriter_next_fn next);
// Whether a body piece of `bytes` may wait behind the one in flight: the
// reply's pieces waiting stay within reply_buffer, and those of every reply
// of the process within reply_buffer_total.
bool replywriter_can_queue(const client_conn *c, int bytes);
// Bytes of the process's read-ahead budget in use.
int64_t replywriter_queued_total();
// A written piece back to its producer: reset for the next piece when the
// producer's is the only reference, otherwise (the cache or the reply head
// holds it too) the producer's reference is dropped and null comes back.
buffer *replywriter_reuse(buffer *piece);
// Gives back what the writer holds of an exchange that ends early: the
// lead, the pieces waiting, and the cache entry, which is then incomplete.
void replywriter_release(client_conn *c);

// The exchange is over: its debug line, the access log and the metrics, the
// balancer told, then the connection kept for the next request (only when
// status is success and the answer promised it) or closed.
void replywriter_end(client_conn *c, conn_status status);
