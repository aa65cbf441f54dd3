#pragma once
// The compress stage of the reply chain. It sits between the framing view
// and the reply writer: each piece read from the backend is compressed on a
// worker thread, and what the stream produced goes to the writer.

#include "core/conn.h"

// Takes a stream for the reply; false when none is free (the reply then
// goes uncompressed).
bool gzip_stage_start(client_conn *c);
// A piece of body data (no framing) to compress; the relay reads nothing
// more until the stage asks for it.
void gzip_stage_take(client_conn *c, buffer *data);
// Gives the stream and the stage's buffers back.
void gzip_stage_release(client_conn *c);
// The loop's hand-back collector: streams finished by the workers.
void gzip_stage_collect(void *lp);
