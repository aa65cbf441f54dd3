#pragma once
// HTTP/1.1 chunked transfer coding: the one reader of chunk framing in the
// proxy, and the in-place encoder of the reply relay.
//
// Decoding is incremental: chunked_decode takes the body as it arrives, cut
// anywhere (inside a size line, its extension, the line end after data, a
// trailer line), and keeps its place in the chunkdecoder, so a caller never
// holds bytes back or presents them twice. Chunk data is handed to a
// callback as spans of the input, without a copy.
//
// Encoding frames one batch in place: chunk_encode_start leaves a 6-byte gap
// in front and hides 2 bytes of storage from capacity; whoever fills the
// buffer appends after the gap; chunk_encode_end writes the size line into
// the gap and the closing CR LF into the hidden bytes, so no body byte is
// copied.

#include <cstdint>

struct buffer;

enum class chunked_result : uint8_t { more, complete, malformed };

// used: bytes of `in` consumed. For more, all of them; for complete, the
// offset just past the body's end (the last chunk, the trailer section and
// its empty line): bytes after it are not the body's; for malformed, the
// offset of the offending byte.
struct chunked_step {
  chunked_result result;
  int used;
};

// Gets every span of chunk data, in order, pointing into the input.
using chunked_data_fn = void (*)(void *arg, const char *data, int len);

// The most bytes before the line feed of a size line (extension included)
// or of a trailer line; a longer one is malformed, so an endless line cannot
// hold the body's end back forever.
inline constexpr int CHUNKED_LINE_MAX = 16384;

// Where the next byte falls. The framing is read strictly, one grammar for
// every reader of the proxy:
//   size line   1*HEXDIG *BLANK [ ext ] CRLF      (BLANK is SP or HTAB)
//   ext         1*( ";" *BLANK name [ *BLANK "=" *BLANK value ] *BLANK )
//   name        token
//   value       token / quoted-string (with quoted-pairs)
//   data        size bytes, then CRLF
//   last chunk  a size of 0 (any number of zeros), then trailer lines
//               (token ":" *( VCHAR / obs-text / BLANK ) CRLF) and CRLF
// Anything else is malformed: nothing before the digits, no empty size line,
// no bare LF and no CR without its LF, no folded or nameless trailer line.
// Blanks are taken before the CR after a name or value as after the digits;
// they cannot move where a line ends.
enum class chunked_state : uint8_t {
  size_start,       // first byte of a size line: a hex digit
  size_digits,      // hex digits
  size_blanks,      // blanks after the digits or a value: ';' or CR next
  ext_name_start,   // after ';': blanks, then a name
  ext_name,         // inside an extension name
  ext_name_end,     // blanks after a name: '=', ';' or CR next
  ext_value_start,  // after '=': blanks, then a token or a quoted string
  ext_token,        // inside a token value
  ext_quoted,       // inside a quoted string
  ext_quoted_pair,  // the byte after a backslash in a quoted string
  size_lf,          // the LF after a size line's CR
  data,
  data_cr,        // the CR after a chunk's data
  data_lf,        // the LF after a chunk's data
  trailer_start,  // first byte of a trailer line, or the CR of the empty line
  trailer_name,   // a trailer line's field name, up to its ':'
  trailer_value,  // a trailer line's value, up to its CR
  trailer_lf,     // the LF after a trailer line's CR
  end_lf,         // the LF of the empty line that ends the body
  done,
  bad,
};

struct chunkdecoder {
  chunked_state state;
  int size;       // current chunk's size (while its line is read: the digits so far); -1 once malformed
  int remaining;  // data bytes of the current chunk not yet seen
  int line;       // bytes of the current line (size, data end or trailer) so far
};

// All fields 0: the start of a body.
void chunked_init(chunkdecoder *d);
// Decodes in[0, len) continuing from d; `data` (may be null) gets the chunk
// data spans. After complete or malformed the decoder stays there: later
// calls give the same result with used 0.
chunked_step chunked_decode(chunkdecoder *d, const char *in, int len, chunked_data_fn data, void *arg);

// Bytes reserved in front of the data for the size line ("ffff\r\n").
inline constexpr int CHUNK_GAP = 6;
// Bytes hidden from capacity between start and end for the closing "\r\n".
inline constexpr int CHUNK_TRAILER = 2;
// Most data one encoded chunk may carry, so its size fits in 4 hex digits.
inline constexpr int CHUNK_MAX_DATA = 0xFFF9;

// b must be empty (fatal "b->size == 0") with room for the gap and the hidden
// bytes. Writes 6 spaces, size 6, capacity lowered by 2.
void chunk_encode_start(buffer *b);
// Writes the size line ("%x" padded with spaces to 4, CR LF) into the gap,
// restores capacity and appends CR LF. Fatal "b->size >= 6 && b->size <=
// 0x0000FFFF" and "b->buf[i] == ' '" when the gap was overwritten.
void chunk_encode_end(buffer *b);
