/*
 * Answers questions about a reply's body from the exchange alone, changing nothing and recomputing
 * on each call, so answers shift as the relay advances. framing_delimit picks the delimiting; the
 * predicates on progress combine it with the byte count, the end-of-chunks flag and the backend's
 * close.
 */
#include "core/framing.h"

#include "core/conn.h"

bool framing_has_no_body(const exchange *ex) {
  const int status = ex->reply.status;
  return ex->request.method_id == http_method::head || (status >= 100 && status < 200) ||
         status == HTTP_STATUS_NO_CONTENT || status == HTTP_STATUS_NOT_MODIFIED;
}

body_delimit framing_delimit(const exchange *ex) {
  // Tested first because an answer to HEAD may announce 500 bytes and send none; the relay would
  // otherwise wait for them.
  if (ex->relay.nobody) return body_delimit::none;
  if (ex->reply.has_content_length) return body_delimit::length;
  return ex->reply.chunked ? body_delimit::chunks : body_delimit::close;
}

bool framing_chunks_for_client(const exchange *ex) {
  // Compression changes the size, so a gzipped body needs our chunks even when the backend gave a
  // length.
  return ex->request.http11 && !ex->relay.nobody && !ex->writer.cache_entry &&
         (ex->reply.gzipped || (framing_delimit(ex) == body_delimit::close && !ex->reply.transfer_coded));
}

int64_t framing_read_limit(const exchange *ex) {
  if (framing_delimit(ex) != body_delimit::length) return INT64_MAX;
  // With 1000 announced and 400 read, 600 remain.
  return int64_t{ex->reply.content_length} - ex->relay.bytes_read;
}

bool framing_read_whole(const exchange *ex) {
  switch (framing_delimit(ex)) {
    case body_delimit::none:
      return true;
    case body_delimit::length:
      // True does not mean complete: a close after 400 of 1000 bytes also ends reading, and
      // framing_cut_short tells the two apart.
      return ex->relay.bytes_read >= ex->reply.content_length || ex->upstream.backend_closed;
    case body_delimit::chunks:
      return ex->relay.framing_done || ex->upstream.backend_closed;
    case body_delimit::close:
      break;
  }
  return ex->upstream.backend_closed;
}

bool framing_cut_short(const exchange *ex) {
  switch (framing_delimit(ex)) {
    case body_delimit::length:
      return ex->upstream.backend_closed && ex->relay.bytes_read < ex->reply.content_length;
    case body_delimit::chunks:
      return ex->upstream.backend_closed && !ex->relay.framing_done;
    case body_delimit::none:
    // Here the close is the regular end, so a truncated body cannot be recognised.
    case body_delimit::close:
      break;
  }
  return false;
}

bool framing_client_saw_end(const exchange *ex) {
  const body_delimit delimit = framing_delimit(ex);
  const chunk_stage &chunking = ex->writer.chunking;
  if (delimit == body_delimit::none) return true;
  // A compressed body is framed by our chunks alone, and only once the last
  // one went out.
  if (ex->reply.gzipped) return chunking.on && chunking.last_written;
  switch (delimit) {
    case body_delimit::length:
      return ex->answer.bytes == ex->reply.content_length;
    case body_delimit::chunks:
      return ex->relay.framing_done;
    case body_delimit::none:
    case body_delimit::close:
      break;
  }
  // Only close-delimited replies get here; without our chunks, nothing but closing the client
  // connection marks their end.
  return chunking.on;
}

bool framing_backend_reusable(const exchange *ex) {
  // This does not test whether the body was read through; framing_read_whole answers that.
  return ex->reply.keepalive && !ex->upstream.backend_closed && framing_delimit(ex) != body_delimit::close &&
         !ex->upstream.backend_dirty;
}
