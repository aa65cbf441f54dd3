#pragma once
// HTTP/1.1 chunked transfer coding for the reply relay. Decoding follows a
// chunked body batch by batch, optionally extracting the data bytes. Encoding
// frames one batch in place: chunk_encode_start leaves a 6-byte gap in front
// and hides 2 bytes of storage from capacity; whoever fills the buffer appends
// after the gap; chunk_encode_end writes the size line into the gap and the
// closing CR LF into the hidden bytes, so no body byte is copied.

struct buffer;

// chunked_decode results.
inline constexpr int CHUNKED_MALFORMED = 1;
// The last chunk and its trailer section, empty line included, consumed.
inline constexpr int CHUNKED_COMPLETE = 2;
inline constexpr int CHUNKED_CONTINUE = 3;   // all of in consumed, body goes on
// in ends inside a chunk-size line: the call had no effect (state and out are
// as on entry); present the same bytes again with more after them.
inline constexpr int CHUNKED_PARTIAL_LINE = 4;

// Bytes reserved in front of the data for the size line ("ffff\r\n").
inline constexpr int CHUNK_GAP = 6;
// Bytes hidden from capacity between start and end for the closing "\r\n".
inline constexpr int CHUNK_TRAILER = 2;
// Most data one encoded chunk may carry, so its size fits in 4 hex digits.
inline constexpr int CHUNK_MAX_DATA = 0xFFF9;

struct chunkdecoder {
  int state;      // 0 size line, 1 chunk data, 2 after data (or after the last size line)
  int size;       // current chunk's size; -1 after a malformed size line
  int remaining;  // data bytes of the current chunk not yet seen; after the
                  // last chunk, 1 while inside a trailer line
};

inline constexpr int CHUNK_STATE_SIZE = 0;
inline constexpr int CHUNK_STATE_DATA = 1;
inline constexpr int CHUNK_STATE_LINE_END = 2;

// All fields 0: the start of a body.
void chunked_init(chunkdecoder *c);
// Decodes in from its first byte, continuing from c; appends chunk data to out
// when out is not null. Returns one of the CHUNKED_* results.
int chunked_decode(chunkdecoder *c, const buffer *in, buffer *out);
// 1 when decoding in from a copy of c would give CHUNKED_COMPLETE; c is not
// changed and nothing is output.
int chunked_is_done(const chunkdecoder *c, const buffer *in);

// b must be empty (fatal "b->size == 0") with room for the gap and the hidden
// bytes. Writes 6 spaces, size 6, capacity lowered by 2.
void chunk_encode_start(buffer *b);
// Writes the size line ("%x" padded with spaces to 4, CR LF) into the gap,
// restores capacity and appends CR LF. Fatal "b->size >= 6 && b->size <=
// 0x0000FFFF" and "b->buf[i] == ' '" when the gap was overwritten.
void chunk_encode_end(buffer *b);
