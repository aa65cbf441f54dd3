#pragma once
// The chunk-encode stage of the reply chain: frames each piece of a body
// whose length the client cannot know as one chunk, in place. Before a read
// the stage opens the buffer (a gap for the size line in front, room for the
// closing CR LF hidden at the end); after it, it closes the chunk around
// what arrived. No body byte is copied.

struct buffer;

struct chunk_stage {
  bool on;            // the reply goes to the client chunk-encoded
  bool open;          // the buffer being filled holds an open chunk
  bool last_written;  // the last chunk has gone into a piece
};

// Opens a chunk in b when the stage is on and b is empty.
void chunk_stage_prepare(chunk_stage *s, buffer *b);
// Closes the chunk in b; with `last`, the body ends after b: the last chunk
// follows it (an empty piece becomes the last chunk alone).
void chunk_stage_take(chunk_stage *s, buffer *b, bool last);
// b's open chunk is given up: its hidden capacity comes back, so that the
// buffer returns whole to its pool.
void chunk_stage_abort(chunk_stage *s, buffer *b);
// Bytes of framing in front of the data of an open piece.
int chunk_stage_gap(const chunk_stage *s);
